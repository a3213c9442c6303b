// How damaged files slow a batch with several workers: 20 good photographs
// (camera JPEGs, PNGs, WebPs and a PNG with alpha) and 10 damaged ones (cut
// short or with a run of flipped bytes) to WebP quality 75 at full size, as
// the good files alone, good and damaged together, and the damaged alone.
// Prints the wall seconds of each (min, median, max over ZARN_BENCH_RUNS
// runs, default 3, with ZARN_BENCH_WORKERS workers, default 8), and how many
// failures carry no reason from libvips or another text than the file gives
// when the damaged files run alone on one worker. ZARN_BENCH_KEEP names a
// folder that keeps the files for profiling.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/photo.h"
#include "bulk/bulk.h"
#include "settings/settings.h"
#include "base/memory.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kDamagedPrefix = "bad-";
constexpr std::string_view kNoReason = "no reason from libvips";

// Setup that fails leaves nothing worth timing.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

Bytes photoPNG(int w, int h, uint32_t seed) {
  return must(pngenc::Encode(bench::PhotoPixels(w, h, seed), w, h, 3, pngenc::Speed::kDefault), "png");
}

Bytes photoWebP(int w, int h, uint32_t seed, bool lossless = false) {
  const Bytes png = photoPNG(w, h, seed);
  const vips::Image img = must(vips::Load(png), "load");
  return must(img.SaveWebP(lossless, 85, 4, false, 100, false, vips::KeepNone), "webp");
}

Bytes progressiveJPEG(int w, int h, uint32_t seed) {
  const Bytes png = photoPNG(w, h, seed);
  const vips::Image img = must(vips::Load(png), "load");
  return must(img.SaveJPEG(92, vips::SubsampleOn, true, true, vips::KeepNone), "jpeg");
}

// Opaque in the middle, fading to clear at the corners, so the alpha band
// has both ends and everything between.
Bytes alphaPNG(int w, int h, uint32_t seed) {
  const Bytes rgb = bench::PhotoPixels(w, h, seed);
  Bytes rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      const float dx = 2 * static_cast<float>(x) / static_cast<float>(w) - 1;
      const float dy = 2 * static_cast<float>(y) / static_cast<float>(h) - 1;
      const float a = std::clamp(1.6f - (dx * dx + dy * dy), 0.0f, 1.0f);
      std::copy_n(&rgb[i * 3], 3, &rgba[i * 4]);
      rgba[i * 4 + 3] = static_cast<uint8_t>(a * 255);
    }
  }
  return must(pngenc::Encode(rgba, w, h, 4, pngenc::Speed::kDefault), "png");
}

// The bytes from the first IDAT's data to the end of the last IDAT's.
std::pair<size_t, size_t> idatSpan(const Bytes& png) {
  size_t pos = 8, first = 0, last = 0;
  while (pos + 12 <= png.size()) {
    const size_t len = (size_t{png[pos]} << 24) | (size_t{png[pos + 1]} << 16) |
                       (size_t{png[pos + 2]} << 8) | size_t{png[pos + 3]};
    const std::string_view type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    if (type == "IDAT") {
      if (first == 0) first = pos + 8;
      last = pos + 8 + len;
    }
    pos += 12 + len;
  }
  if (first == 0) {
    std::fprintf(stderr, "png without IDAT\n");
    std::exit(1);
  }
  return {first, last};
}

Bytes cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

Bytes flip(Bytes b, size_t at, size_t n) {
  for (size_t i = at; i < at + n && i < b.size(); ++i) b[i] ^= 0xFF;
  return b;
}

// The body of the Huffman table nearest the middle of a progressive JPEG,
// which has one before most scans. Flipped coded data would only warn and
// decode as garbage; a flipped table is an error.
size_t middleTable(const Bytes& jpeg) {
  const size_t mid = jpeg.size() / 2;
  auto dist = [mid](size_t p) { return p > mid ? p - mid : mid - p; };
  size_t best = 0;
  // Coded data stuffs every 0xFF, so FF C4 is always a marker.
  for (size_t i = 2; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC4) continue;
    if (best == 0 || dist(i + 4) < dist(best)) best = i + 4;
  }
  if (best == 0) {
    std::fprintf(stderr, "jpeg without Huffman table\n");
    std::exit(1);
  }
  return best;
}

size_t part(size_t size, double fraction) {
  return static_cast<size_t>(static_cast<double>(size) * fraction);
}

