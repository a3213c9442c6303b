/*
 * Turns JSON-RPC messages from a client into answers sent through a Sink, for one session against
 * a Server's tools. Session::Handle checks the envelope, passes notifications to
 * state::notification and requests to state::request, which answers initialize, ping and
 * tools/list at once and hands tools/call to startCall. startCall records the call in calls under
 * the dumped text of its id, then runs it on its own thread, which sends the answer, erases the
 * entry and wakes Wait. mu guards version, calls and each call's cancelled flag; a cancel sets the
 * flag and requests the stop, and the call thread then sends null instead of an answer.
 */
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/threads.h"
#include "mcpserver/protocol.h"
#include "mcpserver/schema.h"

namespace mcpserver {

// The returned view points into ProtocolVersions, never into requested, so it outlives the
// caller's string; an unknown or empty request falls back to the first entry.
std::string_view NegotiateVersion(std::string_view requested) {
  for (std::string_view v : ProtocolVersions) {
    if (v == requested) return v;
  }
  return ProtocolVersions[0];
}

// id is null when the request's own id is missing or unusable.
Json ErrorAnswer(const Json& id, int code, std::string_view message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(e)}};
}

namespace {

Json answer(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json textContent(std::string text) {
  return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
}

// A tool's failure is a successful JSON-RPC result with isError set, so the client reads the
// message as tool output rather than as a protocol error.
Json errorResult(std::string message) {
  return Json{{"content", textContent(std::move(message))}, {"isError", true}};
}

// Request ids are strings or numbers; the text form keys the running calls.
bool validId(const Json& id) { return id.is_string() || id.is_number(); }

}  // namespace

// Sends nothing without a progress token or sink, or once the call is stopped, so a cancelled
// handler says nothing more; the notification goes with last=false, since it is not the call's
// answer.
void Call::Progress(int64_t progress, int64_t total, std::string_view message) const {
  if (progressToken_.is_null() || !sink_ || stop_.stop_requested()) return;
  Json params = Json::object();
  params["progressToken"] = progressToken_;
  params["progress"] = progress;
  params["total"] = total;
  if (!message.empty()) params["message"] = message;
  sink_(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}},
        false);
}

// Linear search; with duplicate names the first one added wins.
const Tool* Server::FindTool(std::string_view name) const {
  for (const Tool& t : tools_) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Optional fields are left out when empty; annotations only when they are a non-empty object, so a
// null Annotations adds no key.
Json Server::ListTools() const {
  Json list = Json::array();
  for (const Tool& t : tools_) {
    Json j = Json::object();
    j["name"] = t.Name;
    if (!t.Title.empty()) j["title"] = t.Title;
    if (!t.Description.empty()) j["description"] = t.Description;
    j["inputSchema"] = t.InputSchema;
    if (!t.OutputSchema.is_null()) j["outputSchema"] = t.OutputSchema;
    if (t.Annotations.is_object() && !t.Annotations.empty()) j["annotations"] = t.Annotations;
    list.push_back(std::move(j));
  }
  return Json{{"tools", std::move(list)}};
}

// Order: input schema, handler, then output schema only if the tool has one; each failure becomes
// an errorResult with its own prefix.
Json Server::CallTool(const Tool& tool, const Call& call, const Json& args) const {
  if (auto why = schema::Validate(tool.InputSchema, args)) {
    return errorResult("validating \"arguments\": " + *why);
  }
  base::Result<Json> out;
  try {
    out = tool.Handler(call, args);
  } catch (const std::exception& e) {
    // Handlers report failures as values; this only keeps a stray exception
    // (such as a failed allocation) from ending the process.
    out = base::Fail(e.what());
  }
  if (!out) return errorResult(out.error().Message());
  if (!tool.OutputSchema.is_null()) {
    if (auto why = schema::Validate(tool.OutputSchema, *out)) {
      return errorResult("validating tool output: " + *why);
    }
  }
  // The text is taken before *out is moved into structuredContent, which would leave it empty.
  std::string text = Dump(*out);
  return Json{{"content", textContent(std::move(text))}, {"structuredContent", std::move(*out)}};
}

// Held by shared_ptr so each call thread can keep it alive past the Session; server is only
// referenced and must outlive every call.
struct Session::state : std::enable_shared_from_this<state> {
  const Server& server;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string version;
  // stop reaches the handler through its Call; cancelled, read under mu, decides whether the
  // answer is sent.
  struct running {
    std::stop_source stop;
    bool cancelled = false;
  };
  // Keyed by Dump(id), so id 7 keys as 7 and id "7" as "7" in quotes: the two are separate calls.
  std::map<std::string, std::shared_ptr<running>> calls;

  explicit state(const Server& s) : server(s) {}

  bool request(const Json& id, const std::string& method, const Json& params, const Sink& sink);
  void notification(const std::string& method, const Json& params);
  void startCall(const Json& id, const Tool& tool, Json args, Json token, const Sink& sink);
};

Session::Session(const Server& server) : st_(std::make_shared<state>(server)) {}

// Cancels first so Wait does not block on handlers that run until stopped.
Session::~Session() {
  CancelAll();
  Wait();
}

std::string Session::ProtocolVersion() const {
  std::lock_guard lock(st_->mu);
  return st_->version;
}

void Session::CancelAll() {
  std::lock_guard lock(st_->mu);
  for (auto& [id, call] : st_->calls) {
    call->cancelled = true;
    call->stop.request_stop();
  }
}

// Returns once every call thread has erased its entry; calls started meanwhile extend the wait.
void Session::Wait() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->calls.empty(); });
}

