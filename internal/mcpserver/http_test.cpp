/*
 * Drives the HTTP transport in-process through a handler that calls Serve. It checks opening and
 * ending sessions, refused methods and bodies, and tool calls answered as event streams or JSON.
 * It also checks that idle sessions keep no threads, that quiet streams get keep-alives, and that
 * a client leaving or a DELETE cancels a running call. The fixture's server offers an "echo" tool
 * and a "wait" tool. Tests that use "wait" meet it through the fixture's mutex and condition
 * variable: waitStarted blocks until its handler runs, and release or a stop lets it end.
 */
#include "mcpserver/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpd/testing.h"
#include "mcpserver/schema.h"

namespace mcpserver {
namespace {

using namespace std::chrono_literals;

// A tool that reports progress and answers, and one that waits until it is
// released or cancelled.
struct fixture {
  // Guards released and started; cv wakes the waiting tool as well as the test thread.
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  bool started = false;
  // Set on the call's thread and read on the test thread, hence atomic.
  std::atomic<bool> sawCancel{false};
  Server server{Identity{.Name = "zarn", .Title = "t", .Version = "1.1.0", .Instructions = ""}};

  fixture() {
    // A record with one integer field n, used as both input and output schema so echo's arguments
    // come back as structured content.
    const Json n = schema::Record({{"n", schema::Type("integer"), true, ""}});
    server.AddTool({.Name = "echo", .Title = "", .Description = "", .Annotations = nullptr, .InputSchema = n,
                    .OutputSchema = n, .Handler = [](const Call& c, const Json& args) -> base::Result<Json> {
                      // With toolCall's progressToken "p" this becomes the stream's first event,
                      // ahead of the answer.
                      c.Progress(1, 2, "half");
                      return args;
                    }});
    server.AddTool({.Name = "wait", .Title = "", .Description = "", .Annotations = nullptr,
                    .InputSchema = schema::Record({}), .OutputSchema = n,
                    .Handler = [this](const Call& c, const Json&) -> base::Result<Json> {
                      std::unique_lock lock(mu);
                      started = true;
                      cv.notify_all();
                      // Returns false only when the call's stop is requested before released turns
                      // true, which is the cancelled path the tests look for.
                      if (!cv.wait(lock, c.Stop(), [&] { return released; })) {
                        sawCancel = true;
                        return base::Fail("context canceled");
                      }
                      return Json{{"n", 1}};
                    }});
  }
  void waitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

Json rpc(Json id, const char* method, Json params = Json::object()) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // A null id leaves "id" out, making the message a notification, which the transport answers with
  // 202.
  if (!id.is_null()) m["id"] = std::move(id);
  return m;
}

Json toolCall(int id, const char* tool, Json args) {
  // The progressToken in _meta is what lets echo's Progress call reach the client as a
  // notification.
  return rpc(id, "tools/call",
             {{"name", tool}, {"arguments", std::move(args)}, {"_meta", {{"progressToken", "p"}}}});
}

constexpr const char* kBoth = "application/json, text/event-stream";

// Each empty argument leaves its header out, so headers("") makes a request that names no session.
httpd::Headers headers(std::string_view session, std::string_view accept = kBoth,
                       std::string_view version = "") {
  httpd::Headers h;
  h.Set("Content-Type", "application/json");
  if (!accept.empty()) h.Set("Accept", std::string(accept));
  if (!session.empty()) h.Set("Mcp-Session-Id", std::string(session));
  if (!version.empty()) h.Set("MCP-Protocol-Version", std::string(version));
  return h;
}

// The JSON messages of an event stream, in order.
std::vector<Json> events(const std::string& body) {
  std::vector<Json> out;
  size_t at = 0;
  // For "event: message\ndata: {...}\n\n" this parses from after "data: " to the next newline;
  // keep-alive comment lines have no data line and are skipped.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find('\n', at);
    out.push_back(Json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

class HTTPTransportTest : public ::testing::Test {
 protected:
  fixture fx;
  // A 5 ms keep-alive makes a quiet stream emit comment lines almost at once in the tests.
  HTTPTransport transport{fx.server, HTTPOptions{.KeepAlive = 5ms}};
  httpd::Handler handler = [this](httpd::Request& r, httpd::ResponseWriter& w) { transport.Serve(r, w); };

  httpd::testing::Recorded post(const Json& msg, httpd::Headers h, std::stop_token stop = {}) {
    return httpd::testing::Serve(handler, "POST", "/mcp", Dump(msg), std::move(h), std::move(stop));
  }
  // Initialises a session and returns its id.
  std::string open(const char* version = "2025-06-18") {
    auto r = post(rpc(1, "initialize", {{"protocolVersion", version}}), headers(""));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(r.Body)["result"]["protocolVersion"], version);
    return std::string(r.Header.Get("Mcp-Session-Id"));
  }
};

TEST_F(HTTPTransportTest, SessionsComeAndGo) {
  const std::string a = open(), b = open();
  // Sixteen random bytes as hex give 32 characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(transport.Sessions(), 2u);

  struct Case {
    std::string name;
    httpd::Headers header;
    int status;
  } cases[] = {
      {"no session", headers(""), 400},
      {"unknown session", headers("0123"), 404},
      {"unknown version", headers(a, kBoth, "1999-01-01"), 400},
      {"known version", headers(a, kBoth, "2025-03-26"), 200},
      {"no version header", headers(a), 200},
  };
  for (const Case& c : cases) {
    auto r = post(rpc(2, "ping"), c.header);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    if (c.status != 200) {
      // Error answers from the session check still carry the request's id, here 2.
      EXPECT_EQ(Json::parse(r.Body)["id"], 2) << c.name;
    }
  }
  EXPECT_EQ(post(rpc(nullptr, "notifications/initialized"), headers(a)).Status, 202);
  // A client's answer (a result with no method) gets 202 just like a notification.
  EXPECT_EQ(post(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}, headers(a)).Status, 202);

  auto del = httpd::testing::Serve(handler, "DELETE", "/mcp", "", headers(a));
  EXPECT_EQ(del.Status, 200);
  EXPECT_EQ(post(rpc(3, "ping"), headers(a)).Status, 404);
  // The first DELETE erased the session from the map, so it can no longer be found.
  EXPECT_EQ(httpd::testing::Serve(handler, "DELETE", "/mcp", "", headers(a)).Status, 404);
  EXPECT_EQ(httpd::testing::Serve(handler, "DELETE", "/mcp", "", headers("")).Status, 400);
  EXPECT_EQ(post(rpc(3, "ping"), headers(b)).Status, 200);
  EXPECT_EQ(transport.Sessions(), 1u);
}

TEST_F(HTTPTransportTest, RefusedRequests) {
  for (const char* method : {"GET", "PUT", "HEAD"}) {
    auto r = httpd::testing::Serve(handler, method, "/mcp", "", headers(""));
    EXPECT_EQ(r.Status, 405) << method;
    EXPECT_EQ(r.Header.Get("Allow"), "POST, DELETE");
  }
  auto bad = httpd::testing::Serve(handler, "POST", "/", "{nope", headers(""));
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(Json::parse(bad.Body)["error"]["code"], kParseError);
  // One byte over the limit makes the body read fail as too large, giving 413 before any session
  // is made.
  auto big = httpd::testing::Serve(handler, "POST", "/", std::string(kMaxHTTPBody + 1, ' '), headers(""));
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(transport.Sessions(), 0u);
}

TEST_F(HTTPTransportTest, ToolCallsStreamEventsOrAnswerJSON) {
  const std::string sid = open();
  auto sse = post(toolCall(5, "echo", {{"n", 4}}), headers(sid));
  EXPECT_EQ(sse.Status, 200);
  // Streamed because relay flushes the event-stream headers before the first event.
  EXPECT_TRUE(sse.Streamed);
  EXPECT_EQ(sse.Header.Get("Content-Type"), "text/event-stream");
  auto msgs = events(sse.Body);
  ASSERT_EQ(msgs.size(), 2u) << sse.Body;
  EXPECT_EQ(msgs[0]["method"], "notifications/progress");
  EXPECT_EQ(msgs[0]["params"]["progressToken"], "p");
  EXPECT_EQ(msgs[1]["id"], 5);
  EXPECT_EQ(msgs[1]["result"]["structuredContent"]["n"], 4);

  // A client that takes only JSON gets the answer alone.
  auto json = post(toolCall(6, "echo", {{"n", 7}}), headers(sid, "application/json"));
  EXPECT_EQ(json.Status, 200);
  EXPECT_FALSE(json.Streamed);
  EXPECT_EQ(Json::parse(json.Body)["result"]["structuredContent"]["n"], 7);
}

// The number of memory regions the process has mapped.
int64_t mappedRegions() {
  // Each line of the maps file is one mapping, so the line count is the region count.
  std::ifstream maps("/proc/self/maps");
  int64_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

TEST_F(HTTPTransportTest, IdleSessionsKeepNoThreads) {
  auto oneSession = [&](int i) {
    const std::string sid = open();
    auto r = post(toolCall(2, "echo", {{"n", i}}), headers(sid));
    EXPECT_EQ(events(r.Body).back()["result"]["structuredContent"]["n"], i);
  };  // left open: no DELETE
  // The first session's lasting allocations are made before the baseline is taken.
  oneSession(0);  // what the process keeps for good is there now
  const int64_t before = mappedRegions();
  constexpr int kSessions = 50;
  for (int i = 1; i <= kSessions; ++i) oneSession(i);
  EXPECT_EQ(transport.Sessions(), static_cast<size_t>(kSessions + 1));
  // A call's thread that nobody joins keeps its stack mapped after it ends,
  // one region or more for each session.
  EXPECT_LT(mappedRegions() - before, kSessions / 2);
}

// Releases the waiting tool once the stream has carried a keep-alive.
class keepAliveExchange final : public httpd::Exchange {
 public:
  keepAliveExchange(std::string body, std::function<void()> onKeepAlive)
      : body_(std::move(body)), onKeepAlive_(std::move(onKeepAlive)) {}
  // Copies what is left of the body; once it is used up it returns 0, which ends the read.
  base::Result<size_t> ReadBody(std::span<char> dst) override {
    size_t n = std::min(dst.size(), body_.size() - pos_);
    std::copy_n(body_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }
  base::Status WriteHead(int, const httpd::Headers&, bool, uint64_t) override { return {}; }
  base::Status WriteBody(std::string_view data) override {
    out.append(data);
    // Releases the tool only after a keep-alive has gone out, so the stream must have stayed quiet
    // for one keep-alive period before the answer came.
    if (data.find(": keep-alive\n\n") != std::string_view::npos) onKeepAlive_();
    return {};
  }
  std::string out;

 private:
  std::string body_;
  size_t pos_ = 0;
  std::function<void()> onKeepAlive_;
};

TEST_F(HTTPTransportTest, AQuietStreamGetsKeepAlives) {
  const std::string sid = open();
  keepAliveExchange ex(Dump(toolCall(7, "wait", Json::object())), [this] { fx.release(); });
  httpd::Request req(&ex, {});
  req.Method = "POST";
  req.Header = headers(sid);
  httpd::ResponseWriter w(&ex);
  transport.Serve(req, w);
  // Trace: the wait tool blocks, relay's wait times out after 5 ms and writes ": keep-alive", the
  // callback releases the tool, and the next loop writes the result.
  ASSERT_TRUE(w.Finish());
  auto msgs = events(ex.out);
  // Exactly one data event: the keep-alive has no data line and the wait tool reports no progress.
  ASSERT_EQ(msgs.size(), 1u) << ex.out;
  EXPECT_EQ(msgs[0]["result"]["structuredContent"]["n"], 1);
}

TEST_F(HTTPTransportTest, AClientThatGoesAwayCancelsItsCall) {
  const std::string sid = open();
  std::stop_source gone;
  std::thread leaver([&] {
    fx.waitStarted();
    gone.request_stop();
  });
  // Blocks until the leaver stops the token; relay then sends the session a cancel notification
  // and abandons the response.
  auto r = post(toolCall(8, "wait", Json::object()), headers(sid), gone.get_token());
  leaver.join();
  // The call's answer, with id 8, must never reach the body.
  EXPECT_EQ(r.Body.find("\"id\":8"), std::string::npos) << r.Body;
  transport.CloseAll();  // waits for the call
  // Read only after CloseAll has waited for the call, so the tool has finished setting the flag.
  EXPECT_TRUE(fx.sawCancel);
  EXPECT_EQ(transport.Sessions(), 0u);
}

TEST_F(HTTPTransportTest, EndingASessionEndsItsStreams) {
  const std::string sid = open();
  std::thread closer([&] {
    fx.waitStarted();
    // The DELETE runs CancelAll while the POST below is still waiting on its call.
    EXPECT_EQ(httpd::testing::Serve(handler, "DELETE", "/", "", headers(sid)).Status, 200);
  });
  auto r = post(toolCall(9, "wait", Json::object()), headers(sid));
  closer.join();
  EXPECT_EQ(r.Status, 200);
  // The cancelled call's answer is null, so relay ends the stream without writing any event.
  EXPECT_TRUE(events(r.Body).empty()) << r.Body;
  EXPECT_TRUE(fx.sawCancel);
}

}  // namespace
}  // namespace mcpserver
