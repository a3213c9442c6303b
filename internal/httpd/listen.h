// Listening sockets. Errors read like "listen tcp 127.0.0.1:8080: bind:
// address already in use".
#ifndef ZARN_HTTPD_LISTEN_H_
#define ZARN_HTTPD_LISTEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace httpd {

// A bound, listening TCP socket. Move-only; closes the socket when destroyed.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int Fd() const { return fd_; }
  // The bound address as the socket reports it: "127.0.0.1:47821", "[::1]:80".
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Binds host (an IP address or a name; empty means every interface) at port
// (0: the system picks a free one) with SO_REUSEADDR only, so a second
// listener on a taken port fails, and listens with a backlog of SOMAXCONN.
// A port outside 0 to 65535 is an error.
base::Result<Listener> Listen(std::string_view host, int64_t port);

// "host:port", with square brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, uint16_t port);

struct HostPort {
  std::string Host;  // without brackets; empty means every interface
  std::string Port;  // as written; may be empty
};

// Splits "host:port", "[v6]:port" or ":port". Errors read like "address
// 8770: missing port in address".
base::Result<HostPort> SplitHostPort(std::string_view addr);

// Whether host names this machine's loopback interface: exactly
// "localhost", or a literal address in 127.0.0.0/8 or ::1 (also written as
// an IPv4-mapped address). An empty host or any other name does not.
bool IsLoopbackHost(std::string_view host);

}  // namespace httpd

#endif  // ZARN_HTTPD_LISTEN_H_
