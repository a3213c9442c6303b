// End-to-end tests of "zarn ui": the ready line, the guard and the status
// over real HTTP, and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "httpd/dial_testing.h"
#include "run_testing.h"

namespace entry::testing {
namespace {

// A parsed reply: the status code, the head up to and including the last header line's CRLF, and
// the body after the blank line.
struct Answer {
  int status = 0;
  std::string head, body;
  // Looks for the whole line followed by CRLF, so the value must match to its end.
  bool has(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

// Sends request text on a fresh connection to 127.0.0.1:port; reads the
// answer to the close.
Answer sendText(int port, std::string_view req) {
  Answer ans;
  const int fd = httpd::testing::DialLoopback(static_cast<uint16_t>(port));
  // A failed dial leaves status 0, which any status check below reports as a mismatch.
  if (fd < 0) return ans;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before the end
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[4096];
  // Reads until the server closes, an error occurs, or 20 seconds pass with no data.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t split = raw.find("\r\n\r\n");
  // Without a blank line or a full status line the answer stays empty with status 0.
  if (split == std::string::npos || raw.size() < 12) return ans;
  // The head keeps the last header's CRLF so has() can match that line too.
  ans.head = raw.substr(0, split + 2);
  ans.body = raw.substr(split + 4);
  // Characters 9 to 11 hold the code, as in "HTTP/1.1 200 OK".
  ans.status = std::stoi(raw.substr(9, 3));
  return ans;
}

// One request with these Host and Origin lines ("" leaves Origin out).
Answer request(int port, std::string_view method, std::string_view path, std::string_view host,
               std::string_view origin = "") {
  // Connection: close makes the server end the connection, which is how sendText knows the answer
  // is complete.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " +
                    std::string(host) + "\r\nConnection: close\r\n";
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  req += "\r\n";
  return sendText(port, req);
}

// The port of the first line that holds "http://localhost:<port>/", or -1.
int portOf(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("http://localhost:([0-9]+)/"))) return -1;
  return std::stoi(m[1]);
}

TEST(UITest, AppReadyLineGuardStatusAndStopAtEndOfInput) {
  // Port 0 lets the server pick a free port; with --app it prints a ready line and stops when its
  // input closes.
  Child child([]() -> int { ExecZarn({"ui", "--app", "--port", "0"}); }, Io::kPipesWithInput);
  // The ready line is the first line of output, read up to its newline.
  ASSERT_TRUE(child.ReadUntilText("\n")) << child.Out();
  const std::string ready = child.Out();
  ASSERT_TRUE(std::regex_match(ready, std::regex("ZARN_READY http://localhost:[0-9]+/\n"))) << ready;
  const int port = portOf(ready);
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);