bool Session::Handle(std::string_view text, Sink sink) {
  // Parses without exceptions; bad text yields a discarded value.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded()) {
    // The return value tells whether the message was a request that is answered now or later;
    // notifications and client answers return false.
    sink(ErrorAnswer(nullptr, kParseError, "parse error"), true);
    return true;
  }
  return Handle(msg, std::move(sink));
}

bool Session::Handle(const Json& msg, Sink sink) {
  if (!msg.is_object()) {
    sink(ErrorAnswer(nullptr, kInvalidRequest, "invalid request: not a JSON-RPC message object"), true);
    return true;
  }
  // The id is taken before any check so errors can echo it, but only when it is a string or
  // number; an id such as {"x":1} is answered with null.
  const Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  const bool hasId = msg.contains("id");
  if (!msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0") {
    sink(ErrorAnswer(validId(id) ? id : Json(nullptr), kInvalidRequest,
                     "invalid request: jsonrpc must be \"2.0\""),
         true);
    return true;
  }
  if (!msg.contains("method")) {
    // An answer from the client; this server sends no requests.
    if (hasId && (msg.contains("result") || msg.contains("error"))) return false;
    sink(ErrorAnswer(validId(id) ? id : Json(nullptr), kInvalidRequest, "invalid request: no method"),
         true);
    return true;
  }
  if (!msg["method"].is_string() || (hasId && !validId(id))) {
    sink(ErrorAnswer(validId(id) ? id : Json(nullptr), kInvalidRequest,
                     "invalid request: method must be a string and id a string or number"),
         true);
    return true;
  }
  const std::string method = msg["method"].get<std::string>();
  const Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
  // Notifications are never answered, even when unknown.
  if (!hasId) {
    st_->notification(method, params);
    return false;
  }
  // Params are checked only for requests, so a malformed notification is silently ignored.
  if (!params.is_null() && !params.is_object()) {
    sink(ErrorAnswer(id, kInvalidParams, "invalid params: params must be an object"), true);
    return true;
  }
  return st_->request(id, method, params, sink);
}

