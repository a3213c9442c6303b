// A soak of "zarn ui", run by hand: busy clients upload photographs, compress
// them with changing settings and fetch every rendering, then the page
// clears; prints the server's resident memory at the start, its peak, and
// after the clear. ZARN_SOAK_CLIENTS sets the clients (default 16),
// ZARN_SOAK_SECONDS how long they run (default 60), ZARN_SOAK_IMAGES and
// ZARN_SOAK_SIZE the photographs (default 6 of 4000x3000), ZARN_SOAK_BINARY
// the program (default: the one built beside this), ZARN_SOAK_HOLD seconds to
// keep it up afterwards for a look inside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/child_testing.h"
#include "bench/photo.h"
#include "httpd/dial_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns the variable's value read by atoi when it is set and not empty, and the fallback
// otherwise; text that is not a number yields 0, not the fallback.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A status of 0 with an empty body stands for a connection that failed or a reply without a header
// end.
struct answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, read to the close.
answer call(int port, std::string_view method, std::string_view target, std::string_view body = "",
            std::string_view type = "application/json") {
  // The default answer (status 0, empty body) is what both early returns give back.
  answer a;
  const int fd = httpd::testing::DialLoopback(static_cast<uint16_t>(port));
  if (fd < 0) return a;
  // Connection: close makes the server end the stream, which is how the read loop below knows the
  // reply is complete; no Content-Length or chunk parsing is done.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n", method, target, port);
  if (!body.empty()) req += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size());
  req += "\r\n";
  req.append(body);
  // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE here; on a send error the loop
  // stops and whatever reply arrived is still read.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The body starts after the first blank line; a reply of fewer than 12 bytes cannot hold a
  // status line.
  size_t split = in.find("\r\n\r\n");
  if (in.size() < 12 || split == std::string::npos) return a;
  // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
  a.status = std::atoi(in.substr(9, 3).c_str());
  a.body = in.substr(split + 4);
  return a;
}

// The first string value of key in a JSON text (enough for the answers here).
std::string jsonString(const std::string& text, std::string_view key) {
  std::smatch m;
  // Matches only "key":"value" with no space around the colon and no escaped quote in the value;
  // gives "" when nothing matches.
  std::regex re(fmt::format("\"{}\":\"([^\"]*)\"", key));
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// Reads a /proc/<pid>/status line such as "VmRSS:   204800 kB" and turns the kB after the field
// name into MiB (204800 / 1024 = 200.0); gives 0 when the file or field is missing.
double rssMiB(pid_t pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

// What one busy page does with one photograph after another.
// Answers by status code, and the first answer of each failing status.
struct tally {
  // Guards both maps, since every client thread calls add.
  std::mutex mu;
  std::map<int, int64_t> byStatus;
  std::map<int, std::string> firstFailure;
  void add(const answer& a, std::string_view what) {
    std::lock_guard lk(mu);
    // Failed connections are counted under status 0.
    ++byStatus[a.status];
    // Only the first body of each failing status is kept, cut to 200 characters.
    if (a.status != 200 && !firstFailure.contains(a.status)) {
      firstFailure[a.status] = fmt::format("{}: {}", what, a.body.substr(0, 200));
    }
  }
};

// The per-thread seed makes each client's choices repeat from run to run; pick(n) gives 0 to n-1
// by modulo.
void client(int port, const std::vector<std::string>& photos, Clock::time_point end, uint32_t seed, tally& seen) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto count = [&](const answer& a, std::string_view what = "") { seen.add(a, what); };
  const char* formats[] = {"webp", "jpeg", "avif", "jxl"};
  const int boxes[] = {0, 1920, 2560};
  // The deadline is checked only between steps, so a request begun just before end still runs to
  // its close.
  while (Clock::now() < end) {
    answer up = call(port, "POST", "/api/images?name=photo.jpg", photos[static_cast<size_t>(pick(static_cast<int>(photos.size())))],
                     "image/jpeg");
    count(up);
    const std::string id = jsonString(up.body, "id");
    // Without an id the upload failed and the client simply uploads another photograph.
    if (id.empty()) continue;
    count(call(port, "GET", "/api/images/" + id + "/thumb.jpg"));
    // Two to five rounds of processing per photograph, each stopping early at the deadline.
    for (int round = 0, rounds = 2 + pick(4); round < rounds && Clock::now() < end; ++round) {
      const int box = boxes[pick(3)];
      const std::string resize =
          box == 0 ? R"({"fit":"none"})" : fmt::format(R"({{"fit":"fit","width":{},"height":{}}})", box, box);
      const std::string format = formats[pick(4)];
      const std::string body = fmt::format(
          R"({{"id":"{}","settings":{{"format":"{}","mode":"lossy","metadata":"strip","resize":{},"{}":{{"quality":{}}}}},"adjust":{{"exposure":{}}}}})",
          id, format, resize, format, 40 + pick(50), pick(2) == 0 ? 0.0 : 0.1 * (pick(10) - 5));
      answer done = call(port, "POST", "/api/process", body);
      count(done, body);
      const std::string rid = jsonString(done.body, "resultId");
      // Renderings are fetched only for a process call that returned a result id.
      if (!rid.empty()) {
        for (std::string_view what : {"before.png", "after.png", "diff.png?gain=4", "score", "download"}) {
          count(call(port, "GET", fmt::format("/api/results/{}/{}", rid, what)), what);
        }
      }
      count(call(port, "GET", "/api/images/" + id + "/proxy.jpg"));
      count(call(port, "POST", "/api/edit",
                 fmt::format(R"({{"id":"{}","adjust":{{"exposure":{},"contrast":{}}}}})", id, 0.1 * (pick(10) - 5),
                             pick(40) - 20)));
    }
    // About half the images are deleted here; the rest stay for the clear at the end.
    if (pick(2) == 0) count(call(port, "DELETE", "/api/images/" + id));
  }
}

}  // namespace

