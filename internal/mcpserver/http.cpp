#include "mcpserver/http.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"

namespace mcpserver {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// Whether an Accept value takes an event stream.
bool acceptsEvents(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string e = httpd::MediaType(accept.substr(0, comma));
    if (e == "text/event-stream" || e == "text/*" || e == "*/*") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

bool knownVersion(std::string_view v) {
  return std::find(std::begin(ProtocolVersions), std::end(ProtocolVersions), v) != std::end(ProtocolVersions);
}

// A JSON-RPC error as the body of an HTTP error.
void jsonError(httpd::ResponseWriter& w, int status, const Json& id, int code, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(Dump(ErrorAnswer(id, code, message)));  // fails only when the client has gone
}

// What one POSTed message causes, handed from the session's threads to the
// request's thread. Shared with the sink, which may outlive the request.
struct outbox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Json> notes;  // notifications not yet sent
  Json answer;             // null until it comes, or for a cancelled call
  bool done = false;

  Sink sink(std::shared_ptr<outbox> self) {
    return [self = std::move(self)](const Json& msg, bool last) {
      std::lock_guard lock(self->mu);
      if (last) {
        self->answer = msg;
        self->done = true;
      } else {
        self->notes.push_back(msg);
      }
      self->cv.notify_all();
    };
  }
};

}  // namespace

struct HTTPTransport::state {
  const Server& server;
  HTTPOptions options;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  state(const Server& s, HTTPOptions o) : server(s), options(o) {}

  std::shared_ptr<Session> find(std::string_view id) const {
    std::lock_guard lock(mu);
    auto it = sessions.find(std::string(id));
    return it == sessions.end() ? nullptr : it->second;
  }

  // The session a request names; answers 400 or 404 itself and returns null.
  std::shared_ptr<Session> named(httpd::Request& req, httpd::ResponseWriter& w, const Json& id) const;

  void post(httpd::Request& req, httpd::ResponseWriter& w);
  void remove(httpd::Request& req, httpd::ResponseWriter& w);
  // Sends what the call's outbox receives until its last message.
  void relay(httpd::Request& req, httpd::ResponseWriter& w, Session& s, const Json& id, outbox& box,
             bool events) const;
};

std::shared_ptr<Session> HTTPTransport::state::named(httpd::Request& req, httpd::ResponseWriter& w,
                                                         const Json& id) const {
  std::string_view sid = req.Header.Get(kSessionHeader);
  if (sid.empty()) {
    jsonError(w, 400, id, kInvalidRequest, "bad request: missing Mcp-Session-Id header");
    return nullptr;
  }
  auto s = find(sid);
  if (s == nullptr) {
    jsonError(w, 404, id, kInvalidRequest, "session not found");
    return nullptr;
  }
  std::string_view version = req.Header.Get(kVersionHeader);
  if (!version.empty() && !knownVersion(version)) {
    jsonError(w, 400, id, kInvalidRequest,
              fmt::format("bad request: unsupported protocol version {}", Dump(Json(version))));
    return nullptr;
  }
  return s;
}

void HTTPTransport::state::post(httpd::Request& req, httpd::ResponseWriter& w) {
  req.SetBodyLimit(kMaxHTTPBody);
  auto body = req.ReadAll();
  if (!body) {
    if (body.error().Message() == httpd::kBodyTooLarge) {
      httpd::TextError(w, 413, "request body too large");
    } else {
      w.Abandon();  // the body did not arrive whole: the client has gone
    }
    return;
  }
  const Json msg = Json::parse(*body, nullptr, false);
  if (msg.is_discarded()) {
    jsonError(w, 400, nullptr, kParseError, "parse error");
    return;
  }
  const bool isObject = msg.is_object();
  const Json id = isObject && msg.contains("id") ? msg["id"] : Json(nullptr);
  const std::string method = isObject && msg.contains("method") && msg["method"].is_string()
                                 ? msg["method"].get<std::string>()
                                 : std::string();

  std::shared_ptr<Session> s;
  std::string sid;
  if (method == "initialize" && isObject && msg.contains("id")) {
    // 128 random bits: the session id is all a client shows to reach a
    // session, so it must not be guessable.
    auto fresh = base::RandomHex(16);
    if (!fresh) {
      jsonError(w, 500, id, kInternalError, fresh.error().Message());
      return;
    }
    sid = std::move(*fresh);
    s = std::make_shared<Session>(server);
  } else {
    s = named(req, w, id);
    if (s == nullptr) return;
  }

  auto box = std::make_shared<outbox>();
  const bool answers = s->Handle(msg, box->sink(box));
  if (!sid.empty()) {
    std::lock_guard lock(mu);
    sessions.emplace(sid, s);
    w.Header().Set(std::string(kSessionHeader), sid);
  }
  if (!answers) {
    w.WriteHeader(202);
    return;
  }
  const bool events = method == "tools/call" && acceptsEvents(req.Header.Get("Accept"));
  relay(req, w, *s, id, *box, events);
}

