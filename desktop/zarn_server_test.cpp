/*
 * Tests the engine supervisor by writing shell scripts as the zarn executable, each reading the
 * port from its fourth argument, $4, after "ui --app --port". FIFOs hold a script at a chosen
 * point until the test writes to them, so a listener can be set before the engine ends. Reports
 * gathers the unexpected-end texts, which arrive on the watcher thread. Every server that starts
 * is stopped and waited for before the test ends.
 */
#include "zarn_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "testing.h"

// The environment passed on to the process started with posix_spawnp.
extern char** environ;

namespace tavin {
namespace {

using testing::script;
using testing::TempDir;

// $4 is the port. For example, on 47821 this prints "...127.0.0.1:47821: bind: address already in
// use", and the exact lower-case text marks a busy port.
const char* const kBindError = "echo \"Error: listen tcp 127.0.0.1:$4: bind: address already in use\" >&2; exit 1";

// Lines written by the fake engine's shell: "Ready" announces the port it
// was given, "Hold" keeps it running until its standard input ends.
const std::string kReady = "printf 'ZARN_READY http://localhost:%s/\\n' \"$4\"";
const std::string kHold = "cat >/dev/null";

// Collects what onUnexpectedExit receives.
struct Reports {
  // Guards texts, because the sink runs on the watcher thread while all() runs on the test's
  // thread.
  std::mutex mu;
  std::vector<std::string> texts;
  std::function<void(std::string)> sink() {
    return [this](std::string t) {
      std::lock_guard<std::mutex> g(mu);
      texts.push_back(std::move(t));
    };
  }
  // Returns a copy, so callers compare it outside the lock.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return texts;
  }
};

std::unique_ptr<ZarnServer> mustStart(const std::string& exe, int port) {
  auto s = ZarnServer::start(exe, port);
  if (!s) {
    // A non-fatal failure; callers then stop the test with ASSERT_NE on the null result.
    ADD_FAILURE() << "start failed";
    return nullptr;
  }
  return std::move(*s);
}

ServerError mustFail(const std::string& exe, int port) {
  auto s = ZarnServer::start(exe, port);
  if (s) {
    ADD_FAILURE() << "start succeeded";
    (*s)->stop();
    // A default ServerError, so the caller's comparisons fail visibly instead of comparing stale
    // text.
    return {};
  }
  if (!std::holds_alternative<ServerError>(s.error())) {
    ADD_FAILURE() << "launch error: " << std::get<base::Error>(s.error()).Message();
    return {};
  }
  return std::get<ServerError>(s.error());
}

// A FIFO that lets the fake engine go on when the test says so.
void release(const TempDir& dir, const std::string& fifo) {
  // Opening a FIFO for writing blocks until the script opens it for reading, so this returns only
  // once the script has reached that point.
  std::ofstream(dir.Path(fifo)) << "go\n";
}

TEST(ZarnServerTest, ReadyLineGivesTheAddressAndArgumentsAreTheEngines) {
  TempDir dir;
  // Records the arguments separated by bars, and prints "noise" before the ready line to show that
  // other output is passed over.
  const std::string exe = script(dir, "zarn", "printf '%s|' \"$@\" > args\necho noise\n" + kReady + "\n" + kHold);
  auto server = mustStart(exe, 47821);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->url(), "http://localhost:47821/");
  EXPECT_EQ(dir.Read("args"), "ui|--app|--port|47821|");
  server->stop();
  server->waitUntilExit();
}

TEST(ZarnServerTest, ReadyLineInPieces) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("go").c_str(), 0600), 0);
  // Writes "log" and the first half of the marker, then waits, so the ready line reaches start in
  // two reads. The address given in the line, port 9, wins over the argument.
  const std::string exe = script(dir, "zarn", "printf 'log\\nZARN_'\nread x < go\nprintf 'READY http://localhost:9/\\n'\n" + kHold);
  // Runs on a thread because both release and mustStart block until the other side moves on.
  std::thread releaser([&] { release(dir, "go"); });
  auto server = mustStart(exe, 47821);
  releaser.join();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->url(), "http://localhost:9/");
  server->stop();
  server->waitUntilExit();
}

