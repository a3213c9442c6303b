// The connection layer: accepts on a Listener, serves each connection on
// its own thread and stops gracefully (see httpd.h for threads and
// ownership). Answers 400, 401, 403, 413 and 431 close their connection;
// other answers keep it open when the client asks for that.
#ifndef ZARN_HTTPD_SERVER_H_
#define ZARN_HTTPD_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "httpd/listen.h"
#include "httpd/message.h"

namespace httpd {

struct Options {
  // The whole request header must arrive within this time, counted from
  // the connection's accept for its first request and from the first byte
  // of each later one. Bodies, answers and idle keep-alive connections have
  // no time limit.
  std::chrono::milliseconds HeaderTimeout{10000};
  // Largest request header accepted (431 beyond). A single field's name
  // or value must also stay under 64 KiB (Beast's own bound, also 431).
  // A chunked body's extensions and trailer (with any size digits past
  // the 16th) have the same bound in all, and so does each of its lines.
  uint32_t MaxHeaderBytes = 1 << 20;
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Stops at once (Shutdown with no grace) if still serving; does not wait
  // for handlers that are still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown; returns no error then (also when
  // Shutdown came first), or the accept failure that ended it. Fails at
  // once when the Server could not make the pipe Shutdown wakes it by.
  base::Status Serve(Listener listener);

  // Stops accepting (Serve returns), closes idle connections, and waits up
  // to grace for requests in progress. Requests still running then have
  // their stop token fired and their connection shut down. Returns true
  // when every request finished within grace. Later calls return at once.
  bool Shutdown(std::chrono::milliseconds grace);

  // Opaque; shared with the connection threads, so it outlives the Server
  // while they run.
  struct state;

 private:
  std::shared_ptr<state> st_;
};

}  // namespace httpd

#endif  // ZARN_HTTPD_SERVER_H_
