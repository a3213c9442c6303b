// The browser UI server of "zarn ui": one Server per process, its route
// table behind the Host and Origin guard, the JSON and error answers, the
// identifier generator and the heavy-work semaphore.
//
// Threads: the httpd layer runs every request on its connection's thread,
// so the handlers run concurrently. Status and addr are written before
// serving starts and only read afterwards; mu guards the maps of uploads
// and caches; the semaphore is safe from any thread. The Handler shares
// ownership of the Server, so requests still running after the httpd
// server is gone keep it alive.
#ifndef ZARN_SERVER_SERVER_H_
#define ZARN_SERVER_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "deps/deps.h"
#include "httpd/httpd.h"
#include "server/semaphore.h"

namespace server {

// What Listen hands back: the bound socket and the page address.
struct Bound {
  httpd::Listener Listener;
  std::string URL;  // "http://localhost:<port>/"
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  explicit Server(deps::Status status);

  // Binds 127.0.0.1 at port (0: a free one) and fills addr. A bind failure
  // is returned unchanged ("listen tcp 127.0.0.1:8080: bind: address
  // already in use").
  base::Result<Bound> Listen(int64_t port);

  // The route table behind the guard. Call after Listen.
  httpd::Handler Handler();

  const std::string& Addr() const { return addr_; }
  const deps::Status& DepsStatus() const { return status_; }

  // Waits for a heavy-work slot or the request's cancellation; on
  // cancellation returns that error and holds no slot.
  base::Status acquire(const std::stop_token& stop) { return sem_.Acquire(stop); }
  void release() { sem_.Release(); }

 private:
  struct route {
    std::string_view pattern;
    void (Server::*handle)(httpd::Request&, httpd::ResponseWriter&);
    uint64_t bodyLimit;
  };
  // The API routes (routes.cpp); the web app's files take every other GET.
  static std::span<const route> routes();

  // Answers a foreign Host or Origin with 403 and returns false; otherwise
  // sets the caching and nosniff headers and returns true.
  bool guard(httpd::Request& req, httpd::ResponseWriter& w) const;

  void handleStatus(httpd::Request& req, httpd::ResponseWriter& w);

  std::mutex mu_;  // guards the maps of uploads, prepared images and results
  const deps::Status status_;
  Semaphore sem_;
  std::string addr_;
  std::string allowedLocal_, allowedLoopback_;  // "localhost:P", "127.0.0.1:P"
};

// A new Server for this dependency status, with every semaphore slot free.
std::shared_ptr<Server> New(deps::Status status);

// Slots of the heavy-work semaphore for a processor count: max(1, n / 2).
int64_t SemaphoreSlots(int64_t processors);

// 8 bytes from the system's cryptographic random source as 16 lower-case
// hexadecimal characters.
base::Result<std::string> newID();

// "Content-Type" "application/json", the status, then value as JSON text
// and a line feed.
void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// The JSON error record of err: {"error": message, "verifyFailed": whether
// err is or wraps a failed lossless verification}. Routes may add members.
nlohmann::ordered_json errorRecord(const base::Error& err);

// writeJSON with the error record.
void writeErr(httpd::ResponseWriter& w, int status, const base::Error& err);

// The plain-text failure answer of the image and file routes.
inline void writeText(httpd::ResponseWriter& w, int status, std::string_view message) {
  httpd::TextError(w, status, message);
}

}  // namespace server

#endif  // ZARN_SERVER_SERVER_H_
