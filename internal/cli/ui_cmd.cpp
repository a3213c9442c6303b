#include "cli/ui_cmd.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/engine.h"
#include "cli/flags.h"
#include "cli/interrupt.h"
#include "cli/serve_until.h"
#include "deps/deps.h"
#include "httpd/server.h"
#include "platform/platform.h"
#include "server/server.h"

extern char** environ;

namespace cli {
namespace {

using namespace std::chrono_literals;

// Runs xdg-open with url and waits for it; false when it cannot be run or
// fails. Its output goes to ours.
bool openBrowser(const std::string& url) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads standard input to its end (or a read error), discarding it.
void drainInput() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

base::Status uiMain(int64_t port, bool open, bool app) {
  ZARN_TRY(const deps::Status st, StartEngine());
  if (!st.Problems.empty()) {
    st.Print(stderr, platform::Detect());
    std::fputs("Unavailable formats are disabled in the UI.\n", stderr);
    std::fflush(stderr);
  }

  std::shared_ptr<server::Server> srv = server::New(st);
  ZARN_TRY(auto bound, srv->Listen(port));
  httpd::Server http(srv->Handler(), httpd::Options{.HeaderTimeout = 10s});

  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM stop the server; the end of standard input (with
  // --app) does too, and gives both signals their usual effect back, so a
  // terminate signal that follows ends the process at once.
  auto stop = std::make_shared<InterruptGuard>(std::initializer_list<int>{SIGINT, SIGTERM},
                                               InterruptGuard::kKeepCaught);

  if (app) {
    std::fputs(fmt::format("ZARN_READY {}\n", bound.URL).c_str(), stdout);
    std::fflush(stdout);  // the desktop app blocks reading this line
    std::thread([stop] {
      drainInput();
      stop->Finish();
    }).detach();
  } else {
    fmt::print(stdout,
               "Tuning UI running at {} (only reachable from this machine; images stay local)\n",
               bound.URL);
    std::fputs("Press Ctrl+C to stop.\n", stdout);
    std::fflush(stdout);
  }
  if (open && !openBrowser(bound.URL)) {
    std::fputs("Couldn't open a browser automatically; open the URL above.\n", stdout);
    std::fflush(stdout);
  }

  Served served = ServeUntil(http, std::move(bound.Listener), stop->Token(), 2s);
  if (!served.Status) return served.Status;

  std::fputs("\nStopped.\n", stdout);
  std::fflush(stdout);
  ExitIfUnfinished(served);
  return {};
}

int RunUI(std::span<const std::string> args) {
  FlagSet fs("ui");
  int64_t port = 0;
  bool noOpen = false, app = false;
  fs.IntVar(&port, "port", 0, "port on 127.0.0.1 (0 = pick a free port)");
  fs.BoolVar(&noOpen, "no-open", false, "don't open the browser");
  fs.BoolVar(&app, "app", false,
             "run under a desktop app: print \"ZARN_READY <url>\", don't open a browser, exit when "
             "stdin closes");
  if (fs.Parse(args) != ParseOutcome::kOk) return 2;
  auto ok = uiMain(port, !noOpen && !app, app);
  std::fflush(stdout);
  if (!ok) {
    std::cerr << "Error: " << ok.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace cli
