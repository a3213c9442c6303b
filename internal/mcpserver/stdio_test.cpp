#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "mcpserver/schema.h"
#include "mcpserver/stdio.h"

namespace mcpserver {
namespace {

struct pipePair {
  int r = -1, w = -1;
  pipePair() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~pipePair() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string readLine(int fd) {
  std::string line;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// While one lives, the thread that next closes an eventfd is held right after
// the close until the trap is gone: a stop can then come while the session
// is halfway through its teardown.
class closeTrap {
 public:
  closeTrap() {
    std::lock_guard lock(mu_);
    closed_ = -1;
    letGo_ = false;
    armed_ = true;
  }
  // Lets the held thread go however the test ends.
  ~closeTrap() {
    armed_ = false;
    std::lock_guard lock(mu_);
    letGo_ = true;
    cv_.notify_all();
  }
  closeTrap(const closeTrap&) = delete;
  closeTrap& operator=(const closeTrap&) = delete;

  // The closed eventfd once its closing thread is held; -1 if none came.
  int WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [] { return closed_ >= 0; });
    return closed_;
  }

  static int Close(int fd, int (*realClose)(int)) {
    if (!armed_ || !isEventfd(fd) || !armed_.exchange(false)) return realClose(fd);
    const int rc = realClose(fd);
    std::unique_lock lock(mu_);
    closed_ = fd;
    cv_.notify_all();
    cv_.wait(lock, [] { return letGo_; });
    return rc;
  }

 private:
  static bool isEventfd(int fd) {
    char target[64];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
  }

  static inline constinit std::atomic<bool> armed_{false};
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int closed_ = -1;
  static inline bool letGo_ = false;
};

Server testServer() {
  Server s({.Name = "zarn", .Title = "t", .Version = "1.1.0", .Instructions = ""});
  s.AddTool({.Name = "wait", .Title = "", .Description = "", .Annotations = nullptr, .InputSchema = schema::Record({}), .OutputSchema = nullptr,
             .Handler = [](const Call& c, const Json&) -> base::Result<Json> {
               std::mutex mu;
               std::condition_variable_any cv;
               std::unique_lock lock(mu);
               cv.wait(lock, c.Stop(), [] { return false; });
               return base::Fail("stopped");
             }});
  return s;
}

TEST(StdioTest, OneMessagePerLineUntilTheInputEnds) {
  const Server server = testServer();
  pipePair in, out;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    auto st = ServeStdio(server, in.r, out.w, stop.get_token());
    out.closeWrite();
    return st;
  });
  // Blank lines are skipped, a carriage return is dropped, and the last line
  // needs no line break.
  in.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n  \n{bad\n");
  in.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
  in.closeWrite();
  EXPECT_EQ(readAll(out.r),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_TRUE(run.get().has_value());
}

TEST(StdioTest, StopCancelsRunningCallsAndReturnsTheCancellation) {
  const Server server = testServer();
  pipePair in, out;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return ServeStdio(server, in.r, out.w, stop.get_token()); });
  in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})" "\n");
  stop.request_stop();
  auto st = run.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
}

TEST(StdioTest, StopAfterTheInputEndedStillCancels) {
  const Server server = testServer();
  pipePair in, out;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return ServeStdio(server, in.r, out.w, stop.get_token()); });
  in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})" "\n");
  in.closeWrite();
  // The call blocks the end of the session until the stop comes.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  auto st = run.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
}

// The session ends on its own and a stop comes as it tears down: its stop
// callback must be gone before its eventfd's number can go to someone else.
TEST(StdioTest, StopWhileTheSessionEndsWritesToNoReusedDescriptor) {
  const Server server = testServer();
  pipePair in, out;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return ServeStdio(server, in.r, out.w, stop.get_token()); });
  // An answer means the session's eventfd is there.
  in.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ASSERT_EQ(readLine(out.r), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  closeTrap trap;
  in.closeWrite();
  const int fd = trap.WaitClosed();
  ASSERT_GE(fd, 0);
  // Another thread's open takes the number before the stop comes.
  base::UniqueFd other(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_GE(other.Get(), 0);
  ASSERT_EQ(::dup3(other.Get(), fd, O_CLOEXEC), fd);
  base::UniqueFd reused(fd);
  stop.request_stop();
  uint64_t count = 0;
  EXPECT_EQ(::read(reused.Get(), &count, sizeof count), -1)
      << "the stop wrote " << count << " to a descriptor the session had closed";
}

}  // namespace
}  // namespace mcpserver

// Every close in this program comes here; only a live closeTrap acts on it.
extern "C" int close(int fd) {
  static const auto realClose = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  return mcpserver::closeTrap::Close(fd, realClose);
}
