// The benches' own HTTP client for a server in the same process: one
// request per connection, "Connection: close", read until the server closes.
#ifndef ZARN_BENCH_LOOPBACK_H_
#define ZARN_BENCH_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "httpd/dial_testing.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (every thread) so far.
inline double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Connects to 127.0.0.1:port and sends the request, as far as the server
// takes it; -1 when nobody listens.
inline int SendRequest(uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
  const int fd = httpd::testing::DialLoopback(port);
  if (fd < 0) return -1;
  std::string raw = fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", method,
      target, port, body.size());
  raw.append(body);
  for (size_t sent = 0; sent < raw.size();) {
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

struct Reply {
  int Status = 0;  // 0: no answer
  std::string Body;
};

// Reads the answer until the server closes, and closes fd.
inline Reply ReadReply(int fd) {
  std::string in;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return {};
  return {std::stoi(in.substr(9, 3)), in.substr(end + 4)};
}

}  // namespace bench

#endif  // ZARN_BENCH_LOOPBACK_H_
