#include "cli/mcp_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/version.h"
#include "cli/engine.h"
#include "cli/flags.h"
#include "cli/interrupt.h"
#include "cli/serve_until.h"
#include "httpd/listen.h"
#include "httpd/server.h"
#include "mcpserver/http.h"
#include "mcpserver/httpguard.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/stdio.h"

namespace cli {
namespace detail {
namespace {

// Keeps standard output for protocol messages alone: the protocol writes to
// a copy of it, and descriptor 1 then points at standard error, so whatever
// else prints (a library's warning) cannot break a message.
int takeStdout() {
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return STDOUT_FILENO;
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return out;
}

// The port of an address, "" meaning any free one.
base::Result<int64_t> parsePort(std::string_view addr, std::string_view port) {
  if (port.empty()) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return base::Failf("address {}: invalid port", addr);
  }
  return n;
}

// Serves the protocol over HTTP on addr until the interrupt, then gives the
// requests in progress two seconds.
base::Status serveHTTP(const mcpserver::Server& server, const std::string& addr, const std::string& token,
                       std::stop_token interrupt) {
  ZARN_TRY(const auto hp, httpd::SplitHostPort(addr), "--http");
  ZARN_TRY(const auto port, parsePort(addr, hp.Port), "--http");
  const bool loopback = httpd::IsLoopbackHost(hp.Host);
  if (!loopback && token.empty()) {
    return base::Fail("refusing to serve on a non-loopback address without --token (the tools write files)");
  }
  ZARN_TRY(auto listener, httpd::Listen(hp.Host, port));

  auto transport = std::make_shared<mcpserver::HTTPTransport>(server);
  mcpserver::GuardOptions guard{.Token = token, .LocalAuthorities = {}};
  if (loopback) guard.LocalAuthorities = mcpserver::LocalAuthorities(hp.Host, listener.Port());
  httpd::Server http(mcpserver::Guard(std::move(guard), mcpserver::HTTPHandler(transport)),
                     httpd::Options{.HeaderTimeout = std::chrono::seconds(10)});
  // Bound already, so a client reading this line can connect at once.
  fmt::print(stderr, "Listening on http://{}/ (streamable HTTP)\n", addr);
  std::fflush(stderr);

  Served served = ServeUntil(http, std::move(listener), interrupt, std::chrono::seconds(2));
  if (!served.Status) return served.Status;
  ExitIfUnfinished(served);
  transport->CloseAll();
  return {};
}

}  // namespace

base::Status mcpMain(std::vector<std::string> allowDirs, const std::string& httpAddr,
                     const std::string& token) {
  ZARN_TRY(deps::Status st, StartEngine());
  if (allowDirs.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Fail("no --allow-dir given and the home folder is unknown");
    allowDirs.emplace_back(home);
  }
  const std::string libvips = st.Version;
  ZARN_TRY(const auto server, mcpserver::New({.AllowedDirs = allowDirs,
                                              .Version = std::string(base::kVersion),
                                              .Status = std::move(st)}));
  fmt::print(stderr, "zarn MCP server (libvips {}); allowed folders: {}\n", libvips, fmt::join(allowDirs, ", "));
  std::fflush(stderr);

  InterruptGuard interrupt;
  // A client that goes away must end its session or answer, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!httpAddr.empty()) return serveHTTP(*server, httpAddr, token, interrupt.Token());
  const int out = takeStdout();
  return mcpserver::ServeStdio(*server, STDIN_FILENO, out, interrupt.Token());
}

}  // namespace detail

int RunMCP(std::span<const std::string> args) {
  FlagSet fs("mcp");
  std::vector<std::string> allowDirs;
  std::string httpAddr;
  std::string token;
  fs.StringListVar(&allowDirs, "allow-dir",
                   "folder the tools may read from and write to (repeatable; default: your home folder)");
  fs.StringVar(&httpAddr, "http", "",
               "serve MCP over streamable HTTP on this address (e.g. 127.0.0.1:8770) instead of stdio");
  // No default in the listing: the environment's token is a secret.
  fs.StringVar(&token, "token", "",
               "HTTP mode: require this bearer token (default $ZARN_MCP_TOKEN); mandatory on non-loopback "
               "addresses");
  if (fs.Parse(args) != ParseOutcome::kOk) return 2;
  if (!fs.Has("token")) {
    if (const char* env = std::getenv("ZARN_MCP_TOKEN")) token = env;
  }
  if (auto ok = detail::mcpMain(std::move(allowDirs), httpAddr, token); !ok) {
    fmt::print(stderr, "Error: {}\n", ok.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace cli
