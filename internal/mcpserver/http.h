// The protocol over HTTP as the streamable HTTP transport speaks it: the
// client POSTs one JSON-RPC message at a time to any path; "initialize"
// opens a session whose id comes back in Mcp-Session-Id and must come with
// every later message (400 without it, 404 for one that has ended).
// Notifications and answers from the client get 202. A tool call is
// answered as Server-Sent Events (its progress notifications, then the
// result, with comment lines while it runs), any other request as one JSON
// answer. DELETE ends a session; GET (no server-initiated stream) and every
// other method get 405.
#ifndef ZARN_MCPSERVER_HTTP_H_
#define ZARN_MCPSERVER_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "httpd/message.h"
#include "mcpserver/protocol.h"

namespace mcpserver {

// Largest request body a client may POST.
inline constexpr uint64_t kMaxHTTPBody = 4194304;

struct HTTPOptions {
  // An event stream that has been quiet this long gets a comment line, so
  // that nothing between client and server drops a long call's connection.
  std::chrono::milliseconds KeepAlive{15000};
};

// Every session of one server. Thread-safe: connection threads call Serve
// at once. The server must outlive it.
class HTTPTransport {
 public:
  explicit HTTPTransport(const Server& server, HTTPOptions options = {});
  // Ends every session (see CloseAll).
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  void Serve(httpd::Request& req, httpd::ResponseWriter& w);

  // Ends every session: their running calls are cancelled (their streams
  // close without an answer) and waited for.
  void CloseAll();

  // How many sessions are open.
  size_t Sessions() const;

  struct state;

 private:
  std::shared_ptr<state> st_;
};

// A handler for httpd::Server that shares ownership of t.
httpd::Handler HTTPHandler(std::shared_ptr<HTTPTransport> t);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_HTTP_H_