size_t idatPoint(const Bytes& png, double fraction) {
  const auto [first, last] = idatSpan(png);
  return first + part(last - first, fraction);
}

void write(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

bool damaged(const std::string& rel) { return rel.starts_with(kDamagedPrefix); }

struct Outcome {
  double Wall = 0;
  bulk::Report Report;
};

Outcome runOnce(const fs::path& root, const std::string& kind, const settings::Settings& s,
                const bulk::Options& opt) {
  const fs::path dst = root / "dst" / kind;
  fs::remove_all(dst);
  auto scan = must(bulk::ScanDir((root / "src" / kind).string(), dst.string(), s,
                                 bulk::CollisionPolicy::kSuffix),
                   "scan");
  const auto start = std::chrono::steady_clock::now();
  bulk::Report report = bulk::Run({}, scan, s, opt);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {wall, std::move(report)};
}

// False when a good file did not come out or a damaged one did: the figures
// would then time another batch than the one meant.
bool expected(const bulk::Report& report, const std::string& kind) {
  bool ok = true;
  for (const auto& f : report.Files) {
    if (damaged(f.Rel) && !f.Err) {
      std::printf("  %s: damaged file %s did not fail\n", kind.c_str(), f.Rel.c_str());
      ok = false;
    } else if (!damaged(f.Rel) && (f.Err || !f.Skipped.empty())) {
      std::printf("  %s: good file %s failed: %s\n", kind.c_str(), f.Rel.c_str(),
                  f.Err ? f.Err->Message().c_str() : f.Skipped.c_str());
      ok = false;
    }
  }
  return ok;
}

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

int main() {
  base::ShareHeaps();  // as the program does
  if (!pipeline::Init()) return 1;
  const char* workersEnv = std::getenv("ZARN_BENCH_WORKERS");
  const int workers = workersEnv != nullptr ? std::atoi(workersEnv) : 8;
  const char* runsEnv = std::getenv("ZARN_BENCH_RUNS");
  const int runs = runsEnv != nullptr ? std::atoi(runsEnv) : 3;
  if (workers < 1 || runs < 1) return 2;
  const char* keep = std::getenv("ZARN_BENCH_KEEP");
  const fs::path root = keep != nullptr ? fs::path(keep) : fs::temp_directory_path() / "zarn-damaged-bench";
  fs::remove_all(root);
  for (const char* kind : {"good", "mixed", "damaged"}) fs::create_directories(root / "src" / kind);

  std::printf("generating 20 good and 10 damaged files...\n");
  std::vector<std::pair<std::string, Bytes>> good;
  for (uint32_t i = 0; i < 8; ++i) {
    good.emplace_back("camera-" + std::to_string(i) + ".jpg", bench::PhotoJPEG(3264, 1836, i));
  }
  for (uint32_t i = 0; i < 8; ++i) {
    good.emplace_back("photo-" + std::to_string(i) + ".png", photoPNG(768, 512, 100 + i));
  }
  for (uint32_t i = 0; i < 3; ++i) {
    good.emplace_back("photo-" + std::to_string(i) + ".webp", photoWebP(1600, 1067, 200 + i));
  }
  good.emplace_back("alpha.png", alphaPNG(1024, 768, 300));

  // Seeds apart from the good files', so no damaged file is a good one's
  // twin. A lossy WebP, like a baseline JPEG, decodes flipped coded data
  // without a word, so the flipped WebP is a lossless one.
  const Bytes png = photoPNG(768, 512, 400), png2 = photoPNG(1024, 683, 401);
  const Bytes jpeg = bench::PhotoJPEG(1600, 1067, 402), jpeg2 = bench::PhotoJPEG(1024, 683, 403);
  const Bytes progressive = progressiveJPEG(768, 512, 404);
  const Bytes webp = photoWebP(1600, 1067, 405), webp2 = photoWebP(1024, 683, 406);
  const Bytes lossless = photoWebP(768, 512, 407, true);
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"bad-png-cut-idat-half.png", cut(png, idatPoint(png, 0.5))},
      {"bad-png-cut-idat-tenth.png", cut(png2, idatPoint(png2, 0.1))},
      {"bad-png-cut-idat-end.png", cut(png, idatPoint(png, 0.95))},
      {"bad-png-flip-idat.png", flip(png2, idatPoint(png2, 0.5), 64)},
      {"bad-jpg-cut-half.jpg", cut(jpeg, part(jpeg.size(), 0.5))},
      {"bad-jpg-cut-quarter.jpg", cut(jpeg2, part(jpeg2.size(), 0.25))},
      {"bad-jpg-flip-table.jpg", flip(progressive, middleTable(progressive), 16)},
      {"bad-webp-cut-60.webp", cut(webp, part(webp.size(), 0.6))},
      {"bad-webp-cut-30.webp", cut(webp2, part(webp2.size(), 0.3))},
      {"bad-webp-flip-lossless.webp", flip(lossless, part(lossless.size(), 0.5), 64)},
  };
  for (const auto& [name, bytes] : good) {
    write(root / "src" / "good" / name, bytes);
    write(root / "src" / "mixed" / name, bytes);
  }
  for (const auto& [name, bytes] : bad) {
    write(root / "src" / "damaged" / name, bytes);
    write(root / "src" / "mixed" / name, bytes);
  }

  settings::Settings s = settings::Base();
  s.Format = settings::kWebp;
  s.Mode = settings::kLossy;
  s.Metadata = settings::kStrip;
  s.Resize = {settings::kNone, 0, 0, false};
  *s.QualityField(settings::kWebp) = 75;
  bulk::Options opt;
  opt.Workers = workers;
  opt.MaxMemory = bulk::DefaultMaxMemory();
  bool ok = true;

  // The text each damaged file fails with when nothing runs beside it.
  bulk::Options alone = opt;
  alone.Workers = 1;
  const Outcome ref = runOnce(root, "damaged", s, alone);
  ok &= expected(ref.Report, "damaged on 1 worker");
  std::map<std::string, std::string> refText;
  std::printf("damaged files alone on 1 worker, %.2f s:\n", ref.Wall);
  for (const auto& f : ref.Report.Files) {
    if (f.Err) refText[f.Rel] = f.Err->Message();
    std::printf("  %-27s %7.1f ms  %s\n", f.Rel.c_str(), ms(f.Duration),
                f.Err ? f.Err->Message().c_str() : "(written)");
  }

  std::printf("workers: %d, runs: %d, memory budget: %.0f MiB\n", workers, runs,
              static_cast<double>(opt.MaxMemory) / 1048576.0);
  for (const std::string kind : {"good", "mixed", "damaged"}) {
    std::vector<double> walls;
    std::vector<int> noReason, differs;
    int failures = 0;
    double slowest = 0;
    std::map<std::string, std::string> otherTexts;  // file -> first text other than its own
    for (int r = 0; r < runs; ++r) {
      const Outcome out = runOnce(root, kind, s, opt);
      ok &= expected(out.Report, kind);
      walls.push_back(out.Wall);
      int none = 0, other = 0;
      for (const auto& f : out.Report.Files) {
        if (!f.Err || !damaged(f.Rel)) continue;
        ++failures;
        slowest = std::max(slowest, ms(f.Duration));
        const std::string& text = f.Err->Message();
        none += text.find(kNoReason) != std::string::npos;
        const auto own = refText.find(f.Rel);
        if (own != refText.end() && own->second != text) {
          ++other;
          otherTexts.emplace(f.Rel, text);
        }
      }
      noReason.push_back(none);
      differs.push_back(other);
    }
    std::sort(walls.begin(), walls.end());
    std::printf("%-8s wall min %.2f s, median %.2f s, max %.2f s\n", (kind + ":").c_str(), walls.front(),
                walls[walls.size() / 2], walls.back());
    if (kind == "good") continue;
    auto list = [](const std::vector<int>& v) {
      std::string text;
      for (int n : v) text += (text.empty() ? "" : " ") + std::to_string(n);
      return text;
    };
    int none = 0, other = 0;
    for (int n : noReason) none += n;
    for (int n : differs) other += n;
    std::printf("         failures: %d, slowest failed file %.1f ms\n", failures, slowest);
    std::printf("         no reason from libvips: %d (per run: %s)\n", none, list(noReason).c_str());
    std::printf("         text other than on 1 worker: %d (per run: %s)\n", other, list(differs).c_str());
    for (const auto& [rel, text] : otherTexts) std::printf("           %s: %s\n", rel.c_str(), text.c_str());
  }

  if (keep != nullptr) {
    fs::remove_all(root / "dst");
  } else {
    fs::remove_all(root);
  }
  return ok ? 0 : 1;
}