TEST(ZarnServerTest, ChattyErrorOutputBeforeTheReadyLineIsNotKept) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("go").c_str(), 0600), 0);
  // More than a pipe holds goes to standard error before the ready line.
  const std::string exe = script(
      dir, "zarn", "head -c 300000 /dev/zero | tr '\\0' x >&2\n" + kReady + "\nread x < go\necho 'after ready' >&2\nexit 4");
  auto server = mustStart(exe, 47821);
  ASSERT_NE(server, nullptr);
  Reports reports;
  server->setOnUnexpectedExit(reports.sink());
  release(dir, "go");
  server->waitUntilExit();
  // Only text written after the ready line is in the report, and it stays as written, newline
  // included. Exit status 4 is not mentioned, because a tail exists.
  EXPECT_EQ(reports.all(), std::vector<std::string>{"after ready\n"});
}

TEST(ZarnServerTest, EarlyEnds) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    bool portInUse;
  };
  const Case cases[] = {
      {"bind error", kBindError, "Error: listen tcp 127.0.0.1:47821: bind: address already in use", true},
      {"capitalised bind error", "echo 'Error: bind: Address already in use' >&2; exit 1",
       "Error: bind: Address already in use", false},
      {"silent exit", "exit 1", "The image engine (zarn) exited with status 1", false},
      {"only spaces", "echo '   ' >&2; exit 1", "The image engine (zarn) exited with status 1", false},
      {"killed by a signal", "kill -9 $$", "The image engine (zarn) exited with status 9", false},
      {"unparsable ready line", "echo 'ZARN_READY not a url'; echo 'no engine' >&2; exit 2", "no engine", false},
      {"ready without the space", "echo 'ZARN_READYhttp://localhost:1/'; exit 3",
       "The image engine (zarn) exited with status 3", false},
      {"chatty engine", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo '  failed' >&2; exit 1",
       std::string(300000, 'x') + "  failed", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ServerError e = mustFail(script(dir, "zarn", c.body), 47821);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.portInUse, c.portInUse) << c.name;
  }
}

