// Peak memory of compressing one photograph, per output format and mode at
// the base settings' efforts, against the estimate that the batch's memory
// budget takes for it (pipeline::EstimateMemory).
//
// Each case runs in a process of its own (this program started again with
// the case's arguments), so that no case finds memory that an earlier one
// left in the heaps: the peak growth is the kernel's high-water mark
// (VmHWM, reset through /proc/self/clear_refs) after pipeline::Process,
// minus the resident set before it, with the input file already read. It
// counts every page the compression touched: images, encoder and decoder
// buffers, thread stacks.
//
// Measured on an 8-core machine (libvips 8.16.1, libjxl 0.7, libheif 1.19
// with libaom 3.6, libwebp 1.5), base efforts, 8-bit RGB, peak growth in
// bytes a pixel at 3 / 12 megapixels: jpeg 10 / 8.5, png 10 / 8.5 (lossy)
// and 21 / 19 (lossless), webp 22 / 20 and 43 / 45, avif 37 / 24 and 64 /
// 46, jxl 50 / 47 and 108 / 91 (lossless jxl 87 at 36 megapixels). The
// efforts move them most for jxl (lossy 8 and 9: 276, lossless 9: 170 at
// 12 megapixels) and lossless webp (effort 6: 58). An estimate covers its
// peak when "cover" is at least 1.
//
// ZARN_BENCH_SIZES lists the image sizes (default "2000x1500,4000x3000"),
// ZARN_BENCH_CASES the cases as format/mode[/effort] (default: every
// format in each of its modes), ZARN_BENCH_ALPHA=1 draws RGBA inputs and
// ZARN_BENCH_DEPTH=16 16-bit ones; ZARN_BENCH_KEEP names a folder that
// keeps the input files, for running zarn bulk on them.
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/resident_testing.h"
#include "bench/photo.h"
#include "pipeline/pipeline.h"
#include "pngenc/pngenc.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// One case in this process: prints "peak estimate pixels" in bytes.
int measure(const std::string& file, const std::string& format, const std::string& mode,
            int64_t effort) {
  base::ShareHeaps();  // as the program does
  if (!pipeline::Init()) return 1;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = mode;
  s.Metadata = "strip";
  if (effort >= 0) *s.EffortField(format) = effort;
  const int64_t estimate = pipeline::EstimateMemory(input, s);
  base::ReturnFreedMemory();
  const int64_t before = base::testing::ResetPeak() ? base::testing::StatusBytes("VmRSS") : -1;
  auto r = pipeline::Process({}, input, s, {});
  const int64_t peak = base::testing::StatusBytes("VmHWM") - before;
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%lld %lld %lld\n", static_cast<long long>(before >= 0 ? peak : -1),
              static_cast<long long>(estimate), static_cast<long long>(r->W * r->H));
  return 0;
}

// Runs one case in a new process of this program; its output line.
std::string spawn(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    argv.push_back(self.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) return measure(argv[1], argv[2], argv[3], std::atoll(argv[4]));

  const char* sizesEnv = std::getenv("ZARN_BENCH_SIZES");
  const char* casesEnv = std::getenv("ZARN_BENCH_CASES");
  const char* alphaEnv = std::getenv("ZARN_BENCH_ALPHA");
  const bool alpha = alphaEnv != nullptr && std::string(alphaEnv) == "1";
  const char* depthEnv = std::getenv("ZARN_BENCH_DEPTH");
  const bool sixteen = depthEnv != nullptr && std::string(depthEnv) == "16";
  const auto sizes = split(sizesEnv != nullptr ? sizesEnv : "2000x1500,4000x3000", ',');
  const auto cases = split(casesEnv != nullptr ? casesEnv
                                               : "jpeg/lossy,png/lossy,png/lossless,webp/lossy,"
                                                 "webp/lossless,avif/lossy,avif/lossless,jxl/lossy,"
                                                 "jxl/lossless",
                           ',');
  const char* keep = std::getenv("ZARN_BENCH_KEEP");
  const fs::path dir = keep != nullptr ? fs::path(keep)
                                       : fs::temp_directory_path() / fmt::format("zarn-memory-bench-{}", getpid());
  fs::create_directories(dir);
  std::printf("%-6s %-9s %6s %6s %10s %8s %12s %8s %6s\n", "format", "mode", "effort", "MP", "peak MiB",
              "B/px", "estimate MiB", "est B/px", "cover");
  for (const std::string& size : sizes) {
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w < 8 || h < 8) return 2;
    // A lossless PNG input: decoded whole, as a large source usually is.
    auto pix = bench::PhotoPixels(w, h, 7);
    if (alpha) {
      std::vector<uint8_t> rgba;
      rgba.reserve(pix.size() / 3 * 4);
      for (size_t i = 0; i < pix.size(); i += 3) {
        rgba.insert(rgba.end(), {pix[i], pix[i + 1], pix[i + 2], static_cast<uint8_t>(i % 251)});
      }
      pix = std::move(rgba);
    }
    if (sixteen) {
      std::vector<uint8_t> wide(pix.size() * 2);
      for (size_t i = 0; i < pix.size(); ++i) {
        const auto v = static_cast<uint16_t>(pix[i] * 257 + (i % 7) * 13);
        std::memcpy(&wide[2 * i], &v, 2);
      }
      pix = std::move(wide);
    }
    auto png = pngenc::EncodeFast(
        {.Pix = pix, .Width = w, .Height = h, .Bands = alpha ? 4 : 3, .Depth = sixteen ? 16 : 8});
    if (!png) return 1;
    const fs::path file = dir / fmt::format("{}x{}.png", w, h);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    for (const std::string& c : cases) {
      const auto parts = split(c, '/');
      if (parts.size() < 2) return 2;
      const std::string effort = parts.size() > 2 ? parts[2] : "-1";
      const std::string line = spawn({file.string(), parts[0], parts[1], effort});
      long long peak = 0, estimate = 0, pixels = 0;
      if (std::sscanf(line.c_str(), "%lld %lld %lld", &peak, &estimate, &pixels) != 3 || pixels <= 0) {
        std::printf("%-6s %-9s failed\n", parts[0].c_str(), parts[1].c_str());
        continue;
      }
      settings::Settings s = settings::Base();
      const int64_t* field = s.EffortField(parts[0]);
      const long long shown = parts.size() > 2 ? std::atoll(effort.c_str()) : field != nullptr ? *field : -1;
      const double px = static_cast<double>(pixels);
      std::printf("%-6s %-9s %6lld %6.1f %10.0f %8.1f %12.0f %8.1f %6.2f\n", parts[0].c_str(),
                  parts[1].c_str(), shown, px / 1e6, static_cast<double>(peak) / 1048576.0,
                  static_cast<double>(peak) / px, static_cast<double>(estimate) / 1048576.0,
                  static_cast<double>(estimate) / px,
                  static_cast<double>(estimate) / static_cast<double>(peak));
      std::fflush(stdout);
    }
  }
  if (keep == nullptr) fs::remove_all(dir);
  return 0;
}
