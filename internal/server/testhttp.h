// Test helpers: a Server listening on a free loopback port and served by
// the real HTTP layer on a thread of its own, and a minimal client.
#ifndef ZARN_SERVER_TESTHTTP_H_
#define ZARN_SERVER_TESTHTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "httpd/httpd.h"
#include "server/server.h"

namespace server::test {

struct Answer {
  int Status = 0;
  httpd::Headers Header;
  std::string Body;
};

// Sends raw request text (header and as much body as given) and reads the
// answer until the server closes the connection (or 20 s pass).
inline Answer SendRaw(uint16_t port, std::string_view raw) {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before the end
    sent += size_t(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return a;
  a.Status = std::stoi(in.substr(9, 3));
  size_t line = in.find("\r\n") + 2;
  while (line < end) {
    size_t next = in.find("\r\n", line);
    std::string_view f(in.data() + line, next - line);
    size_t colon = f.find(':');
    std::string_view v = f.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    a.Header.Add(std::string(f.substr(0, colon)), std::string(v));
    line = next + 2;
  }
  a.Body = in.substr(end + 4);
  return a;
}

// A Server for someStatus-like dependency status, served over loopback.
class Running {
 public:
  explicit Running(deps::Status st = {}) : srv_(New(std::move(st))) {
    auto b = srv_->Listen(0);
    EXPECT_TRUE(b) << b.error().Message();
    port_ = b->Listener.Port();
    http_ = std::make_unique<httpd::Server>(srv_->Handler());
    thread_ = std::thread([this, l = std::move(b->Listener)]() mutable { (void)http_->Serve(std::move(l)); });
  }
  // Leaves no image behind: the server may outlive the test briefly on a
  // connection thread that is still ending.
  ~Running() {
    Do("DELETE", "/api/images");
    srv_->drainExpiries();
    http_->Shutdown(std::chrono::milliseconds(2000));
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Server& Srv() { return *srv_; }
  uint16_t Port() const { return port_; }

  // One request on a connection of its own.
  Answer Do(std::string_view method, std::string_view target, std::string_view body = "") {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(port_) + "\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    raw.append(body);
    return SendRaw(port_, raw);
  }

 private:
  std::shared_ptr<Server> srv_;
  uint16_t port_ = 0;
  std::unique_ptr<httpd::Server> http_;
  std::thread thread_;
};

}  // namespace server::test

#endif  // ZARN_SERVER_TESTHTTP_H_
