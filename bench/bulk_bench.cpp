// A batch of camera-size photographs to WebP at fit 1920 x 1920 with the
// default workers: images per second, CPU use and peak memory against the
// memory budget. ZARN_BENCH_IMAGES sets the number of images (default 24),
// ZARN_BENCH_SIZE their size (default 3264x1836, a phone camera's 6 MP),
// ZARN_BENCH_KEEP a folder that keeps them for profiling the program on
// them, ZARN_BENCH_FIT=none keeps them at full size, ZARN_BENCH_SCORING=score or
// target scores every output (the score option, or a search for score 80),
// and ZARN_BENCH_MAX_MEMORY sets the budget in MiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/photo.h"
#include "bulk/bulk.h"
#include "settings/settings.h"
#include "base/memory.h"
#include "base/threads.h"

namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace

int main() {
  base::ShareHeaps();  // as the program does
  if (!pipeline::Init()) return 1;
  const char* env = std::getenv("ZARN_BENCH_IMAGES");
  const int count = env != nullptr ? std::atoi(env) : 24;
  int w = 3264, h = 1836;
  if (const char* size = std::getenv("ZARN_BENCH_SIZE"); size != nullptr) {
    if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w < 8 || h < 8) return 2;
  }
  const char* keep = std::getenv("ZARN_BENCH_KEEP");
  const fs::path root = keep != nullptr ? fs::path(keep) : fs::temp_directory_path() / "zarn-bulk-bench";
  fs::remove_all(root);
  fs::create_directories(root / "src");
  std::printf("generating %d photographs of %d x %d...\n", count, w, h);
  for (int i = 0; i < count; ++i) {
    auto jpeg = bench::PhotoJPEG(w, h, static_cast<uint32_t>(i));
    std::ofstream(root / "src" / ("photo" + std::to_string(i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  const double baseMiB = bench::PeakRSSMiB();

  settings::Settings s = settings::Base();
  s.Format = "webp";
  s.Mode = "lossy";
  s.Metadata = "strip";
  s.Resize = {"fit", 1920, 1920, false};
  const char* fit = std::getenv("ZARN_BENCH_FIT");
  if (fit != nullptr && std::string(fit) == "none") s.Resize = {"none", 0, 0, false};
  const char* scoringEnv = std::getenv("ZARN_BENCH_SCORING");
  const std::string scoring = scoringEnv != nullptr ? scoringEnv : "";
  if (scoring == "target") {
    s.Target.Enabled = true;
    s.Target.Score = 80;
  }
  const char* maxMemory = std::getenv("ZARN_BENCH_MAX_MEMORY");
  auto scan = bulk::ScanDir((root / "src").string(), (root / "dst").string(), s, bulk::CollisionPolicy::kSuffix);
  if (!scan) {
    std::fprintf(stderr, "scan: %s\n", scan.error().Message().c_str());
    return 1;
  }
  bulk::Options opt;
  opt.Workers = base::UsableProcessors();
  opt.Score = scoring == "score";
  opt.MaxMemory = maxMemory != nullptr ? std::atoll(maxMemory) * 1048576 : bulk::DefaultMaxMemory();
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  bulk::Report report = bulk::Run({}, *scan, s, opt);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  int failed = 0;
  for (const auto& f : report.Files) failed += f.Err.has_value();

  std::printf("images:        %d (%d failed)\n", count, failed);
  std::printf("workers:       %lld\n", static_cast<long long>(opt.Workers));
  std::printf("wall:          %.2f s\n", wall);
  std::printf("images/s:      %.2f\n", count / wall);
  std::printf("CPU use:       %.2f cores of %lld\n", cpu / wall,
              static_cast<long long>(base::UsableProcessors()));
  std::printf("CPU per image: %.3f s\n", cpu / count);
  std::printf("scoring:       %s\n", scoring.empty() ? "none" : scoring.c_str());
  std::printf("peak RSS:      %.0f MiB (%.0f MiB before the run)\n", bench::PeakRSSMiB(), baseMiB);
  std::printf("memory budget: %.0f MiB\n", static_cast<double>(opt.MaxMemory) / 1048576.0);
  if (keep != nullptr) {
    fs::remove_all(root / "dst");
  } else {
    fs::remove_all(root);
  }
  return failed == 0 ? 0 : 1;
}