TEST(ZarnServerTest, LaunchFailureIsTheSystemsError) {
  TempDir dir;
  // The file exists but is not executable, which gives the second case's error.
  dir.Write("zarn", "not a program");
  struct Case {
    std::string exe;
    std::string message;
  };
  const Case cases[] = {
      {dir.Path("missing"), "exec " + dir.Path("missing") + ": no such file or directory"},
      {dir.Path("zarn"), "exec " + dir.Path("zarn") + ": permission denied"},
  };
  for (const Case& c : cases) {
    auto s = ZarnServer::start(c.exe, 47821);
    ASSERT_FALSE(s);
    ASSERT_TRUE(std::holds_alternative<base::Error>(s.error()));
    EXPECT_EQ(std::get<base::Error>(s.error()).Message(), c.message);
    // A launch failure is not a busy port, so startOnPorts returns the same text after the first
    // port.
    auto r = startOnPorts(c.exe, ports);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(StartOnPortsTest, NextPortOnlyWhileTheAddressIsInUse) {
  struct Case {
    const char* name;
    std::string body;
    std::string tried;
    std::string url;      // when started
    std::string failure;  // otherwise
  };
  const Case cases[] = {
      {"free at once", kReady + "\n" + kHold, "47821 ", "http://localhost:47821/", ""},
      {"two busy ports", "if [ \"$4\" -lt 47823 ]; then " + std::string(kBindError) + "; fi\n" + kReady + "\n" + kHold,
       "47821 47822 47823 ", "http://localhost:47823/", ""},
      {"all busy", kBindError, "47821 47822 47823 47824 47825 47826 47827 47828 47829 47830 ", "",
       "Error: listen tcp 127.0.0.1:47830: bind: address already in use"},
      {"capitalised text stops", "echo 'Error: bind: Address already in use' >&2; exit 1", "47821 ", "",
       "Error: bind: Address already in use"},
      {"dependency failure stops", "echo 'libvips is too old' >&2; exit 1", "47821 ", "", "libvips is too old"},
      {"silent exit stops", "exit 1", "47821 ", "", "The image engine (zarn) exited with status 1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each run appends its port to "tried", so the file lists every port in the order it was
    // tried.
    const std::string exe = script(dir, "zarn", "printf '%s ' \"$4\" >> tried\n" + c.body);
    auto r = startOnPorts(exe, ports);
    EXPECT_EQ(dir.Read("tried"), c.tried) << c.name;
    if (c.url.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.failure) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ((*r)->url(), c.url) << c.name;
      (*r)->stop();
      (*r)->waitUntilExit();
    }
  }
}

TEST(StartOnPortsTest, NoPortsLeavesTheDefaultText) {
  // An empty list launches nothing, so the path is never used and the default text is returned.
  EXPECT_EQ(startOnPorts("/nonexistent", {}).error(), "The image engine did not start.");
}

TEST(ZarnServerTest, UnexpectedExitReportsTheTailOrTheStatus) {
  struct Case {
    const char* name;
    std::string body;
    std::string report;
  };
  const Case cases[] = {
      {"empty tail", "exit 2", "The image engine (zarn) stopped (status 2)."},
      {"tail unchanged", "printf ' panic: lost\\n\\n' >&2; exit 1", " panic: lost\n\n"},
      {"last 4000 characters", "head -c 1000 /dev/zero | tr '\\0' a >&2; head -c 4000 /dev/zero | tr '\\0' b >&2; exit 1",
       std::string(4000, 'b')},
      {"killed", "kill -9 $$", "The image engine (zarn) stopped (status 9)."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.Path("go").c_str(), 0600), 0);
    auto server = mustStart(script(dir, "zarn", kReady + "\nread x < go\n" + c.body), 47821);
    ASSERT_NE(server, nullptr);
    Reports reports;
    server->setOnUnexpectedExit(reports.sink());
    release(dir, "go");
    server->waitUntilExit();
    EXPECT_EQ(reports.all(), std::vector<std::string>{c.report}) << c.name;
    // When the engine wrote nothing after the ready line, the tail stays empty and the report
    // falls back to the status text.
    EXPECT_EQ(server->stderrTail(), c.report.starts_with("The image") ? "" : c.report) << c.name;
  }
}

// An engine that ends between its ready line and the listener being set is
// still reported, once, when the listener arrives; after a stop it is not.
TEST(ZarnServerTest, EndBeforeTheListenerIsReportedToIt) {
  for (const bool stopFirst : {false, true}) {
    TempDir dir;
    // The script exits right after its ready line, so no listener is set when the end is handled.
    auto server = mustStart(script(dir, "zarn", kReady + "\nexit 3"), 47821);
    ASSERT_NE(server, nullptr);
    // Waiting here makes sure the end is handled and stored before the listener is set.
    server->waitUntilExit();
    if (stopFirst) server->stop();
    Reports reports;
    server->setOnUnexpectedExit(reports.sink());
    // The stored end is delivered inside setOnUnexpectedExit on this thread, so it can be checked
    // without waiting.
    EXPECT_EQ(reports.all(), stopFirst ? std::vector<std::string>{}
                                       : std::vector<std::string>{"The image engine (zarn) stopped (status 3)."});
  }
}

TEST(ZarnServerTest, StopTerminatesWithoutReport) {
  TempDir dir;
  // The fake engine ends on the terminate signal alone (it never reads its
  // input); the end of input is checked below, with the signal ignored.
  const std::string exe =
      script(dir, "zarn", "trap 'echo term >> log; kill $! 2>/dev/null; exit 0' TERM\n" + kReady + "\nsleep 1000 &\nwait");
  auto server = mustStart(exe, 47821);
  ASSERT_NE(server, nullptr);
  Reports reports;
  server->setOnUnexpectedExit(reports.sink());
  server->stop();
  server->waitUntilExit();
  EXPECT_TRUE(reports.all().empty());
  // The log line proves that the signal arrived; the empty report proves that the end after it was
  // not reported.
  EXPECT_EQ(dir.Read("log"), "term\n");
}

TEST(ZarnServerTest, StopAfterTheEngineEndedOnlyMarksIt) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("go").c_str(), 0600), 0);
  auto server = mustStart(script(dir, "zarn", kReady + "\nread x < go\nexit 5"), 47821);
  ASSERT_NE(server, nullptr);
  Reports reports;
  server->setOnUnexpectedExit(reports.sink());
  release(dir, "go");
  server->waitUntilExit();
  server->stop();
  // A second stop after the end changes nothing, and the single report from before stands.
  server->stop();
  EXPECT_EQ(reports.all(), std::vector<std::string>{"The image engine (zarn) stopped (status 5)."});
}

TEST(ZarnServerTest, DestroyedSupervisorReportsNothing) {
  TempDir dir;
  auto server = mustStart(script(dir, "zarn", kReady + "\n" + kHold + "\nexit 1"), 47821);
  ASSERT_NE(server, nullptr);
  Reports reports;
  server->setOnUnexpectedExit(reports.sink());
  // Destroying the supervisor wakes and joins its watcher before the engine's end is handled, so
  // nothing is reported.
  server.reset();  // also closes the engine's input, so it ends
  EXPECT_TRUE(reports.all().empty());
}

