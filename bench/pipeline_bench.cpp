// The target-quality search on a 3000 x 2000 photograph at fit 1920 x 1920,
// for WebP, AVIF, JPEG and JPEG XL: the search's wall time, its encodes
// and the summed time of its encodes, decodes and scores (measured inside
// the search's own evaluation of each quality), and the time of each probe
// after the first against one plain encode of the same prepared image.
//
// The second argument 1 scores every probe against a freshly made
// reference, as the search did before it kept one prepared reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "bench/photo.h"
#include "metric/metric.h"
#include "pipeline/detail.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> jpeg = [] {
    if (!pipeline::Init()) std::abort();
    return bench::PhotoJPEG(3000, 2000, 7);
  }();
  return jpeg;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of all the process's threads (a busy machine inflates them
// less than wall time).
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* const kFormats[] = {"webp", "avif", "jpeg", "jxl"};

void BM_Search(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const bool fresh = state.range(1) == 1;
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = "lossy";
  s.Metadata = "strip";
  s.Resize = {"fit", 1920, 1920, false};
  s.Target.Enabled = true;
  auto prepared = pipeline::Prepare({}, input(), s);
  if (!prepared) {
    state.SkipWithError(prepared.error().Message().c_str());
    return;
  }
  // One plain encode at the format's own quality, the best of three.
  Clock::duration plain = Clock::duration::max();
  double plainCPU = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    auto bytes = pipeline::detail::encode(prepared->Img, format, s);
    plain = std::min(plain, Clock::now() - t0);
    plainCPU = std::min(plainCPU, cpuSeconds() - c0);
    if (!bytes) {
      state.SkipWithError(bytes.error().Message().c_str());
      return;
    }
  }

  int64_t attempts = 0;
  pipeline::detail::StageTimes times;
  double wall = 0, later = 0, laterCPU = 0;
  int64_t laterProbes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto converted = pipeline::detail::toMetric(prepared->Img);
    if (!converted) {
      state.SkipWithError(converted.error().Message().c_str());
      return;
    }
    std::optional<metric::Reference> ref;
    if (!fresh) ref.emplace(*converted);
    int64_t probe = 0;
    auto found = pipeline::detail::searchQualities({}, s.Target, [&](int64_t q) {
      if (fresh) ref.emplace(*converted);
      const auto t0 = Clock::now();
      const double c0 = cpuSeconds();
      auto r = pipeline::detail::evaluateQuality(prepared->Img, format, s, *ref, q, &times);
      if (probe++ > 0) {
        later += seconds(Clock::now() - t0);
        laterCPU += cpuSeconds() - c0;
        ++laterProbes;
      }
      return r;
    });
    wall += seconds(Clock::now() - start);
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      return;
    }
    attempts = found->Attempts;
    found->Decoded.Close();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["encodes"] = static_cast<double>(attempts);
  state.counters["search_s"] = wall / n;
  state.counters["encode_s"] = seconds(times.Encode) / n;
  state.counters["decode_s"] = seconds(times.Decode) / n;
  state.counters["score_s"] = seconds(times.Score) / n;
  state.counters["plain_encode_s"] = seconds(plain);
  state.counters["probe_vs_encode"] = laterProbes > 0 ? later / static_cast<double>(laterProbes) / seconds(plain) : 0;
  state.counters["encode_cpu_s"] = times.EncodeCPU / n;
  state.counters["decode_cpu_s"] = times.DecodeCPU / n;
  state.counters["score_cpu_s"] = times.ScoreCPU / n;
  state.counters["plain_encode_cpu_s"] = plainCPU;
  state.counters["probe_vs_encode_cpu"] =
      laterProbes > 0 ? laterCPU / static_cast<double>(laterProbes) / plainCPU : 0;
  state.counters["peak_MiB"] = bench::PeakRSSMiB();
  state.SetLabel(std::string(format) + (fresh ? ", fresh reference per probe" : ", one prepared reference"));
  prepared->Close();
}

BENCHMARK(BM_Search)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
