// The target-quality search on a 3000 x 2000 photograph at fit 1920 x 1920,
// for WebP, AVIF, JPEG and JPEG XL.
//
// BM_Search runs one search and splits each probe (one evaluated quality)
// into its stages as the search measures them: encode, decode, conversion
// to the metric's form and score. The probes after the first are set
// against plain encodes of the same prepared image, both at the format's
// own quality and at the very qualities those probes visited, so that the
// cost of the quality itself is told apart from the search's own overhead.
// The second argument 1 scores every probe against a freshly made
// reference, as the search did before it kept one prepared reference.
//
// BM_Probe repeats one probe at the format's own quality against a warm
// reference (a steady loop for a profiler).
//
// After the runs a table sums it up, with the chosen quality, its score and
// a hash of its bytes, which must not move when only speed changes.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "bench/photo.h"
#include "metric/metric.h"
#include "pipeline/detail.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using pipeline::detail::StageTimes;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> jpeg = [] {
    if (!pipeline::Init()) std::abort();
    return bench::PhotoJPEG(3000, 2000, 7);
  }();
  return jpeg;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds of all the process's threads (a busy machine inflates them
// less than wall time).
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Minor page faults of the whole process so far.
int64_t pageFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

const char* const kFormats[] = {"webp", "avif", "jpeg", "jxl"};

settings::Settings searchSettings(const char* format) {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = "lossy";
  s.Metadata = "strip";
  s.Resize = {"fit", 1920, 1920, false};
  s.Target.Enabled = true;
  return s;
}