// The pipe behind each of a process's file descriptors.
std::set<std::string> pipesOf(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Descriptor links read like "pipe:[inode]", which identify the same pipe across processes.
    // Descriptors that go away while listed are skipped through ec.
    if (!ec && target.starts_with("pipe:")) out.insert(target);
  }
  return out;
}

TEST(ZarnServerTest, LaterChildrenInheritNoEnginePipe) {
  TempDir dir;
  // The fake engine ignores SIGTERM: only the end of its input ends it.
  const std::string exe = script(
      dir, "zarn", "trap '' TERM\nsh -c 'readlink /proc/$1/fd/0 /proc/$1/fd/1 /proc/$1/fd/2 > fds' - $$\n" + kReady + "\n" + kHold + "\nexit 0");
  auto server = mustStart(exe, 47821);
  ASSERT_NE(server, nullptr);
  std::set<std::string> enginePipes;
  std::istringstream fds(dir.Read("fds"));
  for (std::string line; std::getline(fds, line);) {
    EXPECT_TRUE(line.starts_with("pipe:")) << line;
    enginePipes.insert(line);
  }
  ASSERT_EQ(enginePipes.size(), 3u);

  // A later child that inherits everything not marked close-on-exec, as a
  // browser launcher started without care would.
  pid_t other;
  char sleepArg0[] = "sleep";
  char sleepArg1[] = "1000";
  char* argv[] = {sleepArg0, sleepArg1, nullptr};
  // The spawned process inherits every descriptor of the test process not marked close-on-exec.
  // None of them may be one of the engine's pipes.
  ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  for (const std::string& p : pipesOf(other)) EXPECT_EQ(enginePipes.count(p), 0u) << p;

  Reports reports;
  server->setOnUnexpectedExit(reports.sink());
  // The engine ignores TERM, so only the end of its input ends it.
  server->stop();
  server->waitUntilExit();  // would hang if the other child held the input open
  EXPECT_TRUE(reports.all().empty());
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST(StartServerTest, MissingEngineFailsAtOnce) {
  std::string failure;
  bool readyCalled = false;
  startServer(std::nullopt, ports, [&](std::unique_ptr<ZarnServer>) { readyCalled = true; },
              [&](std::string text) { failure = std::move(text); });
  // The failure arrives before startServer returns, with no main loop running.
  EXPECT_EQ(failure, "The image engine (zarn) is missing from tavin's folder.");
  EXPECT_FALSE(readyCalled);
}

TEST(StartServerTest, ResultArrivesOnTheMainContext) {
  struct Case {
    const char* name;
    std::string body;
    std::string url;
    std::string failure;
  };
  const Case cases[] = {
      {"ready", kReady + "\n" + kHold, "http://localhost:47821/", ""},
      {"failed", "echo 'Error: no' >&2; exit 1", "", "Error: no"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A fresh loop on the default context per case. The callback quits it, so run returns only
    // once the result has been delivered.
    GMainLoop* loop = g_main_loop_new(nullptr, false);
    const std::thread::id mainThread = std::this_thread::get_id();
    std::unique_ptr<ZarnServer> server;
    std::string failure;
    int calls = 0;
    startServer(
        script(dir, "zarn", c.body), ports,
        [&](std::unique_ptr<ZarnServer> s) {
          EXPECT_EQ(std::this_thread::get_id(), mainThread);
          server = std::move(s);
          ++calls;
          g_main_loop_quit(loop);
        },
        [&](std::string text) {
          EXPECT_EQ(std::this_thread::get_id(), mainThread);
          failure = std::move(text);
          ++calls;
          g_main_loop_quit(loop);
        });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // Exactly one callback ran, on the thread that called startServer.
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
    if (server) {
      EXPECT_EQ(server->url(), c.url) << c.name;
      server->stop();
      server->waitUntilExit();
    } else {
      EXPECT_TRUE(c.url.empty()) << c.name;
    }
  }
}

TEST(FindEngineTest, LooksBesideTheProgram) {
  // The test binary's folder holds no engine; tavin's does (see the build).
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The test binary's folder need not hold the engine, so the expectation follows what is actually
  // on disk.
  EXPECT_EQ(findEngine().has_value(), std::filesystem::exists(self.parent_path() / "zarn"));
}

}  // namespace
}  // namespace tavin
