// The browser UI's Compress loop over HTTP: the server runs in this process
// on a free loopback port, a 3264 x 1836 camera-like JPEG is uploaded and
// compressed at fit 1920 x 1080, for JPEG, WebP, AVIF and JPEG XL at the
// qualities 70, 72, 74, 76 and 78.
//
// Each quality makes two results. The first is fetched as the page does:
// process, after.png, before.png, score, then the download. The second
// (one quality step higher) asks for its score before anything else, so
// that the score is timed on its own. Each column is the median over the
// five qualities, in milliseconds, including the HTTP round trip. "plain"
// is a plain encode of the same prepared image at the same settings in the
// same process (median of the same five qualities), "ratio" is process over
// plain, and "loop" is process + after + score.
//
// Each figure is printed twice: the wall time, and the CPU time of the whole
// process (all threads of server and client) during the request, which a
// busy machine inflates far less.
//
// A last table splits the after image and the score into their stages, run
// in this process on the plain encodes: decoding the output, writing the
// display PNG, and scoring against a kept reference of the prepared image.
//
// ZARN_BENCH_FORMATS limits the formats ("jpeg,avif"); ZARN_BENCH_ROUNDS
// repeats the whole run (for a profiler), printing the table each time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/memory.h"
#include "bench/loopback.h"
#include "bench/photo.h"
#include "bench/served_ui.h"
#include "pipeline/detail.h"
#include "settings/json.h"
#include "settings/settings.h"

namespace {

using bench::Clock;
using bench::CpuMs;
using bench::Ms;

// Wall and CPU milliseconds of one step.
struct Took {
  double Wall = 0, CPU = 0;
};

struct Answer {
  int Status = 0;
  std::string Body;
  Took Ms;
};

// One request on a connection of its own, timed from the connect to the
// last byte of the answer.
Answer request(uint16_t port, std::string_view method, std::string_view target, std::string_view body = "") {
  Answer a;
  const auto start = Clock::now();
  const double cpu0 = CpuMs();
  const int fd = bench::SendRequest(port, method, target, body);
  if (fd < 0) return a;
  bench::Reply r = bench::ReadReply(fd);
  a.Ms = {Ms(Clock::now() - start), CpuMs() - cpu0};
  a.Status = r.Status;
  a.Body = std::move(r.Body);
  return a;
}

Answer expectOK(const Answer& a, std::string_view what) {
  if (a.Status != 200) {
    std::fprintf(stderr, "%.*s: status %d: %s\n", static_cast<int>(what.size()), what.data(), a.Status,
                 a.Body.substr(0, 300).c_str());
    std::exit(1);
  }
  return a;
}

struct Format {
  const char* Name;
  int64_t Effort;  // 0: none
};
constexpr Format kFormats[] = {{"jpeg", 0}, {"webp", 4}, {"avif", 4}, {"jxl", 7}};
constexpr int64_t kQualities[] = {70, 72, 74, 76, 78};

settings::Settings settingsFor(const Format& f, int64_t q) {
  settings::Settings s = settings::Base();
  s.Format = f.Name;
  s.Mode = "lossy";
  s.Metadata = "icc";  // the page's default
  s.Resize = {"fit", 1920, 1080, false};
  *s.QualityField(f.Name) = q;
  if (f.Effort > 0) *settings::FindFormat(f.Name)->EffortOf(s) = f.Effort;
  return s;
}

Took median(const std::vector<Took>& v) {
  std::vector<double> wall, cpu;
  for (const Took& t : v) {
    wall.push_back(t.Wall);
    cpu.push_back(t.CPU);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return v.empty() ? Took{} : Took{wall[v.size() / 2], cpu[v.size() / 2]};
}

struct Row {
  std::vector<Took> Process, After, Before, Score, ScoreAlone, Download, Plain;
  // The stages of the after image and the score, in this process.
  std::vector<Took> Decode, PNG, Probe;
};

std::vector<std::string>& cpuLines() {
  static std::vector<std::string> lines;
  return lines;
}
std::vector<std::string>& stageLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Runs f and adds its wall and CPU time to into.
template <typename F>
auto timed(std::vector<Took>& into, F&& f) {
  const auto t0 = Clock::now();
  const double cpu0 = CpuMs();
  auto r = f();
  into.push_back({Ms(Clock::now() - t0), CpuMs() - cpu0});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::string processBody(const std::string& id, const settings::Settings& s) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["settings"] = settings::ToJSON(s);
  body["adjust"] = nlohmann::json::object();
  return body.dump();
}

std::string process(uint16_t port, const std::string& id, const settings::Settings& s, Row* row) {
  Answer a = expectOK(request(port, "POST", "/api/process", processBody(id, s)), "process");
  if (row != nullptr) row->Process.push_back(a.Ms);
  return nlohmann::json::parse(a.Body)["resultId"];
}

void runFormat(uint16_t port, const std::string& id, const std::vector<uint8_t>& photo, const Format& f) {
  Row row;
  // The prepared image the server encodes, made the same way here.
  auto prepared = pipeline::Prepare({}, photo, settingsFor(f, kQualities[0]));
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", prepared.error().Message().c_str());
    std::exit(1);
  }
  auto kept = pipeline::ScoreReference::Make(prepared->Img);
  if (!kept || !kept->Score(prepared->Img)) std::exit(1);
  // The server's prepared image and its before image exist from here on.
  const std::string warm = process(port, id, settingsFor(f, kQualities[0]), nullptr);
  expectOK(request(port, "GET", "/api/results/" + warm + "/before.png"), "before");

  for (int64_t q : kQualities) {
    const settings::Settings s = settingsFor(f, q);
    const std::string rid = process(port, id, s, &row);
    const std::string base = "/api/results/" + rid;
    row.After.push_back(expectOK(request(port, "GET", base + "/after.png"), "after").Ms);
    row.Before.push_back(expectOK(request(port, "GET", base + "/before.png"), "before").Ms);
    row.Score.push_back(expectOK(request(port, "GET", base + "/score"), "score").Ms);
    row.Download.push_back(expectOK(request(port, "GET", base + "/download"), "download").Ms);

    const std::string alone = process(port, id, settingsFor(f, q + 1), nullptr);
    row.ScoreAlone.push_back(expectOK(request(port, "GET", "/api/results/" + alone + "/score"), "score").Ms);

    auto bytes = timed(row.Plain, [&] { return pipeline::detail::encode(prepared->Img, f.Name, s); });
    auto decoded = timed(row.Decode, [&] { return pipeline::DecodeOutput(bytes); });
    timed(row.PNG, [&] { return pipeline::DisplayPNG(decoded); });
    timed(row.Probe, [&] { return kept->Score(decoded); });
  }
  prepared->Close();
  const Took process = median(row.Process), plain = median(row.Plain), after = median(row.After),
             before = median(row.Before), score = median(row.Score), alone = median(row.ScoreAlone),
             download = median(row.Download);
  std::printf("%-5s %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %6.2f %8.0f\n", f.Name, process.Wall, after.Wall,
              before.Wall, score.Wall, alone.Wall, download.Wall, plain.Wall, process.Wall / plain.Wall,
              process.Wall + after.Wall + score.Wall);
  std::fflush(stdout);
  const Took decode = median(row.Decode), png = median(row.PNG), probe = median(row.Probe);
  stageLines().push_back(fmt::format("{:<5} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f}", f.Name, decode.Wall,
                                     png.Wall, probe.Wall, decode.CPU, png.CPU, probe.CPU));
  cpuLines().push_back(fmt::format("{:<5} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:6.2f} {:8.0f}",
                                   f.Name, process.CPU, after.CPU, before.CPU, score.CPU, alone.CPU,
                                   download.CPU, plain.CPU, process.CPU / plain.CPU,
                                   process.CPU + after.CPU + score.CPU));
}

}  // namespace

