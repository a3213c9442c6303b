// The page's server run inside a bench, on a loopback port of its own.
#ifndef ZARN_BENCH_SERVED_UI_H_
#define ZARN_BENCH_SERVED_UI_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "bench/loopback.h"
#include "deps/deps.h"
#include "httpd/httpd.h"
#include "server/server.h"

namespace bench {

// Serves from construction; on destruction deletes the images, waits for
// their expiry and stops serving.
class ServedUI {
 public:
  // Null, with the reason on stderr, when it cannot listen.
  static std::unique_ptr<ServedUI> Start() {
    std::shared_ptr<server::Server> srv = server::New(deps::Check());
    auto bound = srv->Listen(0);
    if (!bound) {
      std::fprintf(stderr, "listen: %s\n", bound.error().Message().c_str());
      return nullptr;
    }
    return std::unique_ptr<ServedUI>(new ServedUI(std::move(srv), std::move(bound->Listener)));
  }
  ~ServedUI() {
    if (const int fd = SendRequest(port_, "DELETE", "/api/images", ""); fd >= 0) ReadReply(fd);
    srv_->drainExpiries();
    http_.Shutdown(std::chrono::milliseconds(2000));
    serving_.join();
  }
  ServedUI(const ServedUI&) = delete;
  ServedUI& operator=(const ServedUI&) = delete;

  uint16_t Port() const { return port_; }
  server::Server& Srv() { return *srv_; }

 private:
  ServedUI(std::shared_ptr<server::Server> srv, httpd::Listener l)
      : srv_(std::move(srv)),
        port_(l.Port()),
        http_(srv_->Handler()),
        serving_([this, l = std::move(l)]() mutable { (void)http_.Serve(std::move(l)); }) {}

  std::shared_ptr<server::Server> srv_;
  uint16_t port_;
  httpd::Server http_;
  std::thread serving_;
};

}  // namespace bench

#endif  // ZARN_BENCH_SERVED_UI_H_