bool Session::state::request(const Json& id, const std::string& method, const Json& params,
                             const Sink& sink) {
  // A repeated initialize overwrites the agreed version.
  if (method == "initialize") {
    std::string_view asked;
    if (params.is_object() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      asked = params["protocolVersion"].get_ref<const std::string&>();
    }
    const std::string agreed(NegotiateVersion(asked));
    {
      std::lock_guard lock(mu);
      version = agreed;
    }
    const Identity& ident = server.Id();
    Json result = Json::object();
    result["protocolVersion"] = agreed;
    result["capabilities"] = Json{{"tools", Json::object()}};
    result["serverInfo"] = Json{{"name", ident.Name}, {"title", ident.Title}, {"version", ident.Version}};
    if (!ident.Instructions.empty()) result["instructions"] = ident.Instructions;
    sink(answer(id, std::move(result)), true);
    return true;
  }
  if (method == "ping") {
    sink(answer(id, Json::object()), true);
    return true;
  }
  if (method == "tools/list") {
    sink(answer(id, server.ListTools()), true);
    return true;
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      sink(ErrorAnswer(id, kInvalidParams, "invalid params: name must be a string"), true);
      return true;
    }
    const std::string& name = params["name"].get_ref<const std::string&>();
    const Tool* tool = server.FindTool(name);
    if (tool == nullptr) {
      // Dumping the name quotes and escapes it inside the message.
      sink(ErrorAnswer(id, kInvalidParams, fmt::format("unknown tool {}", Dump(Json(name)))), true);
      return true;
    }
    // Missing or null arguments become {}, so the input schema still runs and reports required
    // properties.
    Json args = params.contains("arguments") && !params["arguments"].is_null() ? params["arguments"]
                                                                              : Json::object();
    // The token keeps any JSON type, objects included; null means no progress is sent.
    Json token = nullptr;
    if (params.contains("_meta") && params["_meta"].is_object()) {
      const Json& meta = params["_meta"];
      if (meta.contains("progressToken")) token = meta["progressToken"];
    }
    startCall(id, *tool, std::move(args), std::move(token), sink);
    return true;
  }
  sink(ErrorAnswer(id, kMethodNotFound, fmt::format("method not found: {}", method)), true);
  return true;
}

void Session::state::notification(const std::string& method, const Json& params) {
  // Only cancellation is acted on; unknown or finished ids are ignored.
  if (method != "notifications/cancelled") return;
  if (!params.is_object() || !params.contains("requestId")) return;
  // Dumped as in startCall, so requestId 7 matches call 7 but not call "7".
  const std::string key = Dump(params["requestId"]);
  std::lock_guard lock(mu);
  if (auto it = calls.find(key); it != calls.end()) {
    it->second->cancelled = true;
    it->second->stop.request_stop();
  }
}

void Session::state::startCall(const Json& id, const Tool& tool, Json args, Json token,
                               const Sink& sink) {
  const std::string key = Dump(id);
  auto call = std::make_shared<running>();
  std::unique_lock lock(mu);
  // An id is rejected only while its call runs; once erased it may be reused.
  if (calls.contains(key)) {
    // The sink runs without mu, so a sink that calls back into the session cannot deadlock.
    lock.unlock();
    sink(ErrorAnswer(id, kInvalidRequest, fmt::format("request id {} is already in use", key)), true);
    return;
  }
  // Inserted under mu before the thread starts, so a cancel arriving at once finds the call.
  calls.emplace(key, call);
  // The thread shares the state, so it may still unlock mu after the
  // session, which waits only for the call, is gone.
  auto body = [self = shared_from_this(), id, key, call, &tool, args = std::move(args),
               token = std::move(token), sink] {
    {
      // The Call lives only in this block, so it is gone before AfterCall runs and before the
      // entry is erased.
      Call c(call->stop.get_token(), token, sink);
      Json result = self->server.CallTool(tool, c, args);
      bool cancelled;
      {
        std::lock_guard l(self->mu);
        // Read once under mu: a cancel arriving after this read no longer suppresses the answer.
        cancelled = call->cancelled;
      }
      // A cancelled request gets no answer: the client has forgotten it.
      sink(cancelled ? Json(nullptr) : answer(id, std::move(result)), true);
    }
    // Runs after the answer but before the erase, so Wait also waits for this hook.
    if (self->server.AfterCall()) self->server.AfterCall()();
    std::lock_guard l(self->mu);
    // Erasing and notifying under mu lets Wait see the empty map without a missed wakeup.
    self->calls.erase(key);
    self->cv.notify_all();
  };
  try {
    // A thread that goes with the call: an idle session keeps none.
    base::SpawnThread(std::move(body));
  } catch (const std::system_error& e) {
    // mu is still held, so no cancel or Wait sees a call that has no thread; -32603 is JSON-RPC's
    // internal error code.
    calls.erase(key);
    lock.unlock();
    sink(ErrorAnswer(id, -32603, fmt::format("cannot start the call: {}", e.what())), true);
  }
}

}  // namespace mcpserver
