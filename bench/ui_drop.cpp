// How soon the browser UI's renderings let go once their client has gone.
// The server runs in this process on a free loopback port; a camera-like
// JPEG of 8208 x 5472 pixels (45 MP) is uploaded and compressed at its own
// size. For the score, the difference image and the after image, each of a
// fresh result, a client asks, waits 0.7 s and closes its connection; the
// table gives the milliseconds from the close until the heavy-work slots
// are all free again ("slot") and until the rendering has let go of its
// result ("work"), and the CPU time the process spent meanwhile. A
// rendering that ends before the close shows "done" instead.
//
// ZARN_DROP_FORMATS names the output formats ("jpeg,jxl"; jpeg alone by
// default), ZARN_DROP_ROUTES the renderings ("score,diff,after", all by
// default), ZARN_DROP_ROUNDS the rounds per rendering (3), ZARN_DROP_AT the
// moments of the close in ms ("700"; "500,1500" runs each in turn).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/memory.h"
#include "bench/loopback.h"
#include "bench/photo.h"
#include "bench/served_ui.h"
#include "server/server_testing.h"

namespace {

using bench::Clock;
using bench::CpuMs;
using bench::Ms;

// One whole request; the status and the body.
std::pair<int, std::string> request(uint16_t port, std::string_view method, std::string_view target,
                                    std::string_view body = "") {
  const int fd = bench::SendRequest(port, method, target, body);
  if (fd < 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  bench::Reply r = bench::ReadReply(fd);
  return {r.Status, std::move(r.Body)};
}

std::string mustOK(std::pair<int, std::string> a, std::string_view what) {
  if (a.first != 200) {
    std::fprintf(stderr, "%.*s: status %d: %s\n", static_cast<int>(what.size()), what.data(), a.first,
                 a.second.substr(0, 300).c_str());
    std::exit(1);
  }
  return a.second;
}

struct Drop {
  bool Done = false;  // answered before the close
  double Slot = 0, Work = 0, CPU = 0;
};

// Asks for route of result rid, closes the connection after dropAt and
// times the release.
Drop dropOne(uint16_t port, server::test::ServerAccess srv, int64_t slots, const std::string& rid,
             std::string_view route, std::chrono::milliseconds dropAt) {
  const int fd = bench::SendRequest(port, "GET", "/api/results/" + rid + std::string(route), "");
  if (fd < 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  pollfd p{fd, POLLIN, 0};
  Drop d;
  if (poll(&p, 1, static_cast<int>(dropAt.count())) > 0) {
    d.Done = true;
    close(fd);
    return d;
  }
  const auto t0 = Clock::now();
  const double cpu0 = CpuMs();
  close(fd);
  std::shared_ptr<server::resultEntry> r = srv.result(rid);
  bool slotFree = false;
  for (;;) {
    if (!slotFree && srv.freeSlots() == slots) {
      d.Slot = Ms(Clock::now() - t0);
      slotFree = true;
    }
    if (slotFree) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The rendering holds the result's lock until it ends.
  (void)r->run([] { return base::Status{}; });
  d.Work = Ms(Clock::now() - t0);
  d.CPU = CpuMs() - cpu0;
  return d;
}

std::string processBody(const std::string& id, const std::string& format, int q) {
  nlohmann::ordered_json s;
  s["format"] = format;
  s["mode"] = "lossy";
  s["metadata"] = "icc";
  s[format == "jpeg" ? "jpeg" : format] = {{"quality", q}};
  if (format == "jxl") s["jxl"]["effort"] = 3;
  nlohmann::ordered_json body;
  body["id"] = id;
  body["settings"] = s;
  body["adjust"] = nlohmann::json::object();
  return body.dump();
}

std::vector<std::string> listEnv(const char* name, std::vector<std::string> fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == 0) return fallback;
  std::vector<std::string> out;
  for (std::string_view rest = env; !rest.empty();) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace

int main() {
  base::ShareHeaps();  // as the program does
  if (!pipeline::Init()) return 1;
  const std::vector<std::string> formats = listEnv("ZARN_DROP_FORMATS", {"jpeg"});
  const char* roundsEnv = std::getenv("ZARN_DROP_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 3;
  const std::vector<std::string> routes = listEnv("ZARN_DROP_ROUTES", {"score", "diff", "after"});
  const std::vector<std::string> moments = listEnv("ZARN_DROP_AT", {"700"});

  const std::unique_ptr<bench::ServedUI> ui = bench::ServedUI::Start();
  if (ui == nullptr) return 1;
  const uint16_t port = ui->Port();
  server::test::ServerAccess access(ui->Srv());
  const int64_t slots = access.freeSlots();

  const std::vector<uint8_t> photo = bench::PhotoJPEG(8208, 5472, 7);
  const std::string up = mustOK(request(port, "POST", "/api/images?name=photo.jpg",
                                        std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())),
                                "upload");
  const std::string id = nlohmann::json::parse(up)["id"];

  std::printf("8208 x 5472 (45 MP); ms from the close, %lld slots\n", static_cast<long long>(slots));
  std::printf("%-5s %-18s %6s %8s %8s %8s\n", "", "", "close", "slot", "work", "cpu");
  const std::pair<std::string, std::string_view> targets[] = {
      {"score", "/score"}, {"diff", "/diff.png?gain=10"}, {"after", "/after.png"}};
  int results = 0;  // each of another quality, so that nothing is shared
  for (const std::string& moment : moments) {
    const std::chrono::milliseconds dropAt(std::max(1, std::atoi(moment.c_str())));
    for (const std::string& format : formats) {
      for (const auto& [name, route] : targets) {
        if (std::find(routes.begin(), routes.end(), name) == routes.end()) continue;
        for (int round = 0; round < rounds; ++round) {
          const std::string rid = nlohmann::json::parse(mustOK(
              request(port, "POST", "/api/process", processBody(id, format, 60 + results++ % 35)), "process"))["resultId"];
          const Drop d = dropOne(port, access, slots, rid, route, dropAt);
          const int r = static_cast<int>(route.size());
          const auto at = static_cast<long long>(dropAt.count());
          if (d.Done) {
            std::printf("%-5s %-18.*s %6lld %8s\n", format.c_str(), r, route.data(), at, "done");
          } else {
            std::printf("%-5s %-18.*s %6lld %8.0f %8.0f %8.0f\n", format.c_str(), r, route.data(), at, d.Slot,
                        d.Work, d.CPU);
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
