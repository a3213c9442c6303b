/*
 * Implements the browser UI server's listening, request guard, route wiring and status answer.
 * Listen binds loopback and records the two allowed Host values for the real port. Handler wraps
 * the route table and the static web files in a router behind guard, so every request is checked
 * before any route runs. handleStatus reports the dependency status and settings as JSON.
 */
#include "server/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/threads.h"
#include "server/web.h"
#include "settings/json.h"
#include "settings/settings.h"

namespace server {

// The halving is integer division with a floor: 1 processor gives 0, which is raised to 1; 9 give
// 4.
int64_t SemaphoreSlots(int64_t processors) { return std::max<int64_t>(1, processors / 2); }

Server::Server(deps::Status status)
    : status_(std::move(status)), sem_(SemaphoreSlots(base::UsableProcessors())) {}

std::shared_ptr<Server> New(deps::Status status) { return std::make_shared<Server>(std::move(status)); }

base::Result<Bound> Server::Listen(int64_t port) {
  auto l = httpd::Listen("127.0.0.1", port);
  if (!l) return std::unexpected(l.error());
  addr_ = l->Addr();
  // The allowed authorities use the bound port, so with port 0 they name the port actually chosen.
  allowedLocal_ = fmt::format("localhost:{}", l->Port());
  allowedLoopback_ = fmt::format("127.0.0.1:{}", l->Port());
  std::string url = fmt::format("http://localhost:{}/", l->Port());
  return Bound{std::move(*l), std::move(url)};
}

bool Server::guard(httpd::Request& req, httpd::ResponseWriter& w) const {
  auto allowed = [&](std::string_view authority) {
    return authority == allowedLocal_ || authority == allowedLoopback_;
  };
  // Only the first of repeated lines would be read: a second Host or
  // Origin counts as foreign.
  if (req.Header.Count("Host") > 1 || !allowed(req.Header.Get("Host"))) {
    writeText(w, 403, "forbidden host");
    return false;
  }
  std::string_view origin = req.Header.Get("Origin");
  const bool foreign = !origin.empty() && !allowed(origin.starts_with("http://") ? origin.substr(7) : origin);
  if (req.Header.Count("Origin") > 1 || foreign) {
    writeText(w, 403, "forbidden origin");
    return false;
  }
  // These headers are set only after both checks pass, so 403 answers carry no Cache-Control.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  return true;
}

httpd::Handler Server::Handler() {
  auto router = std::make_shared<httpd::Router>();
  std::shared_ptr<Server> self = shared_from_this();
  // The table is fixed, so a pattern Handle refuses is a programming error,
  // like a duplicate case label: stop rather than serve without the route.
  auto add = [&router](std::string_view pattern, httpd::Handler handler, uint64_t bodyLimit) {
    if (auto ok = router->Handle(pattern, std::move(handler), bodyLimit); !ok) {
      std::fprintf(stderr, "route table: %s\n", ok.error().Message().c_str());
      std::abort();
    }
  };
  for (const route& r : routes()) {
    auto handle = r.handle;
    // A raw pointer is enough here: the returned handler holds both self and the router, so the
    // Server outlives every route closure.
    Server* s = self.get();
    add(r.pattern, [s, handle](httpd::Request& req, httpd::ResponseWriter& w) { (s->*handle)(req, w); },
        r.bodyLimit);
  }
  add("GET /", httpd::StaticFiles(WebFiles()), 0);
  return [self, router](httpd::Request& req, httpd::ResponseWriter& w) {
    if (self->guard(req, w)) router->Serve(req, w);
  };
}

void Server::handleStatus(httpd::Request&, httpd::ResponseWriter& w) {
  // ordered_json keeps insertion order, so the keys come out as vips, available, problems,
  // lossless, presetDir, base.
  nlohmann::ordered_json available = nlohmann::ordered_json::object();
  for (const auto& [k, v] : status_.Available) available[k] = v;
  nlohmann::ordered_json problems = nlohmann::ordered_json::object();
  for (const auto& [k, v] : status_.Problems) problems[k] = v;
  nlohmann::ordered_json lossless = nlohmann::ordered_json::object();
  for (const auto& [k, v] : status_.Lossless) lossless[k] = v;
  auto dir = settings::PresetDir();

  nlohmann::ordered_json out;
  out["vips"] = status_.Version;
  out["available"] = std::move(available);
  out["problems"] = std::move(problems);
  out["lossless"] = std::move(lossless);
  // An empty string when no preset directory is known.
  out["presetDir"] = dir ? *dir : std::string();
  out["base"] = settings::ToJSON(settings::Base());
  writeJSON(w, 200, out);
}

}  // namespace server
