/*
 * Tests Guard and LocalAuthorities. The table cases run in-process through httpd::testing::Serve,
 * each with a "{}" body. A socket test floods a real server with endless bodies. It checks that
 * each refusal is answered and the connection is closed early, and that a normal initialize
 * request still succeeds afterwards.
 */
#include "mcpserver/httpguard.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "httpd/flood_testing.h"
#include "httpd/listen.h"
#include "httpd/server.h"
#include "httpd/testing.h"
#include "mcpserver/http.h"

namespace mcpserver {
namespace {

// The guarded handler, reached only when every check passes; its answer is "ok" with status 200.
httpd::Handler ok() {
  return [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Write("ok"); };
}

// The headers are an ordered list added one by one, so a case can repeat Host or Origin. Refusal
// bodies end in "\n".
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
    // The path is the same for every case, since the guard never looks at it.
    auto r = httpd::testing::Serve(h, c.method, "/any/path", "{}", hd);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
  }
}

TEST(GuardTest, LocalAuthorities) {
  EXPECT_EQ(LocalAuthorities("127.0.0.1", 8770), (std::vector<std::string>{"127.0.0.1:8770", "localhost:8770"}));
  // An IPv6 host is bracketed before the port, and no entry is dropped because "::1" differs from
  // both fixed names.
  EXPECT_EQ(LocalAuthorities("::1", 80), (std::vector<std::string>{"[::1]:80", "localhost:80", "127.0.0.1:80"}));
  EXPECT_EQ(LocalAuthorities("LocalHost", 1), (std::vector<std::string>{"localhost:1", "127.0.0.1:1"}));
}

TEST(GuardTest, LoopbackWithToken) {
  auto h = Guard({.Token = "T", .LocalAuthorities = LocalAuthorities("127.0.0.1", 8770)}, ok());
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8770"}, json{"Content-Type", "application/json"},
      auth{"Authorization", "Bearer T"};
  // The expected statuses follow the check order. "GET is checked too" sends a good Host and no
  // token, so it fails at 401. "no host" fails at 403 before the token is looked at. "plain text"
  // carries the token, so it reaches the 415 check.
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
  // With an empty token, no Authorization header is needed. The Host must be "[::1]:9", which
  // LocalAuthorities builds from "::1" and 9.
  auto h = Guard({.Token = "", .LocalAuthorities = LocalAuthorities("::1", 9)}, ok());
  run(h, {
             {"any authorization", "POST", {{"Host", "[::1]:9"}, {"Content-Type", "application/json"}}, 200, "ok"},
             {"foreign host", "POST", {{"Host", "[::2]:9"}, {"Content-Type", "application/json"}}, 403,
              "forbidden host\n"},
         });
}

TEST(GuardTest, RemoteAddressesCheckOnlyTheToken) {
  // With no local authorities, any Host passes and no Content-Type is needed; only the token is
  // compared.
  auto h = Guard({.Token = "s3cret", .LocalAuthorities = {}}, ok());
  run(h, {
             {"machine name", "POST", {{"Host", "box.lan:8770"}, {"Authorization", "Bearer s3cret"}}, 200, "ok"},
             {"wrong token", "POST", {{"Host", "box.lan:8770"}, {"Authorization", "Bearer s3creT"}}, 401,
              "unauthorized\n"},
         });
}

// Over a socket: a refused request ends its connection at once, whatever
// body it still sends (chunk extensions and trailers are bounded, and a
// body the guard turns away is not read first); others are still served.
TEST(GuardTest, RefusalsCloseBeforeAnEndlessBodyIsRead) {
  // Port 0 lets the system pick a free port. The port is read before Guard is built, because the
  // authorities must carry it.
  auto l = httpd::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = l->Port();
  Server protocol(Identity{.Name = "zarn", .Title = "t", .Version = "1.1.0", .Instructions = ""});
  auto transport = std::make_shared<HTTPTransport>(protocol);
  httpd::Server http(Guard({.Token = "T", .LocalAuthorities = LocalAuthorities("127.0.0.1", port)},
                           HTTPHandler(transport)));
  // The serving thread owns the listener. Serve is expected to return true once Shutdown is called
  // at the end.
  std::thread serving([&, l = std::move(*l)]() mutable { EXPECT_TRUE(http.Serve(std::move(l))); });

  const std::string post = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n",
                                       port);
  const std::string auth = "Authorization: Bearer T\r\n", chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // A 3-byte chunk, then the final chunk with a trailer field of 70000 bytes, over 64 KiB. The
  // case's filler is empty, so this is sent once rather than repeated.
  const std::string bigField = "3\r\n{}\n\r\n0\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n";
  const std::string tooLarge = "431 Request Header Fields Too Large";
  // 16 << 20 is 16 MiB, the byte count a flooding case asks Flood to send.
  constexpr uint64_t kFlood = 16 << 20;
  struct flood {
    std::string name, head, filler;
    int status;
    std::string body;
  } cases[] = {
      {"no token, endless extension", post + chunked + "1;e=", "a", 401, "unauthorized\n"},
      {"no token, endless trailer", post + chunked + "0\r\n", "X-A: b\r\n", 401, "unauthorized\n"},
      {"no token, endless body", post + "Content-Length: 1000000000\r\n\r\n", "a", 401, "unauthorized\n"},
      {"foreign host, endless extension",
       "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n" + auth + chunked + "1;e=",
       "a", 403, "forbidden host\n"},
      {"endless extension", post + auth + chunked + "1;e=", "a", 431, tooLarge},
      {"endless trailer", post + auth + chunked + "0\r\n", "X-A: b\r\n", 431, tooLarge},
      {"trailer field over 64 KiB", post + auth + chunked + bigField, "", 431, tooLarge},
  };
  for (const auto& c : cases) {
    // A case with no filler sends only its head. The others repeat the filler until 16 MiB have
    // been sent or the server stops reading.
    const uint64_t total = c.filler.empty() ? c.head.size() : kFlood;
    auto f = httpd::testing::Flood(port, c.head, c.filler, total);
    EXPECT_TRUE(f.Answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << f.Answer;
    EXPECT_NE(f.Answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(f.Answer.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << f.Answer;
    EXPECT_TRUE(f.Closed) << c.name;
    // The server must answer and close with bytes still unsent, and before a quarter of the flood
    // (4 MiB) has gone out.
    if (total == kFlood) {
      EXPECT_TRUE(f.Unsent) << c.name << ": answered after " << f.Sent << " bytes";
      EXPECT_LT(f.Sent, kFlood / 4) << c.name;
    }
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
    // A fresh, well-formed initialize with "Connection: close" must still get 200. This shows the
    // flood tied up no more than its own connection.
    const std::string call =
        post + auth + fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", init.size()) + init;
    auto next = httpd::testing::Flood(port, call, "", call.size());
    EXPECT_TRUE(next.Answer.starts_with("HTTP/1.1 200 ")) << "after " << c.name << ": " << next.Answer;
  }
  // Zero grace ends the server at once; the sessions the transport still holds are closed after
  // the thread is joined.
  http.Shutdown(std::chrono::milliseconds(0));
  serving.join();
  transport->CloseAll();
}

}  // namespace
}  // namespace mcpserver