// Wall milliseconds and CPU seconds of one plain encode at quality q (the
// format's own quality when absent): the median of `runs`, as the probes
// are means and not their best.
struct Timed {
  double Ms = 0, CPU = 0;
};
base::Result<Timed> plainEncode(const vips::Image& img, const char* format,
                                const settings::Settings& s, std::optional<int64_t> q, int runs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    ZARN_TRY(auto bytes, pipeline::detail::encode(img, format, s, q));
    wall.push_back(ms(Clock::now() - t0));
    cpu.push_back(cpuSeconds() - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return Timed{wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

StageTimes minus(const StageTimes& a, const StageTimes& b) {
  return {a.Encode - b.Encode,       a.Decode - b.Decode,       a.Convert - b.Convert,
          a.Score - b.Score,         a.EncodeCPU - b.EncodeCPU, a.DecodeCPU - b.DecodeCPU,
          a.ConvertCPU - b.ConvertCPU, a.ScoreCPU - b.ScoreCPU};
}

// One line of the closing table: means over the probes after the first.
struct Row {
  std::string Format;
  int64_t Probes = 0;
  double Probe = 0, Encode = 0, Decode = 0, Convert = 0, Score = 0;  // ms
  double PlainDefault = 0, PlainSameQ = 0;                           // ms
  int64_t Quality = 0;
  double Found = 0;
  size_t Bytes = 0;
  uint64_t Hash = 0;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

void BM_Search(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const bool fresh = state.range(1) == 1;
  const settings::Settings s = searchSettings(format);
  auto prepared = pipeline::Prepare({}, input(), s);
  if (!prepared) {
    state.SkipWithError(prepared.error().Message().c_str());
    return;
  }
  auto plain = plainEncode(prepared->Img, format, s, std::nullopt, 3);
  if (!plain) {
    state.SkipWithError(plain.error().Message().c_str());
    return;
  }

  Row row{.Format = format};
  StageTimes times, later;
  std::vector<int64_t> qualities;
  double wall = 0, laterWall = 0, laterCPU = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto converted = pipeline::detail::toMetric(prepared->Img);
    if (!converted) {
      state.SkipWithError(converted.error().Message().c_str());
      return;
    }
    std::optional<pipeline::detail::Scorer> scorer;
    if (!fresh) scorer.emplace(*converted);
    qualities.clear();
    auto found = pipeline::detail::searchQualities({}, s.Target, [&](int64_t q) {
      if (fresh) scorer.emplace(*converted);
      const StageTimes before = times;
      const auto t0 = Clock::now();
      const double c0 = cpuSeconds();
      auto r = pipeline::detail::evaluateQuality({}, prepared->Img, format, s, *scorer, q, &times);
      if (!qualities.empty()) {
        laterWall += ms(Clock::now() - t0);
        laterCPU += cpuSeconds() - c0;
        const StageTimes d = minus(times, before);
        later.Encode += d.Encode;
        later.Decode += d.Decode;
        later.Convert += d.Convert;
        later.Score += d.Score;
        later.EncodeCPU += d.EncodeCPU;
      }
      qualities.push_back(q);
      return r;
    });
    wall += ms(Clock::now() - start);
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      return;
    }
    row.Quality = found->Quality;
    row.Found = found->Score;
    row.Bytes = found->Bytes.size();
    row.Hash = fnv1a(found->Bytes);
    found->Decoded.Close();
  }
  const auto iterations = static_cast<double>(state.iterations());
  const auto laterProbes = static_cast<int64_t>(qualities.size()) - 1;
  const double perLater = laterProbes > 0 ? 1.0 / (static_cast<double>(laterProbes) * iterations) : 0;

  // The same qualities once more, as plain encodes outside the search.
  double sameQ = 0, sameQCPU = 0;
  for (size_t i = 1; i < qualities.size(); ++i) {
    auto t = plainEncode(prepared->Img, format, s, qualities[i], 1);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    sameQ += t->Ms;
    sameQCPU += t->CPU;
  }
  const double sameQMean = laterProbes > 0 ? sameQ / static_cast<double>(laterProbes) : 0;
  const double sameQCPUMean = laterProbes > 0 ? sameQCPU / static_cast<double>(laterProbes) : 0;

  state.counters["encodes"] = static_cast<double>(qualities.size());
  state.counters["search_ms"] = wall / iterations;
  state.counters["plain_default_ms"] = plain->Ms;
  if (!fresh) {
    row.Probes = laterProbes;
    row.Probe = laterWall * perLater;
    row.Encode = ms(later.Encode) * perLater;
    row.Decode = ms(later.Decode) * perLater;
    row.Convert = ms(later.Convert) * perLater;
    row.Score = ms(later.Score) * perLater;
    row.PlainDefault = plain->Ms;
    row.PlainSameQ = sameQMean;
    rows().push_back(row);
  }
  // Means over the probes after the first.
  state.counters["probe_ms"] = laterWall * perLater;
  state.counters["encode_ms"] = ms(later.Encode) * perLater;
  state.counters["decode_ms"] = ms(later.Decode) * perLater;
  state.counters["convert_ms"] = ms(later.Convert) * perLater;
  state.counters["score_ms"] = ms(later.Score) * perLater;
  state.counters["plain_same_q_ms"] = sameQMean;
  state.counters["probe_vs_plain"] = laterProbes > 0 ? laterWall * perLater / plain->Ms : 0;
  state.counters["probe_vs_plain_same_q"] = sameQMean > 0 ? laterWall * perLater / sameQMean : 0;
  state.counters["encode_vs_plain_same_q"] = sameQMean > 0 ? ms(later.Encode) * perLater / sameQMean : 0;
  state.counters["probe_vs_plain_cpu"] = laterProbes > 0 ? laterCPU * perLater / plain->CPU : 0;
  state.counters["encode_vs_plain_same_q_cpu"] =
      sameQCPUMean > 0 ? later.EncodeCPU * perLater / sameQCPUMean : 0;
  state.counters["peak_MiB"] = bench::PeakRSSMiB();
  std::string visited;
  for (int64_t q : qualities) visited += (visited.empty() ? "" : " ") + std::to_string(q);
  state.SetLabel(fmt::format("{}, {}; qualities {}", format,
                             fresh ? "fresh reference per probe" : "one prepared reference", visited));
  prepared->Close();
}

BENCHMARK(BM_Search)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Probe(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const settings::Settings s = searchSettings(format);
  auto prepared = pipeline::Prepare({}, input(), s);
  if (!prepared) {
    state.SkipWithError(prepared.error().Message().c_str());
    return;
  }
  const int64_t q = *s.QualityField(format);
  const int64_t plainFaults = pageFaults();
  auto plain = plainEncode(prepared->Img, format, s, q, 5);
  state.counters["plain_page_faults"] = static_cast<double>(pageFaults() - plainFaults) / 5;
  auto converted = pipeline::detail::toMetric(prepared->Img);
  if (!plain || !converted) {
    state.SkipWithError("set-up failed");
    return;
  }
  pipeline::detail::Scorer scorer(std::move(*converted));
  // The first probe prepares the reference; it is not timed.
  if (!pipeline::detail::evaluateQuality({}, prepared->Img, format, s, scorer, q)) {
    state.SkipWithError("probe failed");
    return;
  }
  StageTimes times;
  const int64_t faults = pageFaults();
  for (auto _ : state) {
    auto r = pipeline::detail::evaluateQuality({}, prepared->Img, format, s, scorer, q, &times);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["page_faults"] = static_cast<double>(pageFaults() - faults) / n;
  state.counters["encode_ms"] = ms(times.Encode) / n;
  state.counters["decode_ms"] = ms(times.Decode) / n;
  state.counters["convert_ms"] = ms(times.Convert) / n;
  state.counters["score_ms"] = ms(times.Score) / n;
  state.counters["plain_ms"] = plain->Ms;
  state.SetLabel(fmt::format("{} at quality {}", format, q));
  prepared->Close();
}

BENCHMARK(BM_Probe)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void printTable() {
  if (rows().empty()) return;
  fmt::print(
      "\n| format | probes | probe ms | encode ms | decode ms | convert ms | score ms | plain ms "
      "(own q) | plain ms (same q) | probe / plain | probe / plain same q | chosen q | score | "
      "bytes | fnv1a |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows()) {
    fmt::print(
        "| {} | {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.2f} | "
        "{:.2f} | {} | {:.17g} | {} | {:016x} |\n",
        r.Format, r.Probes, r.Probe, r.Encode, r.Decode, r.Convert, r.Score, r.PlainDefault,
        r.PlainSameQ, r.Probe / r.PlainDefault, r.PlainSameQ > 0 ? r.Probe / r.PlainSameQ : 0,
        r.Quality, r.Found, r.Bytes, r.Hash);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
