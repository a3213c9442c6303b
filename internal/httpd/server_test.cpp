/*
 * Drives the HTTP server end to end over loopback sockets. Each test starts a Server on its own
 * thread through Running, sends raw bytes through Client or the flood helper, and checks the exact
 * answer text and whether the server closed. Most tests route through testRoutes, whose handlers
 * echo path values, bodies and body errors, so that limits show in the answer. After a refusal,
 * the tests open a fresh connection to prove that the bad request ended only its own connection.
 * The stop tests coordinate handler threads with Flag and waitForStop, and Running's destructor
 * always calls Shutdown before joining, so a failing test still ends.
 */
#include "httpd/dial_testing.h"
#include "httpd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/flood_testing.h"
#include "httpd/router.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;

// A connected client socket.
class Client {
 public:
  // fd_ is declared before connected_, so connected_ sees the dialed descriptor. A negative
  // descriptor means the dial failed, which the graceful-stop test uses to show that the listener
  // is closed.
  explicit Client(uint16_t port) : fd_(testing::DialLoopback(port)), connected_(fd_ >= 0) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL makes a send to a peer that already closed fail with an error instead of raising
  // SIGPIPE, which would end the whole test process. A short or failed send fails the test and
  // returns from Send only.
  void Send(std::string_view s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Resetting fd_ to -1 lets an explicit Close and the destructor both run without closing a
  // descriptor twice.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Stops sending but keeps reading.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (or 20 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The "[no close]" marker separates a server that stopped answering without closing from one
      // that closed. Tests check for it at the end of the text to prove the connection really
      // ended.
      if (poll(&p, 1, 20000) <= 0) return out + "[no close]";
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero from recv is the server's orderly close; an error also ends the read, so both cases
      // return just what arrived.
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  // Reads until the text holds needle (or 20 s pass).
  std::string ReadUntil(std::string_view needle) {
    char buf[4096];
    // Bytes read past the needle stay in pending_, so a pipelined answer that arrived in the same
    // recv is searched first by the next ReadUntil.
    while (pending_.find(needle) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, size_t(n));
    }
    size_t at = pending_.find(needle);
    // On a time-out or close without the needle, everything gathered is returned and pending_
    // emptied, so the caller's check fails on the text it actually got.
    if (at == std::string::npos) return std::exchange(pending_, "");
    // Example: with pending_ holding "...\r\n\r\nab" and needle "\r\n\r\n", out ends at the blank
    // line and "ab" stays for the next call.
    std::string out = pending_.substr(0, at + needle.size());
    pending_.erase(0, at + needle.size());
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// A server on a free loopback port, serving on its own thread.
class Running {
 public:
  // Port 0 lets the kernel choose a free port; Port() then reports the one chosen, which every
  // Client dials.
  explicit Running(Handler h, Options o = {}) : server_(std::move(h), o) {
    auto l = Listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().Message();
    port_ = l->Port();
    // The listener moves into the thread, and Serve's result lands in served_. The thread ends
    // only once Shutdown makes Serve return.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { served_ = server_.Serve(std::move(l)); });
  }
  // Shutdown with zero grace makes Serve return and cuts any handler still running, so the join
  // cannot hang even when a test failed midway.
  ~Running() {
    server_.Shutdown(0ms);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  Server& Get() { return server_; }
  // Waits until Serve has returned (the listener is closed then).
  void JoinServe() { thread_.join(); thread_ = std::thread([] {}); }

 private:
  Server server_;
  uint16_t port_ = 0;
  base::Status served_;
  std::thread thread_;
};

// The number after a handler acts as that route's body limit in the tests: /upload answers 413 for
// 11 bytes but not for 10, and /json's ReadUpToLimit returns only the first 10 bytes.
Router testRoutes() {
  Router r;
  EXPECT_TRUE(r.Handle("GET /items/{id}", [](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(req.PathValue("id"));
  }));
  EXPECT_TRUE(r.Handle("POST /upload", [](Request& req, ResponseWriter& w) {
    auto body = req.ReadAll();
    // The body error's own message goes out with the 413, which gives "http: request body too
    // large\n" in the RawRequests case.
    if (!body) return TextError(w, 413, body.error().Message());
    (void)w.Write(fmt::format("got {}", body->size()));
  }, 10));
  EXPECT_TRUE(r.Handle("POST /json", [](Request& req, ResponseWriter& w) {
    (void)w.Write(*req.ReadUpToLimit());
  }, 10));
  EXPECT_TRUE(r.Handle("POST /echo", [](Request& req, ResponseWriter& w) {
    auto body = req.ReadAll();
    (void)w.Write(body ? "[" + *body + "]" : body.error().Message());
  }, 1 << 20));
  // Flush before the handler ends commits the header before the length is known, so the answer
  // goes out chunked. "a" is one chunk, "bc" another, then the closing zero chunk.
  EXPECT_TRUE(r.Handle("GET /stream", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("bc");
  }));
  return r;
}

// The body of a raw answer (after the blank line).
std::string bodyOf(const std::string& raw) {
  // Splits at the first blank line. For chunked answers the result still holds the chunk framing,
  // and a text with no blank line yields "".
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

TEST(ServerTest, RawRequests) {
  auto router = std::make_shared<Router>(testRoutes());
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  // Each case asks for Connection: close on a fresh connection, so ReadAll ends at the server's
  // close and raw is the whole answer. Cases without that field rely on their 400 closing the
  // connection.
  const std::string close = "Host: x\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string_view statusLine;
    std::string_view body;
    // Left empty, no extra header line is checked. The HEAD case uses it to show that
    // Content-Length 3 is kept while the body is empty.
    std::string_view header = "";  // a line the answer must hold
  } cases[] = {
      {"GET /items/a%2Fb HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK", "a/b", "Content-Length: 3"},
      {"HEAD /items/abc HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK", "", "Content-Length: 3"},
      {"POST /items/abc HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Method Not Allowed\n", "Allow: GET, HEAD"},
      {"GET /nothing HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /upload HTTP/1.1\r\n" + close + "Content-Length: 10\r\n\r\n0123456789", "HTTP/1.1 200 OK",
       "got 10"},
      {"POST /upload HTTP/1.1\r\n" + close + "Content-Length: 11\r\n\r\n0123456789A",
       "HTTP/1.1 413 Payload Too Large", "http: request body too large\n"},
      {"POST /json HTTP/1.1\r\n" + close + "Content-Length: 15\r\n\r\n{\"a\":1}   xxxxx", "HTTP/1.1 200 OK",
       "{\"a\":1}   "},
      {"POST /echo HTTP/1.1\r\n" + close + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "[abcde]"},
      {"POST /echo HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK", "[]"},
      {"GET /stream HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK", "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n",
       "Transfer-Encoding: chunked"},
      {"GET /items/%zz HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      // One Host line only: a second one, in any letter case, is refused.
      {"GET /items/a HTTP/1.1\r\n" + close + "Host: y\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /items/a HTTP/1.1\r\n" + close + "hOST: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /items/a HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client cl(srv.Port());
    cl.Send(c.request);
    std::string raw = cl.ReadAll();
    EXPECT_TRUE(raw.starts_with(c.statusLine)) << c.request << "\n--\n" << raw;
    EXPECT_EQ(bodyOf(raw), c.body) << c.request;
    if (!c.header.empty()) {
      EXPECT_NE(raw.find(c.header), std::string::npos) << raw;
    }
  }
}

// The cases straddle the per-field bound. A 16 KiB value passes, while a 65534-byte value is
// already refused, as are a long name, a long cookie and an oversized field followed by a body.
TEST(ServerTest, OversizedHeaderFieldsEndOnlyTheirConnection) {
  auto router = std::make_shared<Router>(testRoutes());
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  const std::string head = "GET /items/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
  struct Case {
    std::string name, request;
    std::string_view statusLine;
  } cases[] = {
      {"16 KiB value", head + "X-Big: " + std::string(16384, 'v') + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"64 KiB - 2 value", head + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n", tooLarge},
      {"64 KiB value", head + "X-Big: " + std::string(65535, 'v') + "\r\n\r\n", tooLarge},
      {"900 KiB value", head + "X-Big: " + std::string(900 << 10, 'v') + "\r\n\r\n", tooLarge},
      {"70000-byte name", head + std::string(70000, 'n') + ": 1\r\n\r\n", tooLarge},
      {"70 KB cookie", head + "Cookie: a=" + std::string(70000, 'c') + "\r\n\r\n", tooLarge},
      {"over 1 MiB", head + "X-Big: " + std::string(1 << 20, 'v') + "\r\n\r\n", tooLarge},
      {"with a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nX-Big: " +
                          std::string(70000, 'v') + "\r\n\r\nabc", tooLarge},
  };
  for (const auto& c : cases) {
    Client cl(srv.Port());
    cl.Send(c.request);
    std::string raw = cl.ReadAll();
    EXPECT_TRUE(raw.starts_with(c.statusLine)) << c.name << ": " << raw.substr(0, 80);
    // A 431 must come with a real close, not a connection left waiting.
    EXPECT_FALSE(raw.ends_with("[no close]")) << c.name;
    // The server is still up.
    Client next(srv.Port());
    next.Send("GET /items/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(next.ReadAll()), "ok") << "after " << c.name;
  }
}

// A 70000-byte trailer field is refused like a header field. A handler that sets a 70000-byte
// answer field gets a 500 instead of its own answer.
TEST(ServerTest, OversizedFieldsAfterTheHeaderEndOnlyTheirConnection) {
  auto router = std::make_shared<Router>(testRoutes());
  EXPECT_TRUE(router->Handle("GET /long-answer", [](Request&, ResponseWriter& w) {
    w.Header().Set("X-Long", std::string(70000, 'v'));
    (void)w.Write("never sent");
  }));
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  struct Case {
    std::string name, request;
    std::string_view statusLine;
  } cases[] = {
      // A chunked body's trailer fields are parsed like the header's.
      {"trailer", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
                      std::string(70000, 'v') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"answer field", "GET /long-answer HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Client cl(srv.Port());
    cl.Send(c.request);
    std::string raw = cl.ReadAll();
    EXPECT_TRUE(raw.starts_with(c.statusLine)) << c.name << ": " << raw.substr(0, 80);
    // The handler's body "never sent" must not reach the client in either case.
    EXPECT_EQ(raw.find("never sent"), std::string::npos) << c.name;
    EXPECT_FALSE(raw.ends_with("[no close]")) << c.name;
    Client next(srv.Port());
    next.Send("GET /items/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(next.ReadAll()), "ok") << "after " << c.name;
  }
}

// Chunk extensions, size lines and trailers count against the header limit,
// one line and all of them together: past it the answer is 431, before the
// server has read what the client would send, and the connection closes.
// A route that leaves the body unread answers in full once the drain of
// the rest has had its bytes, or 431 when the drain meets the fault first.
TEST(ServerTest, ChunkExtensionsAndTrailersAreBoundedLikeAHeader) {
  auto router = std::make_shared<Router>(testRoutes());
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string read = "POST /echo" + chunked, unread = "GET /items/a" + chunked;
  const std::string bigField = "3\r\nabc\r\n0\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n", ok = "HTTP/1.1 200 OK\r\n";
  // The flood is 16 MiB. The checks below demand the answer after less than a quarter of it, 4
  // MiB, so a server that read the whole flood before answering would fail.
  constexpr uint64_t kFlood = 16 << 20;
  struct Case {
    std::string name, head, filler;
    uint64_t total;
    std::string_view statusLine;
  } cases[] = {
      {"endless extension", read + "1;e=", "a", kFlood, tooLarge},
      {"endless extension, unread", unread + "1;e=", "a", kFlood, ok},
      {"endless extension of the last chunk", read + "0;e=", "a", kFlood, tooLarge},
      {"endless size line", read + "0", "0", kFlood, tooLarge},
      {"short extensions on many chunks", read, "1;e=" + std::string(200, 'a') + "\r\nX\r\n", kFlood, tooLarge},
      {"endless trailer", read + "3\r\nabc\r\n0\r\n", "X-A: b\r\n", kFlood, tooLarge},
      {"endless trailer, unread", unread + "3\r\nabc\r\n0\r\n", "X-A: b\r\n", kFlood, ok},
      {"trailer field over 64 KiB", read + bigField, "", read.size() + bigField.size(), tooLarge},
      {"trailer field over 64 KiB, unread", unread + bigField, "", unread.size() + bigField.size(), tooLarge},
  };
  // For the unread route, the endless floods answer 200. The drain stops at its 256 KiB wire
  // allowance, below the 1 MiB header bound, so it never meets the fault. The single 70000-byte
  // trailer field lies inside that allowance and exceeds the per-field bound, so the drain meets
  // it and answers 431.
  for (const auto& c : cases) {
    auto f = testing::Flood(srv.Port(), c.head, c.filler, c.total);
    EXPECT_TRUE(f.Answer.starts_with(c.statusLine)) << c.name << ": " << f.Answer.substr(0, 80);
    EXPECT_NE(f.Answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(f.Closed) << c.name;
    // Only the endless floods get these bounds; the oversized-trailer cases send exactly their own
    // bytes.
    if (c.total == kFlood) {
      EXPECT_TRUE(f.Unsent) << c.name << ": answered after " << f.Sent << " bytes";
      EXPECT_LT(f.Sent, kFlood / 4) << c.name;
    }
    Client next(srv.Port());
    next.Send("GET /items/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(next.ReadAll()), "ok") << "after " << c.name;
  }
}

// An unread body rest is dropped before the answer only up to 256 KiB read
// from the wire, chunk framing and extensions included; a longer one closes
// the connection after the answer.
TEST(ServerTest, TheDrainOfAnUnreadBodyCountsItsExtensions) {
  auto router = std::make_shared<Router>(testRoutes());
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  // 1 byte of data in 208 bytes on the wire: too little extension per chunk
  // to pass the header limit before the drain's end.
  const std::string chunk = "1;e=" + std::string(200, 'a') + "\r\nX\r\n";
  constexpr uint64_t kFlood = 16 << 20;
  // GET /items/a leaves the body unread, so the server drains it. Past 256 KiB of wire bytes it
  // stops draining, answers "a" with Connection: close and closes, long before the flood is sent.
  auto f = testing::Flood(srv.Port(), "GET /items/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                          chunk, kFlood);
  EXPECT_TRUE(f.Answer.starts_with("HTTP/1.1 200 OK\r\n")) << f.Answer.substr(0, 80);
  EXPECT_EQ(bodyOf(f.Answer), "a");
  EXPECT_NE(f.Answer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(f.Closed);
  EXPECT_TRUE(f.Unsent);
  // Counting body bytes alone, 256 KiB of them would be 52 MiB.
  EXPECT_LT(f.Sent, kFlood / 4);
}

// A refusal ends its connection: the answer says "Connection: close" and
// the server closes, whether the handler or the parser refused, and whether
// a body was still coming. Other answers keep the connection.
TEST(ServerTest, RefusalsCloseTheConnection) {
  auto router = std::make_shared<Router>(testRoutes());
  // The GET and POST routes both answer with whatever status the path carries, parsed by
  // std::stoi, so each code is tested as a handler's own refusal.
  EXPECT_TRUE(router->Handle("GET /status/{code}", [](Request& req, ResponseWriter& w) {
    TextError(w, std::stoi(std::string(req.PathValue("code"))), "status");
  }));
  EXPECT_TRUE(router->Handle("POST /status/{code}", [](Request& req, ResponseWriter& w) {
    TextError(w, std::stoi(std::string(req.PathValue("code"))), "status");
  }));
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  struct Case {
    std::string request;
    std::string_view statusLine;
    bool closes;
  } cases[] = {
      {"GET /status/400 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /status/401 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", true},
      {"GET /status/403 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Forbidden", true},
      {"GET /status/413 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 413 Payload Too Large", true},
      {"GET /status/431 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large", true},
      // With a body that is still coming.
      {"POST /status/403 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", "HTTP/1.1 403 Forbidden", true},
      {"POST /status/401 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "HTTP/1.1 401 Unauthorized", true},
      // Refused by the server itself.
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789A", "HTTP/1.1 413 Payload Too Large",
       true},
      {"GET /items/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET items HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /items/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request",
       true},
      // Accepted requests and other answers keep it.
      {"GET /status/200 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /status/404 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET /status/409 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 409 Conflict", false},
      {"POST /status/200 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    Client cl(srv.Port());
    cl.Send(c.request);
    // Reading only up to the blank line leaves the body on the socket, so the next read sees
    // either the close or the second answer.
    std::string answer = cl.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.request << "\n--\n" << answer;
    EXPECT_EQ(answer.find("\r\nConnection: close\r\n") != std::string::npos, c.closes) << c.request;
    if (c.closes) {
      // Closing cases read to the end and need a real close, not the time-out marker.
      std::string rest = cl.ReadAll();  // the body, then the end of the stream
      EXPECT_FALSE(rest.ends_with("[no close]")) << c.request;
    } else {
      // Open cases must serve a second request on the same connection. Its body "next" must end
      // the stream, which also shows the first answer was framed correctly.
      cl.Send("GET /items/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      std::string rest = cl.ReadAll();  // this body, then the next answer
      EXPECT_NE(rest.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.request << "\n--\n" << rest;
      EXPECT_TRUE(rest.ends_with("\r\n\r\nnext")) << c.request << "\n--\n" << rest;
    }
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  auto router = std::make_shared<Router>(testRoutes());
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); });
  Client cl(srv.Port());
  // An unread body rest is dropped; the connection serves the next request.
  cl.Send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n0123456789AB"
          "GET /items/one HTTP/1.1\r\nHost: x\r\n\r\n");
  // /json reads only its 10-byte limit, leaving "AB" unread. The server drops those 2 bytes, so
  // the GET after them parses as the next request.
  EXPECT_EQ(bodyOf(cl.ReadUntil("0123456789")), "0123456789");
  EXPECT_EQ(bodyOf(cl.ReadUntil("one")), "one");
  // Asking for close in the last request makes ReadAll end, and the answer must echo the close.
  cl.Send("GET /items/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = cl.ReadAll();
  EXPECT_EQ(bodyOf(last), "two");
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
}

TEST(ServerTest, SlowHeaderIsCutButSlowBodyAndIdleAreNot) {
  auto router = std::make_shared<Router>(testRoutes());
  Options o;
  // The sleeps below are twice this time-out, so a timer that wrongly ran over bodies or idle time
  // would fire.
  o.HeaderTimeout = 300ms;
  Running srv([router](Request& req, ResponseWriter& w) { router->Serve(req, w); }, o);

  Client slowHeader(srv.Port());
  slowHeader.Send("GET /items/x HTTP/1.1\r\nHost: x\r\n");  // never ends its header
  // An empty result means nothing was answered and the close came well within ReadAll's 20 s.
  EXPECT_EQ(slowHeader.ReadAll(), "");                      // closed without an answer

  Client slowBody(srv.Port());
  slowBody.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(600ms);  // twice the header time-out
  slowBody.Send("cd");
  EXPECT_EQ(bodyOf(slowBody.ReadUntil("[abcd]")), "[abcd]");
  std::this_thread::sleep_for(600ms);  // an idle keep-alive connection stays open
  slowBody.Send("GET /items/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(slowBody.ReadAll()), "y");
}

// A flag that one thread sets and another waits for.
class Flag {
 public:
  // Setting the flag under the mutex before notifying means a waiter cannot miss it between its
  // check and its sleep.
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 20s) {
    std::unique_lock lk(mu_);
    // The predicate makes a Set that came before Wait count. False after d means the other side
    // never came, so a test fails instead of hanging.
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Blocks a handler until its request's stop token fires.
void waitForStop(Request& req) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The C++20 stop_token overload of wait returns when the predicate holds or a stop is requested.
  // With a predicate that is always false, it returns only on the stop request, since nothing
  // notifies cv.
  cv.wait(lk, req.Stop(), [] { return false; });
}

TEST(ServerTest, ClientGoneFiresTheStopToken) {
  auto entered = std::make_shared<Flag>(), fired = std::make_shared<Flag>();
  Running srv([entered, fired](Request& req, ResponseWriter& w) {
    entered->Set();
    waitForStop(req);
    fired->Set();
    (void)w.Write("late");
  });
  Client cl(srv.Port());
  cl.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered->Wait());
  // Closing the client while the handler blocks must fire the stop token. The later write goes to
  // a departed client, and its result is ignored.
  cl.Close();
  EXPECT_TRUE(fired->Wait());
}

TEST(ServerTest, AnAbandonedAnswerSendsNothingAndCloses) {
  Running srv([](Request& req, ResponseWriter& w) {
    waitForStop(req);
    (void)w.Write("late");
    w.Abandon();
  });
  Client cl(srv.Port());
  cl.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler returns only on a stop, so this test shows that the client's half close fires the
  // token too. Abandon must then send nothing, not even "late", and close, so ReadAll gets ""
  // rather than the marker.
  cl.HalfClose();
  EXPECT_EQ(cl.ReadAll(), "");
}

TEST(ServerTest, GracefulStopWaitsForTheRequestInFlight) {
  auto entered = std::make_shared<Flag>(), release = std::make_shared<Flag>();
  Running srv([entered, release](Request&, ResponseWriter& w) {
    entered->Set();
    release->Wait();
    (void)w.Write("done");
  });
  Client idle(srv.Port());  // connected, never sends
  Client busy(srv.Port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered->Wait());

  bool finished = false;
  // Shutdown runs on its own thread because it waits for the busy handler, which returns only
  // after release is set below.
  std::thread stopper([&] { finished = srv.Get().Shutdown(20s); });
  EXPECT_EQ(idle.ReadAll(), "");  // idle connections are closed at once
  srv.JoinServe();
  // Once Serve has returned the listening socket is gone, so a new dial fails and Connected is
  // false.
  EXPECT_FALSE(Client(srv.Port()).Connected());  // the listener is closed
  release->Set();
  std::string raw = busy.ReadAll();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(bodyOf(raw), "done");
  // An answer finished during shutdown carries Connection: close.
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
}

TEST(ServerTest, StopDeadlineCutsRunningRequests) {
  auto entered = std::make_shared<Flag>(), fired = std::make_shared<Flag>();
  Running srv([entered, fired](Request& req, ResponseWriter&) {
    entered->Set();
    waitForStop(req);
    fired->Set();
  });
  Client cl(srv.Port());
  cl.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered->Wait());
  // The 50 ms grace runs out while the handler waits, so Shutdown returns false and fires the stop
  // token. The connection is shut down before any answer, so the client reads nothing.
  EXPECT_FALSE(srv.Get().Shutdown(50ms));
  EXPECT_TRUE(fired->Wait());
  EXPECT_EQ(cl.ReadAll(), "");
}

TEST(ServerTest, ShutdownBeforeServeReturnsAtOnce) {
  Server s([](Request&, ResponseWriter&) {});
  // With nothing in progress, Shutdown before Serve returns true, and the later Serve returns a
  // success status at once.
  EXPECT_TRUE(s.Shutdown(0ms));
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  EXPECT_TRUE(s.Serve(std::move(*l)));
}

// Holds every descriptor the process may still open, under a lowered
// limit, so that the next pipe or socket fails; gives them back at the end.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    // Capping the soft limit at 256 keeps the filling loop short. The hard limit is untouched, so
    // the destructor can restore the old soft limit.
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    // open fails once the limit is reached, so held_ then holds every descriptor that was free.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// A server made when no descriptor was left could not be stopped by
// Shutdown; Serve says so instead of accepting.
TEST(ServerTest, ServeFailsWhenTheServerCannotBeStopped) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks need free descriptors of their own";
#endif
  // The optional lets the Server be built inside the scope that holds no descriptors and then
  // outlive it, when descriptors are free again for Listen and the client.
  std::optional<Server> s;
  {
    NoFreeDescriptors none;
    s.emplace([](Request&, ResponseWriter& w) { EXPECT_TRUE(w.Write("ok")); });
  }
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = l->Port();
  base::Status served;
  std::thread serving([&, l = std::move(*l)]() mutable { served = s->Serve(std::move(l)); });
  s->Shutdown(0ms);
  Client nudge(port);  // a Serve that missed the Shutdown sees it on the next accept
  serving.join();
  // Serve must fail with the pipe error, prefixed with the listener's address, rather than accept.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(),
            fmt::format("serve tcp 127.0.0.1:{}: pipe: too many open files", port));
}

TEST(ListenTest, TakenPortAndBadPort) {
  auto first = Listen("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Addr(), fmt::format("127.0.0.1:{}", first->Port()));
  // Binding the port the first listener holds fails with the system's address-in-use error, while
  // Addr joins the host and the chosen port.
  auto second = Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first->Port()));
  // Listen takes a 64-bit port, so values outside 0 to 65535 reach its own check and are refused
  // with a message naming the value.
  for (int64_t bad : {-1, 65536, 70000}) {
    auto l = Listen("127.0.0.1", bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), fmt::format("listen tcp: address {}: invalid port", bad));
  }
}

}  // namespace
}  // namespace httpd
