/*
 * Wraps an HTTP handler in checks that run before it. On a loopback listener the Host, and any
 * Origin, must name one of the known authorities, and a POST must declare a JSON body. When a
 * token is set, the Authorization header must match it. The expected header is hashed once into an
 * immutable config that every copy of the returned closure shares. Each request's header is then
 * hashed and compared in constant time. The checks run in a fixed order: host, origin, token, body
 * type. So a foreign Host gets 403 even when no token is sent.
 */
#include "mcpserver/httpguard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"
#include "httpd/listen.h"

namespace mcpserver {
namespace {

using digest = std::array<unsigned char, 32>;

digest sha256(std::string_view s) {
  digest d{};
  unsigned int n = 0;
  // The length written to n is not used: SHA-256 fills all 32 bytes of d.
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Compares fixed-size digests without an early exit, so neither the
// token's content nor its length shows in the answer's timing.
bool sameSecret(const digest& want, std::string_view got) {
  const digest d = sha256(got);
  return CRYPTO_memcmp(want.data(), d.data(), want.size()) == 0;
}

}  // namespace

std::vector<std::string> LocalAuthorities(std::string_view host, uint16_t port) {
  std::vector<std::string> out;
  for (std::string_view h : {host, std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    std::string a = base::ASCIILower(httpd::JoinHostPort(h, port));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

httpd::Handler Guard(GuardOptions options, httpd::Handler next) {
  struct config {
    bool token;
    digest want;
    std::vector<std::string> local;
  };
  // The whole "Bearer <token>" line is hashed, so the scheme's case and the single space must
  // match exactly. With an empty token the digest is still built but never consulted.
  auto cfg = std::make_shared<const config>(config{
      !options.Token.empty(), sha256("Bearer " + options.Token), std::move(options.LocalAuthorities)});
  return [cfg, next = std::move(next)](httpd::Request& req, httpd::ResponseWriter& w) {
    if (!cfg->local.empty()) {
      auto known = [&](std::string_view authority) {
        return std::find(cfg->local.begin(), cfg->local.end(), base::ASCIILower(authority)) != cfg->local.end();
      };
      // Only the first of repeated lines would be read: a second Host or
      // Origin counts as foreign.
      if (req.Header.Count("Host") > 1 || !known(req.Header.Get("Host"))) {
        return httpd::TextError(w, 403, "forbidden host");
      }
      if (req.Header.Has("Origin")) {
        std::string_view origin = req.Header.Get("Origin");
        if (req.Header.Count("Origin") > 1 || !origin.starts_with("http://") || !known(origin.substr(7))) {
          return httpd::TextError(w, 403, "forbidden origin");
        }
      }
    }
    if (cfg->token && !sameSecret(cfg->want, req.Header.Get("Authorization"))) {
      return httpd::TextError(w, 401, "unauthorized");
    }
    // MediaType drops parameters, so "application/json; charset=utf-8" passes. Only POST is
    // checked, and only on a loopback listener.
    if (!cfg->local.empty() && req.Method == "POST" && httpd::MediaType(req.Header.Get("Content-Type")) != "application/json") {
      return httpd::TextError(w, 415, "unsupported media type: send application/json");
    }
    next(req, w);
  };
}

}  // namespace mcpserver
