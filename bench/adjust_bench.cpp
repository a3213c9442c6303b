// Adjustment rendering with every adjustment set: a 3000 x 2000 photo (8-bit
// and 16-bit RGB) and a 2560 x 2560 edit preview. Reports ms per megapixel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "adjust/adjust.h"

namespace {

// Fills an interleaved three-band image. Band 0 ramps across x, band 1 ramps down y and band 2
// ramps along the diagonal. Bands 0 and 1 get grain from a fixed-seed generator, so every run sees
// the same pixels.
template <typename T>
std::vector<T> picture(int64_t w, int64_t h, int maxv) {
  std::vector<T> pix(static_cast<size_t>(w * h * 3));
  uint32_t noise = 12345;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      T* p = pix.data() + (y * w + x) * 3;
      const int64_t grain = static_cast<int64_t>(noise >> 27);  // 0..31
      // The modulo wraps a ramp that grain pushes past maxv back to low values: at 8 bits, 250
      // plus grain 10 gives 260 % 256 = 4.
      p[0] = static_cast<T>((x * maxv / w + grain) % (maxv + 1));
      p[1] = static_cast<T>((y * maxv / h + grain) % (maxv + 1));
      p[2] = static_cast<T>(((x + y) * maxv / (w + h)) % (maxv + 1));
    }
  }
  return pix;
}

adjust::Params everything() {
  adjust::Params p{.Temperature = 25, .Tint = -10, .Exposure = 0.5, .Contrast = 30,
                   .Highlights = -40, .Shadows = 35, .Vibrance = 20, .Saturation = 15};
  p.Curves = adjust::Curves{.RGB = {{0, 0}, {64, 70}, {128, 140}, {255, 255}},
                            .R = {{0, 5}, {255, 250}},
                            .B = {{0, 10}, {128, 120}, {255, 245}}};
  return p;
}

void run(benchmark::State& state, int64_t w, int64_t h, bool sixteen) {
  adjust::Image in;
  in.W = w;
  in.H = h;
  in.Bands = 3;
  if (sixteen) {
    in.Pix16 = picture<uint16_t>(w, h, 65535);
  } else {
    in.Pix8 = picture<uint8_t>(w, h, 255);
  }
  const adjust::Params p = everything();
  double seconds = 0;
  for (auto _ : state) {
    // Only the Apply call is timed, so the error check and DoNotOptimize stay out of the figures.
    const auto start = std::chrono::steady_clock::now();
    auto out = adjust::Apply({}, in, p);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      // Returning here skips the counters set below.
      return;
    }
    // The sixteen flag decides which buffer Apply fills, so both are kept alive.
    benchmark::DoNotOptimize(out->Pix8.data());
    benchmark::DoNotOptimize(out->Pix16.data());
  }
  const double mp = static_cast<double>(w * h) / 1e6;
  const auto iters = static_cast<double>(state.iterations());
  state.counters["ms"] = seconds * 1e3 / iters;
  // At 3000 x 2000, which is 6 MP, 120 ms an iteration gives 20 ms per MP.
  state.counters["ms_per_MP"] = seconds * 1e3 / iters / mp;
}

void BM_Photo8(benchmark::State& s) { run(s, 3000, 2000, false); }
void BM_Photo16(benchmark::State& s) { run(s, 3000, 2000, true); }
void BM_Preview8(benchmark::State& s) { run(s, 2560, 2560, false); }

}  // namespace

// Wall-clock time decides the iteration count and the reported time.
BENCHMARK(BM_Photo8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Photo16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Preview8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
