// Test helper: a TCP connection to this machine's loopback address.
#ifndef ZARN_HTTPD_DIAL_TESTING_H_
#define ZARN_HTTPD_DIAL_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace httpd::testing {

// Connects to 127.0.0.1:port; the socket, or -1 when nobody listens.
inline int DialLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace httpd::testing

#endif  // ZARN_HTTPD_DIAL_TESTING_H_