int main() {
  const int clients = envInt("ZARN_SOAK_CLIENTS", 16);
  const int seconds = envInt("ZARN_SOAK_SECONDS", 60);
  const int images = envInt("ZARN_SOAK_IMAGES", 6);
  int w = 4000, h = 3000;
  if (const char* size = std::getenv("ZARN_SOAK_SIZE"); size != nullptr) {
    // The size must read as WxH with both sides at least 8, or the soak exits with 2.
    if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w < 8 || h < 8) return 2;
  }
  const char* binEnv = std::getenv("ZARN_SOAK_BINARY");
  const std::string binary = binEnv != nullptr && *binEnv != '\0' ? binEnv : ZARN_BINARY;

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines show as they come, also in a file
  if (!pipeline::Init()) return 1;
  std::printf("generating %d photographs of %d x %d...\n", images, w, h);
  std::vector<std::string> photos;
  for (int i = 0; i < images; ++i) {
    auto jpeg = bench::PhotoJPEG(w, h, static_cast<uint32_t>(i));
    photos.emplace_back(jpeg.begin(), jpeg.end());
  }

  // The child process replaces itself with the server, asking for port 0 and taking input on a
  // pipe; exit code 127 reports that exec failed.
  base::testing::Child server(
      [&]() -> int {
        char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("ui"), const_cast<char*>("--app"),
                        const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
        execv(binary.c_str(), argv);
        _exit(127);
      },
      base::testing::Io::kPipesWithInput);
  // The first output line is expected to carry the address the server listens on.
  if (!server.ReadUntilText("\n")) {
    std::fprintf(stderr, "%s did not start: %s\n", binary.c_str(), server.Out().c_str());
    return 1;
  }
  std::smatch m;
  const std::string ready = server.Out();
  // The port is read from the "localhost:<digits>/" part of that output.
  if (!std::regex_search(ready, m, std::regex("localhost:([0-9]+)/"))) return 1;
  const int port = std::stoi(m[1]);
  const pid_t pid = server.Pid();
  // One second passes before the starting memory is read.
  std::this_thread::sleep_for(1s);
  const double start = rssMiB(pid, "VmRSS:");
  std::printf("%s, %d clients for %d s\n", binary.c_str(), clients, seconds);
  std::printf("RSS at start:           %7.1f MiB\n", start);

  tally seen;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  // Clients are seeded 1 to clients, each with its own stream of choices.
  for (int i = 0; i < clients; ++i) {
    pool.emplace_back(client, port, std::cref(photos), end, static_cast<uint32_t>(i + 1), std::ref(seen));
  }
  for (auto& t : pool) t.join();
  const double busy = rssMiB(pid, "VmRSS:");
  // VmHWM is the highest resident size the process has reached.
  const double peak = rssMiB(pid, "VmHWM:");
  std::printf("answers by status:");
  for (const auto& [status, n] : seen.byStatus) std::printf(" %d: %lld", status, static_cast<long long>(n));
  std::printf(" (404: results other clients' work expired)\n");
  for (const auto& [status, first] : seen.firstFailure) std::printf("  first %d: %s\n", status, first.c_str());
  std::printf("RSS at the end of work: %7.1f MiB\n", busy);
  std::printf("RSS peak:               %7.1f MiB\n", peak);

  // DELETE on /api/images clears every image, as the page does.
  const answer cleared = call(port, "DELETE", "/api/images");
  if (cleared.status != 200) std::fprintf(stderr, "clear answered %d\n", cleared.status);
  std::this_thread::sleep_for(1s);
  std::printf("RSS 1 s after clear:    %7.1f MiB\n", rssMiB(pid, "VmRSS:"));
  // Together with the pause above, this reading comes ten seconds after the clear.
  std::this_thread::sleep_for(9s);
  const double after = rssMiB(pid, "VmRSS:");
  std::printf("RSS 10 s after clear:   %7.1f MiB (%+.1f MiB from the start)\n", after, after - start);

  if (const int hold = envInt("ZARN_SOAK_HOLD", 0); hold > 0) {
    std::printf("holding the server (pid %d) for %d s\n", static_cast<int>(pid), hold);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  // The server's standard input is closed before waiting, and a non-zero exit makes the soak fail.
  server.CloseInput();
  auto exit = server.Wait();
  return exit.code == 0 ? 0 : 1;
}
