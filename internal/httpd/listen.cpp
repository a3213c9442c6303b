/*
 * Creates listening TCP sockets and handles host:port text. Listen resolves the host with
 * getaddrinfo, binds one socket and reads the bound address back through boundAddr. The Listener
 * then owns the descriptor and closes it when destroyed or overwritten by a move. SplitHostPort
 * and IsLoopbackHost only inspect strings.
 */
#include "httpd/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/syserr.h"

namespace httpd {

// Leaves the source with fd -1 so its destructor closes nothing and the descriptor keeps one
// owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking the other's, so it does not leak.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [addr](std::string_view why) { return base::Failf("address {}: {}", addr, why); };
  // Splits at the last colon, so the port never holds one: "[::1]:8770" gives host part "[::1]"
  // and port "8770".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The "]" must end the host part; anything after it means the chosen colon was not the one
    // right after the bracket.
    if (close != host.size() - 1) {
      // "[::1]x:80" or "[::1]:80:90"
      return fail(host[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = host.substr(1, close - 1);
  } else {
    // An unbracketed host with a colon is an IPv6 literal without brackets, as in "::1:8770".
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 of ::ffff:a.b.c.d hold the IPv4 address, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// The address a socket is bound to, as text, and its port.
std::pair<std::string, uint16_t> boundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"", 0};
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  }
  return {JoinHostPort(host, port), port};
}

}  // namespace

base::Result<Listener> Listen(std::string_view host, int64_t port) {
  // Checked before the cast to uint16_t, which would otherwise turn 65536 into 0.
  if (port < 0 || port > 65535) return base::Failf("listen tcp: address {}: invalid port", port);
  const std::string shown = JoinHostPort(host, static_cast<uint16_t>(port));
  const std::string hostText(host);
  const std::string portText = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null node with AI_PASSIVE asks for wildcard addresses; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  if (int rc = getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints,
                           &found);
      rc != 0) {
    return base::Failf("listen tcp {}: lookup {}: {}", shown, hostText, gai_strerror(rc));
  }
  // An empty host means every interface: prefer the IPv6 wildcard, which
  // also takes IPv4; otherwise the first address the name gives.
  const addrinfo* pick = found;
  if (hostText.empty()) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      // The loop keeps the last IPv6 entry; with none, pick stays the first entry.
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(found);
    return base::Failf("listen tcp {}: socket: {}", shown, base::ErrnoText(e));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hostText.empty()) {
    int zero = 0;
    // Clearing IPV6_V6ONLY lets the one wildcard socket take IPv4 connections as IPv4-mapped
    // addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  int rc = bind(fd, pick->ai_addr, pick->ai_addrlen);
  // errno is saved before freeaddrinfo, which may change it.
  int e = errno;
  freeaddrinfo(found);
  if (rc != 0) {
    close(fd);
    return base::Failf("listen tcp {}: bind: {}", shown, base::ErrnoText(e));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    e = errno;
    close(fd);
    return base::Failf("listen tcp {}: listen: {}", shown, base::ErrnoText(e));
  }
  // Read back after binding, so port 0 reports the port the system chose.
  auto [addr, bound] = boundAddr(fd);
  return Listener(fd, std::move(addr), bound);
}

}  // namespace httpd
