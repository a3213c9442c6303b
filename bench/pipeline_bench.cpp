// Whole-file compression of a 3000 x 2000 photograph to WebP and AVIF at
// fit 1920 x 1920, at a fixed quality and with the target search, and the
// share of the search's time that goes to the metric.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/photo.h"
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

void compress(benchmark::State& state, const char* format, bool target) {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = "lossy";
  s.Metadata = "strip";
  s.Resize = {"fit", 1920, 1920, false};
  s.Target.Enabled = target;
  const auto& in = input();
  int64_t attempts = 0;
  double metricSeconds = 0, totalSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = pipeline::Process({}, in, s, {.KeepImages = true});
    totalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    attempts = r->Attempts;
    if (target) {
      // One score of the chosen output, as the search pays per encode.
      const auto m = Clock::now();
      benchmark::DoNotOptimize(pipeline::Score(*r->Prepared, *r->Decoded));
      metricSeconds += std::chrono::duration<double>(Clock::now() - m).count() *
                       static_cast<double>(attempts);
    }
    r->Prepared->Close();
    r->Decoded->Close();
  }
  state.counters["encodes"] = static_cast<double>(target ? attempts : 1);
  state.counters["metric_share"] = target ? metricSeconds / totalSeconds : 0;
  state.counters["peak_MiB"] = bench::PeakRSSMiB();
}

void BM_WebPFixed(benchmark::State& s) { compress(s, "webp", false); }
void BM_WebPTarget(benchmark::State& s) { compress(s, "webp", true); }
void BM_AVIFFixed(benchmark::State& s) { compress(s, "avif", false); }
void BM_AVIFTarget(benchmark::State& s) { compress(s, "avif", true); }

BENCHMARK(BM_WebPFixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WebPTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AVIFFixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AVIFTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
