// Routing by method and path. A pattern is "[METHOD ]PATH": PATH splits at
// "/" into segments, each a literal or a wildcard "{name}" that matches one
// non-empty segment and hands it to the handler percent-decoded (so
// "a%2Fb" is one segment, "a/b"). A PATH ending in "/" also matches every
// path below it ("/" matches all). A pattern without a method matches every
// method; a GET pattern also answers HEAD. Of several matching patterns the
// most specific wins: segment by segment, a literal beats a wildcard, which
// beats the "everything below" of a trailing "/"; a pattern with a method
// beats one without. A path that matches only under other methods answers
// 405 with an Allow header; no match at all answers 404.
//
// Build the table first, then serve: Handle is not safe while requests run.
#ifndef ZARN_HTTPD_ROUTER_H_
#define ZARN_HTTPD_ROUTER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/message.h"

namespace httpd {

class Router {
 public:
  // Adds a route; bodyLimit is how many body bytes its handler may read
  // (Request::SetBodyLimit). Returns an error for a malformed pattern or one
  // already present.
  base::Status Handle(std::string_view pattern, Handler handler, uint64_t bodyLimit = 0);

  // Finds the route, sets the request's path values and body limit, and
  // runs it; answers 400, 404 or 405 itself.
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  struct segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct route {
    std::string method;  // empty: any method
    std::vector<segment> segments;
    bool prefix = false;  // the path ended in "/": matches everything below
    Handler handler;
    uint64_t bodyLimit = 0;
  };

  // Whether r matches the decoded path segments; ranks how specific the
  // match is (higher is more specific).
  static bool matches(const route& r, const std::vector<std::string>& segs,
                      std::vector<int>* rank);

  std::vector<route> routes_;
};

}  // namespace httpd

#endif  // ZARN_HTTPD_ROUTER_H_
