#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mcpserver