int main() {
  base::ShareHeaps();  // as the program does
  if (!pipeline::Init()) return 1;
  std::vector<std::string> only;
  if (const char* env = std::getenv("ZARN_BENCH_FORMATS"); env != nullptr) {
    for (std::string_view rest = env; !rest.empty();) {
      const size_t comma = rest.find(',');
      only.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  const char* roundsEnv = std::getenv("ZARN_BENCH_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 1;

  const std::unique_ptr<bench::ServedUI> ui = bench::ServedUI::Start();
  if (ui == nullptr) return 1;
  const uint16_t port = ui->Port();

  const std::vector<uint8_t> photo = bench::PhotoJPEG(3264, 1836, 7);
  const Answer up = expectOK(request(port, "POST", "/api/images?name=photo.jpg",
                                     std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())),
                             "upload");
  const std::string id = nlohmann::json::parse(up.Body)["id"];

  const auto header = [] {
    std::printf("%-5s %8s %8s %8s %8s %8s %8s %8s %6s %8s\n", "", "process", "after", "before", "score",
                "score1", "download", "plain", "ratio", "loop");
  };
  for (int round = 0; round < rounds; ++round) {
    std::printf("3264 x 1836 JPEG at fit 1920 x 1080; medians of qualities 70-78, wall ms over HTTP\n");
    header();
    std::fflush(stdout);
    cpuLines().clear();
    stageLines().clear();
    for (const Format& f : kFormats) {
      if (!only.empty() && std::find(only.begin(), only.end(), f.Name) == only.end()) continue;
      runFormat(port, id, photo, f);
    }
    std::printf("the same, CPU ms of the whole process\n");
    header();
    for (const std::string& line : cpuLines()) std::printf("%s\n", line.c_str());
    std::printf("where the after image and the score go, in this process (wall ms, then CPU ms)\n");
    std::printf("%-5s %8s %8s %8s %8s %8s %8s\n", "", "decode", "png", "probe", "decode", "png", "probe");
    for (const std::string& line : stageLines()) std::printf("%s\n", line.c_str());
  }
  std::printf("score1: the score asked for first, before any other rendering of its result\n");
  std::printf("probe: the score against a kept reference of the prepared image\n");
  std::printf("peak RSS: %.0f MiB\n", bench::PeakRSSMiB());

  return 0;
}
