// Speed and working memory of the SSIMULACRA2 score, the engine's hot path
// during the target-quality search.
//
// Working memory is the growth of the peak resident set during one score:
// the kernel's peak (VmHWM) is reset through /proc/self/clear_refs before
// the call and read after it, minus the resident set before it. It counts
// every page the score touches (planes, heap, thread stacks) and not the two
// input images, which exist before the call. The largest growth over the
// iterations is reported, and as kept_bytes_per_px the largest resident
// growth left after a call (memory not returned to the system).
//
// "1 thread" runs pin every thread of the process to one processor through
// its CPU affinity, which is what the metric reads as its usable
// processors; its three channel tasks then share that processor.
//
// BM_Probe scores through a prepared metric::Reference, as each probe of a
// target search after the first does; its bytes_per_px is what one probe
// adds and held_bytes_per_px what the prepared reference holds for the
// search. BM_Concurrent runs 8 lone scores at once, one per thread.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/resident_testing.h"
#include "metric/metric.h"

namespace {

// A photograph stand-in (shading, edges, texture, noise) and a degraded copy
// (quantised and noisier), as an encoder at a middling quality would give.
struct pair {
  metric::Image ref, dist;
};

pair makePair(int64_t w, int64_t h) {
  std::mt19937 rng(42);
  pair p;
  for (metric::Image* img : {&p.ref, &p.dist}) {
    img->W = w;
    img->H = h;
    img->Pix.resize(static_cast<size_t>(3 * w * h));
  }
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double fx = static_cast<double>(x), fy = static_cast<double>(y);
        double v = 0.45 + 0.25 * std::sin(fx * 0.011 + c) * std::cos(fy * 0.017 - c);
        v += 0.08 * std::sin((fx + 2 * fy) * 0.3 + c);
        if ((x / 40 + y / 40) % 7 == 0) v *= 0.5;
        v += 0.03 * (static_cast<double>(rng() % 1000) / 1000 - 0.5);
        v = std::clamp(v, 0.0, 1.0);
        const auto i = static_cast<size_t>(3 * (y * w + x) + c);
        p.ref.Pix[i] = static_cast<float>(v);
        const double d = std::round(v * 64) / 64 + 0.01 * (static_cast<double>(rng() % 1000) / 1000 - 0.5);
        p.dist.Pix[i] = static_cast<float>(std::clamp(d, 0.0, 1.0));
      }
    }
  }
  return p;
}

// Runs a benchmark body with the process pinned to one processor, or not.
class affinity {
 public:
  explicit affinity(bool single) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    if (!single) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &saved_)) {
        CPU_SET(i, &one);
        break;
      }
    }
    setAll(one);
  }
  ~affinity() { setAll(saved_); }
  affinity(const affinity&) = delete;
  affinity& operator=(const affinity&) = delete;

 private:
  // Every thread of the process, the shared workers included: a thread's
  // affinity is its own.
  static void setAll(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      sched_setaffinity(tid, sizeof(set), &set);
    }
  }

  cpu_set_t saved_;
};

// Times body() per iteration: wall and process CPU time per megapixel, and
// the largest growth of the peak and of the resident set, per pixel.
template <typename Body>
void measure(benchmark::State& state, int64_t pixels, const Body& body) {
  int64_t growth = -1;
  int64_t kept = -1;  // resident after the call, beyond before it
  double cpuMs = 0;
  double wallMs = 0;
  for (auto _ : state) {
    const int64_t before = base::testing::ResetPeak() ? base::testing::StatusBytes("VmRSS") : -1;
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) return;
    wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    cpuMs += static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
    if (before >= 0) {
      growth = std::max(growth, base::testing::StatusBytes("VmHWM") - before);
      kept = std::max(kept, base::testing::StatusBytes("VmRSS") - before);
    }
  }
  const double mp = static_cast<double>(pixels) / 1e6;
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_per_MP"] = wallMs / n / mp;
  state.counters["cpu_ms_per_MP"] = cpuMs / n / mp;
  state.counters["bytes_per_px"] = growth >= 0 ? static_cast<double>(growth) / static_cast<double>(pixels) : -1;
  state.counters["kept_bytes_per_px"] = kept >= 0 ? static_cast<double>(kept) / static_cast<double>(pixels) : -1;
}

void BM_SSIMULACRA2(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  const bool single = state.range(2) == 1;
  const pair p = makePair(w, h);
  const affinity pin(single);
  double score = 0;
  measure(state, w * h, [&] {
    const base::Result<double> s = metric::SSIMULACRA2(p.ref, p.dist);
    if (!s) state.SkipWithError(s.error().Message().c_str());
    // Kept for the label; the call itself cannot be optimised away.
    // (benchmark::DoNotOptimize on a double corrupts it with this GCC.)
    if (s) score = *s;
    return s.has_value();
  });
  state.SetLabel(fmt::format("{}, score {:.4f}", single ? "1 thread" : "all processors", score));
}

void BM_Probe(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  const bool single = state.range(2) == 1;
  const pair p = makePair(w, h);
  const affinity pin(single);
  const int64_t before = base::testing::StatusBytes("VmRSS");
  metric::Reference ref(p.ref);
  // The first score prepares the reference and maps the working memory.
  const base::Result<double> first = ref.Score(p.dist);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  const int64_t held = base::testing::StatusBytes("VmRSS") - before;
  double score = 0;
  measure(state, w * h, [&] {
    const base::Result<double> s = ref.Score(p.dist);
    if (!s) state.SkipWithError(s.error().Message().c_str());
    if (s) score = *s;
    return s.has_value();
  });
  state.counters["held_bytes_per_px"] = static_cast<double>(held) / static_cast<double>(w * h);
  state.SetLabel(fmt::format("{}, score {:.4f}", single ? "1 thread" : "all processors", score));
}

void BM_Concurrent(benchmark::State& state) {
  constexpr int kScores = 8;
  const int64_t w = state.range(0), h = state.range(1);
  const pair p = makePair(w, h);
  measure(state, kScores * w * h, [&] {
    std::vector<base::Result<double>> scores(kScores);
    std::vector<std::thread> threads;
    for (auto& s : scores) threads.emplace_back([&p, out = &s] { *out = metric::SSIMULACRA2(p.ref, p.dist); });
    for (std::thread& t : threads) t.join();
    for (const auto& s : scores) {
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        return false;
      }
    }
    return true;
  });
  state.SetLabel(fmt::format("{} scores at once, per MP of all of them", kScores));
}

// Each size on one processor and on all of them.
void sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{3000, 2000}, std::pair{1920, 1080}, std::pair{768, 512}}) {
    b->Args({w, h, 1})->Args({w, h, 0});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SSIMULACRA2)->Apply(sizes);
BENCHMARK(BM_Probe)->Apply(sizes);
BENCHMARK(BM_Concurrent)->Args({1920, 1080})->Args({768, 512})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
