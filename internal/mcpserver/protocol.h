// The Model Context Protocol core, independent of any transport: a Server
// holds the identity, the instructions and the tools; a Session takes one
// JSON-RPC message at a time and hands what it causes (answers and the
// notifications of running tool calls) to a sink the transport gives with
// the message. Tool calls run on threads of their own and can be cancelled
// by request id.
#ifndef ZARN_MCPSERVER_PROTOCOL_H_
#define ZARN_MCPSERVER_PROTOCOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpserver/json.h"

namespace mcpserver {

// Receives the messages one incoming message causes, in order: notifications
// of a running tool call, then the answer with last set. A cancelled call
// ends with a null message and last set: there is nothing to send, but a
// transport holding a stream open for the call can close it. Called from the
// thread that handed the message in or from the call's own thread; calls for
// different messages may overlap, so a sink that shares an output locks it.
using Sink = std::function<void(const Json& msg, bool last)>;

// What a tool handler may use while it runs. Safe to use from any thread
// until the handler returns.
class Call {
 public:
  Call(std::stop_token stop, Json progressToken, Sink sink)
      : stop_(std::move(stop)), progressToken_(std::move(progressToken)), sink_(std::move(sink)) {}

  // Fires when the client cancels the call or the session ends.
  std::stop_token Stop() const { return stop_; }
  // The request's _meta.progressToken, null when it had none.
  const Json& ProgressToken() const { return progressToken_; }
  // Sends a progress notification carrying the token; nothing without one,
  // and nothing once the call is stopped: a cancelled request hears no more.
  void Progress(int64_t progress, int64_t total, std::string_view message) const;

 private:
  std::stop_token stop_;
  Json progressToken_;
  Sink sink_;
};

// A handler returns the result record (structured content) or an error,
// which the client gets as a tool result marked as an error.
using ToolHandler = std::function<base::Result<Json>(const Call& call, const Json& args)>;

struct Tool {
  std::string Name;
  std::string Title;
  std::string Description;
  Json Annotations;  // object of hints; empty leaves it out
  Json InputSchema;
  Json OutputSchema;
  ToolHandler Handler;
};

struct Identity {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Instructions;
};

// The protocol versions this server speaks, newest first.
inline constexpr std::string_view ProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The version to answer an initialize request asking for requested.
std::string_view NegotiateVersion(std::string_view requested);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Set up once, then shared read-only by every session and thread.
class Server {
 public:
  explicit Server(Identity id) : id_(std::move(id)) {}

  void AddTool(Tool t) { tools_.push_back(std::move(t)); }
  // Runs on a tool call's thread once its answer has gone to the sink and
  // what the call held is freed; none runs nothing.
  void SetAfterCall(std::function<void()> f) { afterCall_ = std::move(f); }
  const std::function<void()>& AfterCall() const { return afterCall_; }

  const Identity& Id() const { return id_; }
  const std::vector<Tool>& Tools() const { return tools_; }
  const Tool* FindTool(std::string_view name) const;

  // The "tools/list" result.
  Json ListTools() const;
  // Runs one tool call to its "tools/call" result: schema check, handler,
  // output check, error results.
  Json CallTool(const Tool& tool, const Call& call, const Json& args) const;

 private:
  Identity id_;
  std::vector<Tool> tools_;
  std::function<void()> afterCall_;
};

// One client's conversation. Thread-safe: a transport may hand messages in
// from any thread. Destroying it cancels the running calls and waits for
// them.
class Session {
 public:
  explicit Session(const Server& server);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message given as text (a parse failure answers -32700).
  // Returns whether the sink will get an answer (last set): false for
  // notifications and for answers the client sent.
  bool Handle(std::string_view text, Sink sink);
  bool Handle(const Json& msg, Sink sink);

  // The protocol version agreed at initialisation; empty before.
  std::string ProtocolVersion() const;

  // Cancels every running tool call; their answers are not sent.
  void CancelAll();
  // Waits until no tool call runs.
  void Wait();

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
Json ErrorAnswer(const Json& id, int code, std::string_view message);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_PROTOCOL_H_
