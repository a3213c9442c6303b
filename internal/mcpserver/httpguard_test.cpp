#include "mcpserver/httpguard.h"

#include <gtest/gtest.h>

#include "httpd/testing.h"

namespace mcpserver {
namespace {

httpd::Handler ok() {
  return [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Write("ok"); };
}

struct Case {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> header;
  int status;
  const char* body;
};

void run(const httpd::Handler& h, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    httpd::Headers hd;
    for (const auto& [k, v] : c.header) hd.Add(k, v);
    auto r = httpd::testing::Serve(h, c.method, "/any/path", "{}", hd);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
  }
}

TEST(GuardTest, LocalAuthorities) {
  EXPECT_EQ(LocalAuthorities("127.0.0.1", 8770), (std::vector<std::string>{"127.0.0.1:8770", "localhost:8770"}));
  EXPECT_EQ(LocalAuthorities("::1", 80), (std::vector<std::string>{"[::1]:80", "localhost:80", "127.0.0.1:80"}));
  EXPECT_EQ(LocalAuthorities("LocalHost", 1), (std::vector<std::string>{"localhost:1", "127.0.0.1:1"}));
}

TEST(GuardTest, LoopbackWithToken) {
  auto h = Guard({.Token = "T", .LocalAuthorities = LocalAuthorities("127.0.0.1", 8770)}, ok());
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8770"}, json{"Content-Type", "application/json"},
      auth{"Authorization", "Bearer T"};
  run(h, {
             {"all good", "POST", {host, json, auth}, 200, "ok"},
             {"localhost and a charset", "POST",
              {{"Host", "LOCALHOST:8770"}, {"Content-Type", "application/json; charset=utf-8"}, auth}, 200, "ok"},
             {"own origin", "POST", {host, json, auth, {"Origin", "http://localhost:8770"}}, 200, "ok"},
             {"DELETE needs no body type", "DELETE", {host, auth}, 200, "ok"},
             {"no token", "POST", {host, json}, 401, "unauthorized\n"},
             {"scheme in lower case", "POST", {host, json, {"Authorization", "bearer T"}}, 401, "unauthorized\n"},
             {"two spaces", "POST", {host, json, {"Authorization", "Bearer  T"}}, 401, "unauthorized\n"},
             {"longer token", "POST", {host, json, {"Authorization", "Bearer TT"}}, 401, "unauthorized\n"},
             {"GET is checked too", "GET", {host}, 401, "unauthorized\n"},
             {"foreign host", "POST", {{"Host", "evil.example:8770"}, json, auth}, 403, "forbidden host\n"},
             {"other port", "POST", {{"Host", "127.0.0.1:8771"}, json, auth}, 403, "forbidden host\n"},
             {"no host", "POST", {json, auth}, 403, "forbidden host\n"},
             {"foreign origin", "POST", {host, json, auth, {"Origin", "http://evil.example"}}, 403,
              "forbidden origin\n"},
             {"https origin", "POST", {host, json, auth, {"Origin", "https://localhost:8770"}}, 403,
              "forbidden origin\n"},
             {"null origin", "POST", {host, json, auth, {"Origin", "null"}}, 403, "forbidden origin\n"},
             {"own origin, then a foreign one", "POST",
              {host, json, auth, {"Origin", "http://localhost:8770"}, {"Origin", "http://evil.example"}}, 403,
              "forbidden origin\n"},
             {"own origin twice", "POST",
              {host, json, auth, {"Origin", "http://localhost:8770"}, {"Origin", "http://localhost:8770"}}, 403,
              "forbidden origin\n"},
             {"empty origin, then a foreign one", "POST",
              {host, json, auth, {"Origin", ""}, {"Origin", "http://evil.example"}}, 403, "forbidden origin\n"},
             {"own host, then a foreign one", "POST", {host, {"Host", "evil.example:8770"}, json, auth}, 403,
              "forbidden host\n"},
             {"plain text", "POST", {host, {"Content-Type", "text/plain"}, auth}, 415,
              "unsupported media type: send application/json\n"},
             {"no type", "POST", {host, auth}, 415, "unsupported media type: send application/json\n"},
         });
}

TEST(GuardTest, LoopbackWithoutToken) {
  auto h = Guard({.Token = "", .LocalAuthorities = LocalAuthorities("::1", 9)}, ok());
  run(h, {
             {"any authorization", "POST", {{"Host", "[::1]:9"}, {"Content-Type", "application/json"}}, 200, "ok"},
             {"foreign host", "POST", {{"Host", "[::2]:9"}, {"Content-Type", "application/json"}}, 403,
              "forbidden host\n"},
         });
}

TEST(GuardTest, RemoteAddressesCheckOnlyTheToken) {
  auto h = Guard({.Token = "s3cret", .LocalAuthorities = {}}, ok());
  run(h, {
             {"machine name", "POST", {{"Host", "box.lan:8770"}, {"Authorization", "Bearer s3cret"}}, 200, "ok"},
             {"wrong token", "POST", {{"Host", "box.lan:8770"}, {"Authorization", "Bearer s3creT"}}, 401,
              "unauthorized\n"},
         });
}

}  // namespace
}  // namespace mcpserver
