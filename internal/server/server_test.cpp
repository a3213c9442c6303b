/*
 * Tests the UI server's listening, Host and Origin guard, route table, status record, error
 * answers and identifiers. Most tests go through Fixture, which binds a free port and hands
 * requests to the handler in memory. The flood test instead runs a live server and writes raw
 * bytes to its socket, to check that refused or oversized requests are answered and closed early.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "httpd/flood_testing.h"
#include "httpd/testing.h"
#include "server/testhttp.h"
#include "server/web.h"
#include "settings/json.h"
#include "settings/settings.h"

namespace server {
namespace {

// A fixed dependency status whose values StatusTest expects back in the record.
deps::Status someStatus() {
  deps::Status st;
  st.Version = "8.16.1";
  st.Available = {{"jpeg", true}, {"png", true}};
  st.Problems = {{"avif", "no encoder"}};
  st.Lossless = {{"webp", "not exact"}};
  return st;
}

// A listening server and its handler (nothing accepts: requests go to the
// handler in memory).
struct Fixture {
  std::shared_ptr<Server> srv = New(someStatus());
  Bound bound;
  httpd::Handler h;
  std::string port;

  Fixture() {
    // Port 0 asks for a free port; ListenTest checks that one was chosen.
    auto b = srv->Listen(0);
    EXPECT_TRUE(b) << b.error().Message();
    bound = std::move(*b);
    h = srv->Handler();
    port = std::to_string(bound.Listener.Port());
  }
  httpd::testing::Recorded get(std::string_view method, std::string_view target,
                               std::string host = "", std::string origin = "") {
    httpd::Headers hd;
    // Defaults to the server's own Host, so only the guard tests need to pass one.
    hd.Add("Host", host.empty() ? "localhost:" + port : host);
    if (!origin.empty()) hd.Add("Origin", origin);
    return httpd::testing::Serve(h, method, target, "", hd);
  }
};

TEST(ListenTest, FillsAddrAndURL) {
  Fixture f;
  EXPECT_EQ(f.srv->Addr(), "127.0.0.1:" + f.port);
  // The page address uses localhost, while Addr gives the numeric loopback address.
  EXPECT_EQ(f.bound.URL, "http://localhost:" + f.port + "/");
  EXPECT_NE(f.port, "0");
}

TEST(GuardTest, HostAndOrigin) {
  Fixture f;
  const std::string p = f.port;
  struct Case {
    std::string host, origin;
    int status;
    std::string_view body;
  } cases[] = {
      {"localhost:" + p, "", 200, ""},
      {"127.0.0.1:" + p, "", 200, ""},
      {"localhost:" + p, "http://127.0.0.1:" + p, 200, ""},
      {"127.0.0.1:" + p, "http://localhost:" + p, 200, ""},
      {"localhost:1", "", 403, "forbidden host\n"},
      {"localhost", "", 403, "forbidden host\n"},
      {"evil.example:" + p, "", 403, "forbidden host\n"},
      {"LOCALHOST:" + p, "", 403, "forbidden host\n"},
      {"localhost:" + p, "https://localhost:" + p, 403, "forbidden origin\n"},
      {"localhost:" + p, "null", 403, "forbidden origin\n"},
      {"localhost:" + p, "http://localhost:1", 403, "forbidden origin\n"},
      {"localhost:" + p, "http://http://localhost:" + p, 403, "forbidden origin\n"},
      {"localhost:" + p, "http://", 403, "forbidden origin\n"},
  };
  for (const auto& c : cases) {
    auto got = f.get("GET", "/api/status", c.host, c.origin);
    EXPECT_EQ(got.Status, c.status) << c.host << " " << c.origin;
    // nosniff is expected on every answer, refused ones included.
    EXPECT_EQ(got.Header.Get("X-Content-Type-Options"), "nosniff");
    if (c.status == 403) {
      EXPECT_EQ(got.Body, c.body);
      EXPECT_FALSE(got.Header.Has("Cache-Control")) << "the guard's answers carry nosniff only";
      EXPECT_EQ(got.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(got.Header.Get("Cache-Control"), "no-store");
    }
  }
}

TEST(GuardTest, RepeatedHostOrOriginLines) {
  Fixture f;
  const std::string own = "localhost:" + f.port, ownOrigin = "http://127.0.0.1:" + f.port;
  // A second Host or Origin line is refused even when it repeats the server's own value, and an
  // empty first Origin line does not excuse a foreign second one.
  struct Case {
    std::vector<std::string> hosts, origins;
    int status;
    std::string_view body;
  } cases[] = {
      {{own}, {ownOrigin}, 200, ""},
      {{own, "evil.example"}, {}, 403, "forbidden host\n"},
      {{own, own}, {}, 403, "forbidden host\n"},
      {{own}, {ownOrigin, "http://evil.example"}, 403, "forbidden origin\n"},
      {{own}, {ownOrigin, ownOrigin}, 403, "forbidden origin\n"},
      {{own}, {"", "http://evil.example"}, 403, "forbidden origin\n"},
  };
  for (const auto& c : cases) {
    httpd::Headers hd;
    for (const auto& h : c.hosts) hd.Add("Host", h);
    for (const auto& o : c.origins) hd.Add("Origin", o);
    // Headers are built by hand because Fixture's get adds at most one of each.
    auto got = httpd::testing::Serve(f.h, "GET", "/api/status", "", hd);
    EXPECT_EQ(got.Status, c.status) << c.hosts.size() << " hosts, " << c.origins.size() << " origins";
    if (c.status == 403) {
      EXPECT_EQ(got.Body, c.body);
    }
  }
}

// A refused request ends its connection at once, whatever body it still
// sends: chunk extensions and trailers are bounded, and a body the guard
// turns away is not read first. Other clients are still served.
TEST(GuardTest, RefusalsCloseBeforeAnEndlessBodyIsRead) {
  // A live server is used because these cases depend on reading from a real socket.
  test::Running run;
  const std::string own = "Host: localhost:" + std::to_string(run.Port()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string upload = "POST /api/images?name=a.png HTTP/1.1\r\n", status = "GET /api/status HTTP/1.1\r\n";
  // A chunked body with one three-byte chunk, whose trailer carries a 70,000-byte field.
  const std::string bigField = "3\r\nabc\r\n0\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n";
  const std::string tooLarge = "431 Request Header Fields Too Large";
  // 16 MiB of filler: a refusal must come well before this much is sent.
  constexpr uint64_t kFlood = 16 << 20;
  struct Case {
    std::string name, head, filler;
    int status;
    std::string body;  // "" for the status record
  } cases[] = {
      {"foreign host, endless extension", upload + "Host: evil.example\r\n" + chunked + "1;e=", "a", 403,
       "forbidden host\n"},
      {"foreign host, endless trailer", upload + "Host: evil.example\r\n" + chunked + "0\r\n", "X-A: b\r\n", 403,
       "forbidden host\n"},
      {"foreign host, endless body", upload + "Host: evil.example\r\nContent-Length: 1000000000\r\n\r\n", "a",
       403, "forbidden host\n"},
      {"foreign origin, endless extension", upload + own + "Origin: http://evil.example\r\n" + chunked + "1;e=",
       "a", 403, "forbidden origin\n"},
      {"upload, endless extension", upload + own + chunked + "1;e=", "a", 431, tooLarge},
      {"upload, trailer field over 64 KiB", upload + own + chunked + bigField, "", 431, tooLarge},
      {"status, trailer field over 64 KiB", status + own + chunked + bigField, "", 431, tooLarge},
      // A route that reads no body answers in full once the rest it drops
      // has had its bytes.
      {"status, endless extension", status + own + chunked + "1;e=", "a", 200, ""},
  };
  for (const auto& c : cases) {
    // An empty filler means the head alone is the whole request.
    const uint64_t total = c.filler.empty() ? c.head.size() : kFlood;
    auto f = httpd::testing::Flood(run.Port(), c.head, c.filler, total);
    // The blank line ends the answer's head; the body follows it.
    size_t end = f.Answer.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << c.name << ": no answer after " << f.Sent << " bytes";
      continue;
    }
    // Every answer here, even the 200, must announce Connection: close.
    EXPECT_TRUE(f.Answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << f.Answer;
    EXPECT_NE(f.Answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    const std::string body = f.Answer.substr(end + 4);
    if (c.body.empty()) {
      // The status record is checked only for being a JSON object.
      EXPECT_TRUE(nlohmann::json::parse(body, nullptr, false).is_object()) << c.name << ": " << body;
    } else {
      EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_TRUE(f.Closed) << c.name;
    // For floods, the server must close before the sender finishes, after less than a quarter of
    // the 16 MiB was sent.
    if (total == kFlood) {
      EXPECT_TRUE(f.Unsent) << c.name << ": answered after " << f.Sent << " bytes";
      EXPECT_LT(f.Sent, kFlood / 4) << c.name;
    }
    // Each refusal must leave the server still serving other clients.
    EXPECT_EQ(run.Do("GET", "/api/status").Status, 200) << "after " << c.name;
  }
}

TEST(RoutesTest, FilesStatusAndMethods) {
  Fixture f;
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/app.css", 200, "text/css; charset=utf-8"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/api/status", 200, "application/json"},
      {"HEAD", "/api/status", 200, "application/json"},
      {"GET", "/api/unknown", 404, "text/plain; charset=utf-8"},
      {"GET", "/nothing.html", 404, "text/plain; charset=utf-8"},
      {"POST", "/api/status", 405, "text/plain; charset=utf-8"},
  };
  // Every answer, 404 and 405 included, passes the guard and so carries no-store and nosniff; HEAD
  // gets the JSON type with an empty body.
  for (const auto& c : cases) {
    auto got = f.get(c.method, c.target);
    EXPECT_EQ(got.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.Header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(got.Header.Get("Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(got.Header.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
  auto index = f.get("GET", "/");
  // The embedded web files must exist, and the index page must be HTML.
  ASSERT_FALSE(WebFiles().empty());
  EXPECT_NE(index.Body.find("<html"), std::string::npos);
  EXPECT_EQ(f.get("HEAD", "/api/status").Body, "");
}

TEST(StatusTest, Record) {
  Fixture f;
  auto got = f.get("GET", "/api/status");
  // writeJSON ends its text with a line feed.
  ASSERT_TRUE(got.Body.ends_with("}\n"));
  auto j = nlohmann::ordered_json::parse(got.Body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The key order follows the insertion order in handleStatus.
  EXPECT_EQ(keys, (std::vector<std::string>{"vips", "available", "problems", "lossless", "presetDir",
                                             "base"}));
  EXPECT_EQ(j["vips"], "8.16.1");
  EXPECT_EQ(j["available"], nlohmann::ordered_json({{"jpeg", true}, {"png", true}}));
  EXPECT_EQ(j["problems"]["avif"], "no encoder");
  EXPECT_EQ(j["lossless"]["webp"], "not exact");
  auto dir = settings::PresetDir();
  EXPECT_EQ(j["presetDir"], dir ? *dir : "");
  EXPECT_EQ(j["base"], settings::ToJSON(settings::Base()));
}

TEST(ErrorRecordTest, VerifyFailedAlwaysPresent) {
  auto plain = httpd::testing::Serve(
      [](httpd::Request&, httpd::ResponseWriter& w) { writeErr(w, 422, base::Error("bad")); }, "GET", "/");
  EXPECT_EQ(plain.Status, 422);
  EXPECT_EQ(plain.Header.Get("Content-Type"), "application/json");
  // verifyFailed is present, and false, for a plain error.
  EXPECT_EQ(plain.Body, "{\"error\":\"bad\",\"verifyFailed\":false}\n");

  base::Error verify("LOSSLESS VERIFICATION FAILED: pixels differ", base::ErrorKind::kVerify);
  auto wrapped = httpd::testing::Serve(
      [&](httpd::Request&, httpd::ResponseWriter& w) {
        // The wrapped error still counts as a verification failure, so verifyFailed is true; its
        // message gains the "photo.png: " prefix.
        writeErr(w, 422, base::Error::Wrap("photo.png", verify));
      },
      "GET", "/");
  EXPECT_EQ(wrapped.Body,
            "{\"error\":\"photo.png: LOSSLESS VERIFICATION FAILED: pixels differ\",\"verifyFailed\":true}\n");

  auto text = httpd::testing::Serve(
      [](httpd::Request&, httpd::ResponseWriter& w) { writeText(w, 404, "expired"); }, "GET", "/");
  // writeText's answer ends with a line feed.
  EXPECT_EQ(text.Body, "expired\n");
  EXPECT_EQ(text.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(NewIDTest, SixteenLowerHexDigits) {
  auto a = newID(), b = newID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // The identifier has sixteen characters, each a lower-case hexadecimal digit, and two calls give
  // different identifiers.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace server
