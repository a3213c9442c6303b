#include "cli/mcp_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/version.h"
#include "cli/engine.h"
#include "cli/flags.h"
#include "cli/interrupt.h"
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

}  // namespace

base::Status mcpMain(std::vector<std::string> allowDirs, const std::string& httpAddr,
                     const std::string& token) {
  (void)token;  // only HTTP mode checks it
  auto st = StartEngine();
  if (!st) return std::unexpected(std::move(st.error()));
  if (allowDirs.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Fail("no --allow-dir given and the home folder is unknown");
    allowDirs.emplace_back(home);
  }
  const std::string libvips = st->Version;
  auto server = mcpserver::New({.AllowedDirs = allowDirs,
                                .Version = std::string(base::kVersion),
                                .Status = std::move(*st)});
  if (!server) return std::unexpected(std::move(server.error()));
  fmt::print(stderr, "zarn MCP server (libvips {}); allowed folders: {}\n", libvips, fmt::join(allowDirs, ", "));
  std::fflush(stderr);

  InterruptGuard interrupt;
  if (!httpAddr.empty()) return base::Fail("--http: serving over HTTP is not available in this build yet");
  // A client that goes away must end the session, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int out = takeStdout();
  return mcpserver::ServeStdio(**server, STDIN_FILENO, out, interrupt.Token());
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
