/*
 * Drives a Session with in-memory messages and checks what it sends through a collecting Sink.
 * collector records every message from any thread and counts those sent as last, so tests wait on
 * answer counts instead of timing. testServer builds two tools: echo, which reports progress and
 * returns, fails or breaks its output schema depending on n, and wait, which blocks until its stop
 * token fires. The tests cover version negotiation, envelope errors, silence on notifications, the
 * tool list, result and error shapes, and cancellation by notification and by ending the session.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "mcpserver/protocol.h"
#include "mcpserver/schema.h"

namespace mcpserver {
namespace {

// Collects what a session sends, from any thread.
class collector {
 public:
  // The lambda holds this, so the collector must outlive any call that can still send.
  Sink sink() {
    return [this](const Json& msg, bool last) {
      std::lock_guard lock(mu_);
      msgs_.push_back(msg);
      // A cancelled call's null is sent as last and so counts as an answer.
      if (last) ++answers_;
      cv_.notify_all();
    };
  }
  // Returns every message so far, progress included, so the answer is not always at index 0.
  std::vector<Json> waitAnswers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_ >= n; });
    return msgs_;
  }
  // Waits until some message satisfies pred.
  void waitFor(const std::function<bool(const Json&)>& pred) {
    std::unique_lock lock(mu_);
    // pred is checked over all messages on each wakeup, so a match that came earlier is still
    // found.
    cv_.wait(lock, [&] { return std::any_of(msgs_.begin(), msgs_.end(), pred); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> msgs_;
  int answers_ = 0;
};

// Both schemas require an integer n, so echo's inputs and outputs can each fail validation.
Server testServer() {
  Server s({.Name = "zarn", .Title = "zarn image compressor", .Version = "1.1.0", .Instructions = "Use it."});
  const Json in = schema::Record({{"n", schema::Type("integer"), true, ""}});
  const Json out = schema::Record({{"n", schema::Type("integer"), true, ""}});
  s.AddTool({.Name = "echo", .Title = "Echo", .Description = "echoes", .Annotations = Json{{"readOnlyHint", true}},
             .InputSchema = in, .OutputSchema = out,
             .Handler = [](const Call& c, const Json& args) -> base::Result<Json> {
               c.Progress(1, 2, "half");
               // 13 makes the handler fail and 14 returns a string n that breaks the output
               // schema; other values come back unchanged.
               if (args["n"] == 13) return base::Fail("unlucky");
               if (args["n"] == 14) return Json{{"n", "fourteen"}};
               return args;
             }});
  // Runs until cancelled, then reports progress once more, as work that
  // was under way when the cancel came would.
  s.AddTool({.Name = "wait", .Title = "", .Description = "", .Annotations = nullptr, .InputSchema = schema::Record({}), .OutputSchema = out,
             .Handler = [](const Call& c, const Json&) -> base::Result<Json> {
               std::mutex mu;
               std::condition_variable_any cv;
               std::unique_lock lock(mu);
               c.Progress(0, 1, "");
               // The predicate is never true, so the wait ends only when the stop token fires.
               cv.wait(lock, c.Stop(), [] { return false; });
               // Sent while the call is stopped, so Progress drops it; the test checks it never
               // arrives.
               c.Progress(1, 1, "after the cancel");
               // This failure is never answered, as the call was cancelled.
               return base::Fail("context canceled");
             }});
  return s;
}

// _meta is added only when given, so calls without it carry no progress token.
Json call(int id, const char* tool, Json args, Json meta = nullptr) {
  Json params = Json{{"name", tool}, {"arguments", std::move(args)}};
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
}

TEST(SessionTest, InitializeNegotiatesTheProtocolVersion) {
  const Server server = testServer();
  struct Case {
    Json asked;
    const char* want;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2025-11-25"}, {"someday", "2025-11-25"}, {nullptr, "2025-11-25"}};
  for (const Case& c : cases) {
    // A fresh session per case, so no version carries over.
    Session session(server);
    collector got;
    Json params = Json::object();
    // A null asked omits protocolVersion, so negotiation receives an empty string.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    EXPECT_TRUE(session.Handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}},
                               got.sink()));
    Json a = got.waitAnswers(1)[0];
    EXPECT_EQ(a["result"]["protocolVersion"], c.want);
    EXPECT_EQ(session.ProtocolVersion(), c.want);
    EXPECT_EQ(Dump(a["result"]["serverInfo"]), R"({"name":"zarn","title":"zarn image compressor","version":"1.1.0"})");
    EXPECT_EQ(a["result"]["instructions"], "Use it.");
  }
}

TEST(SessionTest, ProtocolErrors) {
  const Server server = testServer();
  struct Case {
    const char* in;
    Json id;
    int code;
  } cases[] = {
      {"{not json", nullptr, kParseError},
      {"[1,2]", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", 4, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":5})", 5, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", 6, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", 7, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":"8","method":"tools/call","params":{}})", "8", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":[1]})", 9, kInvalidParams},
  };
  // Each case is answered at once through the sink, so one answer per fresh collector is enough.
  for (const Case& c : cases) {
    Session session(server);
    collector got;
    EXPECT_TRUE(session.Handle(std::string_view(c.in), got.sink()));
    Json a = got.waitAnswers(1)[0];
    EXPECT_EQ(a["id"], c.id) << c.in;
    EXPECT_EQ(a["error"]["code"], c.code) << c.in;
  }
}

TEST(SessionTest, NotificationsAndClientAnswersGetNothing) {
  const Server server = testServer();
  Session session(server);
  collector got;
  // Neither the notification nor the client's reply is answered; the single message later shows
  // nothing else was sent.
  EXPECT_FALSE(session.Handle(std::string_view(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), got.sink()));
  EXPECT_FALSE(session.Handle(std::string_view(R"({"jsonrpc":"2.0","id":3,"result":{}})"), got.sink()));
  EXPECT_TRUE(session.Handle(std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), got.sink()));
  auto msgs = got.waitAnswers(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Dump(msgs[0]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(SessionTest, ToolsListCarriesEveryToolInOrder) {
  const Server server = testServer();
  Session session(server);
  collector got;
  session.Handle(std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), got.sink());
  Json tools = got.waitAnswers(1)[0]["result"]["tools"];
  // Tools appear in the order added; wait has null annotations, so its entry has no such key.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(Dump(tools[0]["annotations"]), R"({"readOnlyHint":true})");
  EXPECT_FALSE(tools[1].contains("annotations"));
  EXPECT_EQ(tools[1]["inputSchema"]["type"], "object");
}

TEST(SessionTest, ToolResultsErrorsAndProgress) {
  const Server server = testServer();
  Session session(server);
  collector got;
  // An object progress token passes through unchanged.
  session.Handle(call(1, "echo", Json{{"n", 1}}, Json{{"progressToken", Json{{"deep", 1}}}}), got.sink());
  auto msgs = got.waitAnswers(1);
  // The progress notification precedes the answer, since echo reports before it returns.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(Dump(msgs[0]),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":{"deep":1},)"
            R"("progress":1,"total":2,"message":"half"}})");
  EXPECT_EQ(Dump(msgs[1]),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"n\":1}"}],)"
            R"("structuredContent":{"n":1}}})");

  struct Case {
    Json args;
    const char* text;
  } cases[] = {
      {Json{{"n", 13}}, "unlucky"},
      {Json{{"n", 1}, {"x", 2}},
       R"(validating "arguments": validating root: additionalProperties: unexpected additional properties ["x"])"},
      {Json::object(), R"(validating "arguments": validating root: required: missing properties: ["n"])"},
      {Json{{"n", 14}}, R"(validating tool output: validating /n: type: "fourteen" has type "string", want "integer")"},
  };
  // Each case gets a new id and collector, so ids never clash with a running call.
  int id = 10;
  for (const Case& c : cases) {
    collector one;
    session.Handle(call(id, "echo", c.args), one.sink());
    // back() skips echo's progress notification, which comes first.
    Json a = one.waitAnswers(1).back();
    EXPECT_EQ(Dump(a["result"]),
              Dump(Json{{"content", Json::array({Json{{"type", "text"}, {"text", c.text}}})}, {"isError", true}}));
    ++id;
  }
}

TEST(SessionTest, CancellationReachesTheCallAndSuppressesItsAnswer) {
  const Server server = testServer();
  Session session(server);
  collector got;
  session.Handle(call(7, "wait", Json::object(), Json{{"progressToken", "t"}}), got.sink());
  // Seeing progress means the handler is waiting, so the cancel stops it mid-call.
  got.waitFor([](const Json& m) { return m.value("method", "") == "notifications/progress"; });
  session.Handle(std::string_view(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"),
                 got.sink());
  // Wait returns only after the call thread has sent its null and erased the call.
  session.Wait();
  // The cancelled call ends with nothing to send, and says nothing more.
  auto msgs = got.waitAnswers(1);
  // The cancelled call's final message is null, not an answer.
  EXPECT_TRUE(msgs.back().is_null());
  for (const Json& m : msgs) EXPECT_EQ(Dump(m).find("after the cancel"), std::string::npos) << Dump(m);
  // The session goes on: the next call answers.
  session.Handle(call(8, "echo", Json{{"n", 2}}), got.sink());
  msgs = got.waitAnswers(2);
  for (const Json& m : msgs) {
    if (!m.is_null()) {
      // Nothing answered id 7; messages without an id read as 0.
      EXPECT_NE(m.value("id", Json(0)), 7);
    }
  }
  EXPECT_EQ(msgs.back()["id"], 8);
}

TEST(SessionTest, EndingTheSessionCancelsRunningCalls) {
  const Server server = testServer();
  collector got;
  {
    Session session(server);
    session.Handle(call(1, "wait", Json::object(), Json{{"progressToken", 1}}), got.sink());
    session.Handle(call(2, "wait", Json::object(), Json{{"progressToken", 2}}), got.sink());
    // Once call 2 reports progress both calls are registered, so the destructor must cancel and
    // join both; the test passes by not hanging.
    got.waitFor([](const Json& m) { return m.contains("params") && m["params"].value("progressToken", 0) == 2; });
  }  // the destructor cancels and joins
  SUCCEED();
}

}  // namespace
}  // namespace mcpserver
