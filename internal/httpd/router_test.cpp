/*
 * Checks the router against a route table and the static file handler, serving each request
 * through testing::Serve and comparing status, body and headers. Routes answer with their name and
 * path values, so each case shows which route won and what its wildcards decoded to. Other tests
 * cover the 404 when no catch-all exists, refused patterns, per-route body limits, and file lookup
 * with its content types.
 */
#include "httpd/router.h"

#include <gtest/gtest.h>

#include "httpd/static.h"
#include "httpd/testing.h"

namespace httpd {
namespace {

// A handler that answers its name and its path values.
Handler named(std::string name) {
  // The closure holds its own copy of name; only non-empty values among id, rid and name are
  // appended, e.g. "delete id=ab12".
  return [name](Request& req, ResponseWriter& w) {
    std::string out = name;
    for (std::string_view key : {"id", "rid", "name"}) {
      if (!req.PathValue(key).empty()) out += fmt::format(" {}={}", key, req.PathValue(key));
    }
    (void)w.Write(out);
  };
}

// The "GET /" prefix catches every GET path nothing else takes, so unmatched paths under other
// methods answer 405, not 404.
Router table() {
  Router r;
  EXPECT_TRUE(r.Handle("GET /api/status", named("status")));
  EXPECT_TRUE(r.Handle("DELETE /api/images", named("clear")));
  EXPECT_TRUE(r.Handle("DELETE /api/images/{id}", named("delete")));
  EXPECT_TRUE(r.Handle("GET /api/images/{id}/thumb.jpg", named("thumb")));
  EXPECT_TRUE(r.Handle("GET /api/results/{rid}/score", named("score")));
  EXPECT_TRUE(r.Handle("GET /api/presets/{name}", named("preset")));
  EXPECT_TRUE(r.Handle("GET /api/presets/default", named("default preset")));
  EXPECT_TRUE(r.Handle("GET /", named("files")));
  return r;
}

TEST(RouterTest, Table) {
  Router r = table();
  Handler h = [&r](Request& req, ResponseWriter& w) { r.Serve(req, w); };
  // A HEAD request reaches the GET route but expects an empty body; the expected error bodies end
  // in a newline.
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
  } cases[] = {
      {"GET", "/api/status", 200, "status"},
      {"HEAD", "/api/status", 200, ""},
      {"POST", "/api/status", 405, "Method Not Allowed\n"},
      {"DELETE", "/api/images", 200, "clear"},
      {"DELETE", "/api/images/ab12", 200, "delete id=ab12"},
      {"GET", "/api/images/a%2Fb/thumb.jpg", 200, "thumb id=a/b"},
      {"GET", "/api/images//thumb.jpg", 200, "files"},  // an empty segment is no id
      {"GET", "/api/results/r1/score", 200, "score rid=r1"},
      {"GET", "/api/presets/My%20Web", 200, "preset name=My Web"},
      {"GET", "/api/presets/default", 200, "default preset"},  // a literal beats a wildcard
      {"GET", "/api/unknown", 200, "files"},
      {"GET", "/", 200, "files"},
      {"POST", "/anything", 405, "Method Not Allowed\n"},
      {"GET", "/api/presets/%zz", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    auto got = testing::Serve(h, c.method, c.target);
    EXPECT_EQ(got.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.Body, c.body) << c.method << " " << c.target;
  }
  auto head = testing::Serve(h, "PUT", "/api/images/x");
  // PUT matches "DELETE /api/images/{id}" and "GET /" by path only; their methods plus HEAD arrive
  // sorted and joined.
  EXPECT_EQ(head.Header.Get("Allow"), "DELETE, GET, HEAD");  // "GET /" matches too
  EXPECT_EQ(testing::Serve(h, "POST", "/api/status").Header.Get("Allow"), "GET, HEAD");
}

TEST(RouterTest, NoCatchAllAnswers404) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{id}", named("a")));
  Handler h = [&r](Request& req, ResponseWriter& w) { r.Serve(req, w); };
  // With no prefix route, "/b" matches no pattern under any method.
  auto got = testing::Serve(h, "GET", "/b");
  EXPECT_EQ(got.Status, 404);
  EXPECT_EQ(got.Body, "404 page not found\n");
  EXPECT_EQ(got.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, RejectsBadAndDuplicatePatterns) {
  Router r;
  EXPECT_TRUE(r.Handle("GET /a/{id}", named("a")));
  // Same method and same shape: a different wildcard name does not make it a new route.
  EXPECT_FALSE(r.Handle("GET /a/{other}", named("b")));
  // A different method makes the same path a new route.
  EXPECT_TRUE(r.Handle("POST /a/{id}", named("c")));
  // Refused in turn: no leading "/", an empty segment, and a brace inside a literal.
  EXPECT_FALSE(r.Handle("GET a", named("d")));
  EXPECT_FALSE(r.Handle("GET /a//b", named("e")));
  EXPECT_FALSE(r.Handle("GET /a{x}", named("f")));
}

TEST(RouterTest, RouteBodyLimit) {
  Router r;
  auto echo = [](Request& req, ResponseWriter& w) {
    auto all = req.ReadAll();
    if (!all) {
      TextError(w, 413, all.error().Message());
      return;
    }
    (void)w.Write(*all);
  };
  // Writes only what the limit lets through: "abcdef" yields "abcd", while "ab" stays whole.
  auto prefix = [](Request& req, ResponseWriter& w) { (void)w.Write(*req.ReadUpToLimit()); };
  // With a limit of 4, "abcd" is read whole while "abcde" makes ReadAll fail, which echo answers
  // with 413.
  ASSERT_TRUE(r.Handle("POST /all", echo, 4));
  ASSERT_TRUE(r.Handle("POST /prefix", prefix, 4));
  Handler h = [&r](Request& req, ResponseWriter& w) { r.Serve(req, w); };
  EXPECT_EQ(testing::Serve(h, "POST", "/all", "abcd").Body, "abcd");
  auto big = testing::Serve(h, "POST", "/all", "abcde");
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(big.Body, "http: request body too large\n");
  EXPECT_EQ(testing::Serve(h, "POST", "/prefix", "abcdef").Body, "abcd");
  EXPECT_EQ(testing::Serve(h, "POST", "/prefix", "ab").Body, "ab");
}

TEST(StaticFilesTest, ServesByName) {
  static constexpr File kFiles[] = {{"index.html", "<p>hi</p>"}, {"app.js", "go()"}};
  Handler h = StaticFiles(kFiles);
  // "/" serves index.html; names outside the table, such as "/api/x", answer 404.
  auto index = testing::Serve(h, "GET", "/");
  EXPECT_EQ(index.Body, "<p>hi</p>");
  EXPECT_EQ(index.Header.Get("Content-Type"), "text/html; charset=utf-8");
  auto js = testing::Serve(h, "GET", "/app.js");
  EXPECT_EQ(js.Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(testing::Serve(h, "GET", "/api/x").Status, 404);
  EXPECT_EQ(testing::Serve(h, "GET", "/nope.css").Status, 404);
  // The type follows the extension; a name without one gets application/octet-stream.
  EXPECT_EQ(ContentType("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentType("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace httpd