  struct Case {
    std::string method, path, host, origin;
    int status;
    std::string_view bodyStart;
  } cases[] = {
      {"GET", "/api/status", "localhost:" + p, "", 200, "{\"vips\":"},
      {"GET", "/api/status", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200, "{\"vips\":"},
      {"GET", "/api/status", "localhost:" + p, "http://localhost:" + p, 200, "{\"vips\":"},
      {"GET", "/api/status", "localhost:1", "", 403, "forbidden host\n"},
      {"GET", "/api/status", "localhost", "", 403, "forbidden host\n"},
      {"GET", "/api/status", "localhost:" + p, "https://localhost:" + p, 403, "forbidden origin\n"},
      {"GET", "/api/status", "localhost:" + p, "null", 403, "forbidden origin\n"},
      {"GET", "/", "localhost:" + p, "", 200, "<!doctype html>"},
      {"GET", "/app.css", "localhost:" + p, "", 200, ""},
      {"GET", "/app.js", "localhost:" + p, "", 200, ""},
      {"GET", "/api/nope", "localhost:" + p, "", 404, ""},
      {"POST", "/api/status", "localhost:" + p, "", 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = request(port, c.method, c.path, c.host, c.origin);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.host << " " << c.origin;
    EXPECT_TRUE(a.body.starts_with(c.bodyStart)) << a.body;
    // nosniff is on every answer, while no-store is left off only the 403 refusals in these cases.
    EXPECT_TRUE(a.has("X-Content-Type-Options: nosniff")) << a.head;
    EXPECT_EQ(a.has("Cache-Control: no-store"), c.status != 403) << a.head;
  }
  // A fresh request whose content type and JSON keys are then checked.
  Answer status = request(port, "GET", "/api/status", "localhost:" + p);
  EXPECT_TRUE(status.has("Content-Type: application/json"));
  for (std::string_view key : {"\"available\":", "\"problems\":", "\"lossless\":", "\"presetDir\":",
                               "\"base\":{\"version\":1,"}) {
    EXPECT_NE(status.body.find(key), std::string::npos) << key;
  }

  // Under --app, closing standard input stops the server; the exit adds a blank line and
  // "Stopped.".
  child.CloseInput();
  Exit r = child.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ready + "\nStopped.\n");
}

// Fields Beast cannot hold and repeated Host or Origin lines: each such
// request is answered and ends its own connection; the server goes on.
TEST(UITest, OversizedAndRepeatedHeaderFields) {
  Child child([]() -> int { ExecZarn({"ui", "--app", "--port", "0"}); }, Io::kPipesWithInput);
  ASSERT_TRUE(child.ReadUntilText("\n")) << child.Out();
  const std::string ready = child.Out();
  const int port = portOf(ready);
  ASSERT_GT(port, 0);
  // The own Host line alone makes a request pass, so each case differs only by the fields it adds.
  const std::string own = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string ownOrigin = "Origin: http://localhost:" + std::to_string(port) + "\r\n";
  const std::string head = "GET /api/status HTTP/1.1\r\nConnection: close\r\n";
  // A 16384-byte value passes; a 65535-byte value, a 70000-byte name or cookie and 1 MiB get 431;
  // a second Host line gives 400 even if it repeats the same host; a foreign second Origin gives
  // 403.
  struct Case {
    std::string name, fields;
    int status;
    std::string_view body;
  } cases[] = {
      {"16 KiB value", own + "X-Big: " + std::string(16384, 'v') + "\r\n", 200, "{\"vips\":"},
      {"64 KiB value", own + "X-Big: " + std::string(65535, 'v') + "\r\n", 431, ""},
      {"70000-byte name", own + std::string(70000, 'n') + ": 1\r\n", 431, ""},
      {"70 KB cookie", own + "Cookie: a=" + std::string(70000, 'c') + "\r\n", 431, ""},
      {"over 1 MiB", own + "X-Big: " + std::string(1 << 20, 'v') + "\r\n", 431, ""},
      {"a foreign host too", own + "Host: evil.com\r\n", 400, ""},
      {"own host twice", own + own, 400, ""},
      {"a foreign origin too", own + ownOrigin + "Origin: http://evil.com\r\n", 403, "forbidden origin\n"},
  };
  for (const auto& c : cases) {
    Answer a = sendText(port, head + c.fields + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.name << ": " << a.body;
    // A normal request after each case shows the server still serves new connections.
    EXPECT_EQ(request(port, "GET", "/api/status", "localhost:" + std::to_string(port)).status, 200)
        << "after " << c.name;
  }

  child.CloseInput();
  Exit r = child.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ready + "\nStopped.\n");
}

TEST(UITest, SignalStopsAndEndOfInputDoesNotWithoutApp) {
  // Standard input is /dev/null: without --app its end changes nothing.
  Child child([]() -> int { ExecZarn({"ui", "--no-open", "--port", "0"}); });
  ASSERT_TRUE(child.ReadUntilText("Press Ctrl+C to stop.\n")) << child.Out();
  const std::string banner = child.Out();
  const int port = portOf(banner);
  ASSERT_GT(port, 0);
  EXPECT_EQ(banner, "Tuning UI running at http://localhost:" + std::to_string(port) +
                        "/ (only reachable from this machine; images stay local)\n"
                        "Press Ctrl+C to stop.\n");
  EXPECT_EQ(request(port, "GET", "/api/status", "localhost:" + std::to_string(port)).status, 200);
  // SIGTERM stops the server like the end of input under --app: exit 0 and "Stopped.".
  child.Signal(SIGTERM);
  Exit r = child.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, banner + "\nStopped.\n");
}

TEST(UITest, BusyPortFailsWithTheBindError) {
  // Holds a listening socket on a loopback port the kernel picks, so zarn's bind to that port must
  // fail.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port picked for port 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  Exit r = RunZarn({"ui", "--app", "--port", port});
  // Closed only after zarn has exited, so the port stays busy for the whole run.
  close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Only the end of standard error is checked; it names the address and the system's bind error.
  EXPECT_TRUE(r.err.ends_with("Error: listen tcp 127.0.0.1:" + port + ": bind: address already in use\n"))
      << r.err;
}

TEST(UITest, FlagErrorsAndPositionalArguments) {
  Exit help = RunZarn({"ui", "-h"});
  // -h is treated like a flag error: usage on standard error, exit 2, nothing on standard output.
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of ui:\n"
            "  -app\n"
            "    \trun under a desktop app: print \"ZARN_READY <url>\", don't open a browser, exit "
            "when stdin closes\n"
            "  -no-open\n"
            "    \tdon't open the browser\n"
            "  -port int\n"
            "    \tport on 127.0.0.1 (0 = pick a free port)\n");
  // A non-numeric port fails flag parsing, also with exit 2.
  EXPECT_EQ(RunZarn({"ui", "--port", "x"}).code, 2);

  // 70000 parses as an int but fails at listen, with exit 1.
  Exit bad = RunZarn({"ui", "--app", "--port", "70000"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.ends_with("Error: listen tcp: address 70000: invalid port\n")) << bad.err;

  // Flags stop at the first other argument: the port stays 0 (standard
  // input is /dev/null, so the app stops at once).
  Exit stray = RunZarn({"ui", "--app", "stray", "--port", "1"});
  EXPECT_EQ(stray.code, 0) << stray.err;
  const int port = portOf(stray.out);
  // Port 1 was never parsed, so the printed port is one picked by the system, above 1.
  EXPECT_GT(port, 1);
  EXPECT_TRUE(stray.out.ends_with("/\n\nStopped.\n")) << stray.out;
}

}  // namespace
}  // namespace entry::testing
