// Test helpers: a Server listening on a free loopback port and served by
// the real HTTP layer on a thread of its own, and a minimal client.
#ifndef ZARN_SERVER_TESTHTTP_H_
#define ZARN_SERVER_TESTHTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/temp_dir_testing.h"
#include "httpd/dial_testing.h"
#include "httpd/httpd.h"
#include "httpd/testing.h"
#include "server/server.h"
#include "server/server_testing.h"
#include "vips/binding.h"

namespace server::test {

struct Answer {
  int Status = 0;
  httpd::Headers Header;
  std::string Body;
};

// The text of a request on a connection of its own.
inline std::string RequestText(uint16_t port, std::string_view method, std::string_view target,
                               std::string_view body = "") {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" +
                    std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  raw.append(body);
  return raw;
}

// Connects and sends raw request text (as much as the server takes);
// returns the socket, or -1.
inline int SendOnly(uint16_t port, std::string_view raw) {
  const int fd = httpd::testing::DialLoopback(port);
  if (fd < 0) return -1;
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before the end
    sent += size_t(n);
  }
  return fd;
}

// Sends raw request text (header and as much body as given) and reads the
// answer until the server closes the connection (or 20 s pass).
inline Answer SendRaw(uint16_t port, std::string_view raw) {
  Answer a;
  int fd = SendOnly(port, raw);
  if (fd < 0) return a;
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
  explicit Running(deps::Status st = {}, TestHooks hooks = {}) : srv_(New(std::move(st))) {
    ServerAccess(*srv_).setTestHooks(std::move(hooks));
    auto b = srv_->Listen(0);
    EXPECT_TRUE(b) << b.error().Message();
    port_ = b->Listener.Port();
    http_ = std::make_unique<httpd::Server>(srv_->Handler());
    thread_ = std::thread([this, l = std::move(b->Listener)]() mutable {
      auto served = http_->Serve(std::move(l));
      EXPECT_TRUE(served) << served.error().Message();
    });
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

  // The server's inside, for the tests.
  ServerAccess Srv() { return ServerAccess(*srv_); }
  uint16_t Port() const { return port_; }

  // One request on a connection of its own.
  Answer Do(std::string_view method, std::string_view target, std::string_view body = "") {
    return SendRaw(port_, RequestText(port_, method, target, body));
  }

  // One request served in memory on the calling thread, under stop: as if
  // its client went away when stop fires. An answer given up for a gone
  // client has Status 0.
  httpd::testing::Recorded Serve(std::string_view method, std::string_view target, std::stop_token stop) {
    httpd::Headers header;
    header.Set("Host", "localhost:" + std::to_string(port_));
    return httpd::testing::Serve(srv_->Handler(), method, target, "", std::move(header), std::move(stop));
  }

  // Uploads bytes under name; the upload's identifier, or "" on failure.
  std::string Upload(std::string_view name, const std::vector<uint8_t>& data) {
    Answer a = Do("POST", "/api/images?name=" + std::string(name), std::string(data.begin(), data.end()));
    EXPECT_EQ(a.Status, 200) << a.Body;
    if (a.Status != 200) return "";
    return nlohmann::json::parse(a.Body)["id"];
  }

 private:
  std::shared_ptr<Server> srv_;
  uint16_t port_ = 0;
  std::unique_ptr<httpd::Server> http_;
  std::thread thread_;
};

// Waits, polling, until done() holds (or 20 s pass); returns done().
template <class F>
bool Eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The shared temporary folder, under the name the server's tests know it by.
using TempDir = base::testing::TempDir;

struct Ran {
  int Code = -1;
  std::string Out;  // standard output and error
};

// Runs a shell command and gathers its output and exit code.
inline Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  int st = ::pclose(p);
  r.Code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Checks that an image answered or downloaded is upright: its header asks
// no turn and it decodes at width x height.
inline void ExpectUpright(const std::string& body, int64_t width, int64_t height) {
  const std::vector<uint8_t> bytes(body.begin(), body.end());
  auto header = vips::ReadHeader(bytes);
  EXPECT_EQ(header ? header->Orientation : 0, 1);
  auto img = vips::Load(bytes);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width(), width);
  EXPECT_EQ(img->Height(), height);
}

// Whether unzip and Python's zipfile both test the archive at path as sound
// (unzip only warns about an archive without entries).
inline void ExpectSoundZip(const std::string& path) {
  Ran u = Shell("unzip -t " + path);
  EXPECT_TRUE(u.Code == 0 || (u.Code == 1 && u.Out.find("zipfile is empty") != std::string::npos)) << u.Out;
  Ran py = Shell("python3 -m zipfile -t " + path);
  EXPECT_EQ(py.Code, 0) << py.Out;
}

}  // namespace server::test

#endif  // ZARN_SERVER_TESTHTTP_H_
