// What stands before the protocol on an HTTP listener: the bearer token,
// and on a loopback address the checks that keep web pages out (a page can
// make a browser send requests to a local port, and a name it controls can
// be made to resolve to 127.0.0.1, but it cannot choose the Host and Origin
// the browser sends, nor POST JSON to another site without its consent).
#ifndef ZARN_MCPSERVER_HTTPGUARD_H_
#define ZARN_MCPSERVER_HTTPGUARD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/message.h"

namespace mcpserver {

struct GuardOptions {
  // Every request must carry "Authorization: Bearer <Token>" (401
  // otherwise); empty: no token.
  std::string Token;
  // Loopback listeners only: the authorities ("host:port") a request's Host
  // may name and an Origin may carry after "http://" (403 otherwise); POST
  // bodies must then be JSON (415). Empty: none of these checks.
  std::vector<std::string> LocalAuthorities;
};

// The authorities a loopback listener on host and port answers to: the
// host as given, "localhost" and "127.0.0.1", each with the port.
std::vector<std::string> LocalAuthorities(std::string_view host, uint16_t port);

// Runs the checks, then next.
httpd::Handler Guard(GuardOptions options, httpd::Handler next);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_HTTPGUARD_H_
