// Test helper: a client that keeps sending a request that never ends, to
// see whether a server answers and closes before it has taken everything.
#ifndef ZARN_HTTPD_FLOOD_TESTING_H_
#define ZARN_HTTPD_FLOOD_TESTING_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/dial_testing.h"

namespace httpd::testing {

struct Flooded {
  std::string Answer;   // what the server sent, up to its close
  uint64_t Sent = 0;    // bytes the client got out
  bool Unsent = false;  // the answer came while part of the request was still unsent
  bool Closed = false;  // the server closed in order (end of stream, not a reset or 20 s of silence)
};

// Connects to port on loopback and sends head, then filler again and again,
// total bytes in all, never waiting on a full socket. Stops sending once an
// answer arrives and reads it until the server closes. With everything out
// and no answer, it half-closes and reads what comes. An empty filler sends
// head alone (total is its size) and waits for the answer without the
// half-close, which the server would take for a client that has gone.
inline Flooded Flood(uint16_t port, std::string_view head, std::string_view filler, uint64_t total) {
  Flooded f;
  const int fd = DialLoopback(port);
  if (fd < 0) return f;
  // A small send buffer keeps what the kernel holds for the server small.
  int small = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string fill;  // whole fillers, about 256 KiB
  while (!filler.empty() && fill.size() < (256u << 10)) fill.append(filler);
  bool sending = true;
  for (;;) {
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 20000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        f.Closed = n == 0 && !f.Answer.empty();
        break;
      }
      if (f.Answer.empty()) f.Unsent = f.Sent < total;
      f.Answer.append(buf, size_t(n));
      sending = false;
      continue;
    }
    // The next bytes to send: the head first, then whole fillers.
    std::string_view next;
    if (f.Sent < head.size()) {
      next = head.substr(f.Sent);
    } else {
      uint64_t into = (f.Sent - head.size()) % filler.size();
      next = std::string_view(fill).substr(into);
    }
    next = next.substr(0, std::min<uint64_t>(next.size(), total - f.Sent));
    ssize_t n = send(fd, next.data(), next.size(), MSG_NOSIGNAL);
    if (n > 0) f.Sent += uint64_t(n);
    if ((n < 0 && errno != EAGAIN) || f.Sent == total) {
      sending = false;
      if (!filler.empty()) shutdown(fd, SHUT_WR);
    }
  }
  close(fd);
  return f;
}

}  // namespace httpd::testing

#endif  // ZARN_HTTPD_FLOOD_TESTING_H_