void HTTPTransport::state::relay(httpd::Request& req, httpd::ResponseWriter& w, Session& s, const Json& id,
                                 outbox& box, bool events) const {
  // The client went away or the server stops: the call is of no use now.
  auto giveUp = [&] {
    Json cancel = {{"jsonrpc", "2.0"},
                   {"method", "notifications/cancelled"},
                   {"params", {{"requestId", id}, {"reason", "the client went away"}}}};
    s.Handle(cancel, [](const Json&, bool) {});
    w.Abandon();
  };
  if (events) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    if (!w.Flush()) return giveUp();
  }
  auto event = [](std::string& out, const Json& m) {
    out += "event: message\ndata: ";
    out += Dump(m);
    out += "\n\n";
  };
  std::unique_lock lock(box.mu);
  for (;;) {
    const bool ready = box.cv.wait_for(lock, req.Stop(), options.KeepAlive,
                                       [&] { return !box.notes.empty() || box.done; });
    if (req.Stop().stop_requested()) {
      lock.unlock();
      return giveUp();
    }
    if (!events) {
      if (box.done) break;
      box.notes.clear();  // a JSON reply carries the answer alone
      continue;
    }
    std::string out;
    for (const Json& m : box.notes) event(out, m);
    box.notes.clear();
    if (box.done && !box.answer.is_null()) event(out, box.answer);
    if (!ready) out = ": keep-alive\n\n";
    const bool done = box.done;
    lock.unlock();
    if (!out.empty() && (!w.Write(out) || !w.Flush())) return giveUp();
    if (done) return;
    lock.lock();
  }
  Json answer = std::move(box.answer);
  lock.unlock();
  if (answer.is_null()) {
    w.WriteHeader(202);  // the call was cancelled: nothing to answer
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(Dump(answer));  // fails only when the client has gone
}

void HTTPTransport::state::remove(httpd::Request& req, httpd::ResponseWriter& w) {
  auto s = named(req, w, nullptr);
  if (s == nullptr) return;
  {
    std::lock_guard lock(mu);
    sessions.erase(std::string(req.Header.Get(kSessionHeader)));
  }
  // Its open streams end without answers; the last holder waits for the calls.
  s->CancelAll();
  w.WriteHeader(200);
}

HTTPTransport::HTTPTransport(const Server& server, HTTPOptions options)
    : st_(std::make_shared<state>(server, options)) {}

HTTPTransport::~HTTPTransport() { CloseAll(); }

void HTTPTransport::Serve(httpd::Request& req, httpd::ResponseWriter& w) {
  if (req.Method == "POST") return st_->post(req, w);
  if (req.Method == "DELETE") return st_->remove(req, w);
  w.Header().Set("Allow", "POST, DELETE");
  httpd::TextError(w, 405, "method not allowed");
}

void HTTPTransport::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(st_->mu);
    all.swap(st_->sessions);
  }
  for (auto& [id, s] : all) s->CancelAll();
  for (auto& [id, s] : all) s->Wait();
}

size_t HTTPTransport::Sessions() const {
  std::lock_guard lock(st_->mu);
  return st_->sessions.size();
}

httpd::Handler HTTPHandler(std::shared_ptr<HTTPTransport> t) {
  return [t = std::move(t)](httpd::Request& req, httpd::ResponseWriter& w) { t->Serve(req, w); };
}

}  // namespace mcpserver
