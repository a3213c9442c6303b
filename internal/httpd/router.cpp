/*
 * Builds a route table from patterns and sends each request to the most specific match. Handle
 * splits "[METHOD ]PATH" into literal and wildcard segments plus a prefix flag, refusing malformed
 * or repeated patterns. Serve decodes the request's segments, ranks every route through matches,
 * and keeps the best route whose method fits. It collects the methods of routes that match only by
 * path for a 405. The winner's wildcard values and body limit reach the request before its handler
 * runs.
 */
#include "httpd/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "httpd/escape.h"

namespace httpd {
namespace {

// The path's segments after the leading "/", still encoded. "/" gives one
// empty segment, "/a/" gives "a" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool methodOK(std::string_view pattern, std::string_view method) {
  return pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

}  // namespace

base::Status Router::Handle(std::string_view pattern, Handler handler, uint64_t bodyLimit) {
  route r;
  r.handler = std::move(handler);
  r.bodyLimit = bodyLimit;
  std::string_view path = pattern;
  // Only the first space splits: "GET /a" gives method "GET" and path "/a"; with no space the
  // method stays empty and accepts every method.
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path[0] != '/') return base::Failf("bad route pattern {}", pattern);
  std::vector<std::string_view> segs = splitPath(path);
  // The path starts with "/", so segs has at least one entry. "/api/" gives "api" and "", a prefix
  // route of one segment; "/" leaves no segments and matches every path.
  if (segs.back().empty()) {
    r.prefix = true;
    segs.pop_back();
  }
  for (std::string_view s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      r.segments.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else if (s.empty() || s.find_first_of("{}") != std::string_view::npos) {
      return base::Failf("bad route pattern {}", pattern);
    } else {
      r.segments.push_back({std::string(s), false});
    }
  }
  for (const route& o : routes_) {
    // Wildcard names are ignored in this comparison, so "GET /a/{other}" clashes with "GET
    // /a/{id}".
    bool same = o.method == r.method && o.prefix == r.prefix &&
                o.segments.size() == r.segments.size() &&
                std::equal(o.segments.begin(), o.segments.end(), r.segments.begin(),
                           [](const segment& a, const segment& b) {
                             return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                           });
    if (same) return base::Failf("route pattern {} is already taken", pattern);
  }
  routes_.push_back(std::move(r));
  return {};
}

bool Router::matches(const route& r, const std::vector<std::string>& segs, std::vector<int>* rank) {
  rank->clear();
  // A prefix route matches paths with more segments than its own, or its
  // own path with the trailing "/" (a last empty segment).
  if (r.prefix) {
    // For example "/api/" matches "/api/" and "/api/x" (two segments each) but not "/api" (one).
    if (segs.size() <= r.segments.size()) return false;
  } else if (segs.size() != r.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const segment& s = r.segments[i];
    if (s.wildcard) {
      if (segs[i].empty()) return false;
      rank->push_back(2);
    } else {
      if (segs[i] != s.text) return false;
      rank->push_back(3);
    }
  }
  // Serve compares these vectors lexicographically. For "/api/presets/default" the literal pattern
  // ranks [3,3,3,4,1] and the "{name}" pattern ranks [3,3,2,4,1], so the literal wins; "GET /"
  // ranks only [1,1].
  rank->push_back(r.prefix ? 1 : 4);  // an exact end beats "everything below"
  rank->push_back(r.method.empty() ? 0 : 1);
  return true;
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  std::vector<std::string> segs;
  for (std::string_view s : splitPath(req.Path)) {
    // Decoding after splitting keeps "a%2Fb" as one segment; a bad escape such as "%zz" answers
    // 400.
    auto decoded = Unescape(s, false);
    if (!decoded) {
      TextError(w, 400, "400 Bad Request");
      return;
    }
    segs.push_back(std::move(*decoded));
  }
  if (segs.empty()) {
    TextError(w, 400, "400 Bad Request");
    return;
  }

  const route* best = nullptr;
  std::vector<int> bestRank, rank;
  std::vector<std::string> allowed;
  for (const route& r : routes_) {
    if (!matches(r, segs, &rank)) continue;
    // A route that fails only on method still adds its method to the Allow header.
    if (!methodOK(r.method, req.Method)) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // Strict comparison keeps the route added first when ranks are equal, e.g. "GET /a" and "HEAD
    // /a" for a HEAD request.
    if (best == nullptr || rank > bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      TextError(w, 404, "404 page not found");
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    w.Header().Set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    TextError(w, 405, "Method Not Allowed");
    return;
  }
  for (size_t i = 0; i < best->segments.size(); ++i) {
    // Route segment i lines up with decoded segment i; segments below a prefix get no path value.
    if (best->segments[i].wildcard) req.SetPathValue(best->segments[i].text, segs[i]);
  }
  req.SetBodyLimit(best->bodyLimit);
  best->handler(req, w);
}

}  // namespace httpd
