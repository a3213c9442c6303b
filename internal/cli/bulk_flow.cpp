// One zarn bulk invocation from its parsed flags to the printed report.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "bulk/run.h"
#include "cli/bulk_detail.h"
#include "cli/color.h"
#include "cli/engine.h"
#include "cli/progress.h"
#include "cli/term.h"
#include "pipeline/pipeline.h"
#include "platform/platform.h"

namespace cli::detail {
namespace {

// The preset menu's entry for a file elsewhere; no preset name holds a NUL.
const std::string kPathSentinel("\0path", 5);

constexpr int64_t kMiB = 1048576;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The batch's progress bar on the terminal.
class terminalBar final : public bulk::ProgressBar {
 public:
  explicit terminalBar(std::ostream& out) : out_(out) {}
  void Start(int64_t total) override {
    bar_ = std::make_unique<cli::ProgressBar>(&out_, total, "Compressing");
    // Show the bar at once: a large first file can take a while.
    bar_->Add(0);
  }
  void Advance() override {
    if (bar_) bar_->Add(1);
  }
  void Finish() override {
    if (bar_) bar_->Finish();
  }

 private:
  std::ostream& out_;
  std::unique_ptr<cli::ProgressBar> bar_;
};

// The memory budget the flag asks for in bytes; 0 or less leaves the default.
int64_t budgetBytes(int64_t maxMemMB) {
  if (maxMemMB <= 0) return 0;
  if (maxMemMB > std::numeric_limits<int64_t>::max() / kMiB) {
    return std::numeric_limits<int64_t>::max();
  }
  return maxMemMB * kMiB;
}

void printDepsReport(const deps::Status& st) { PrintDepsReport(st); }

bool anySettingsFlag(const bulkFlags& f) {
  static constexpr std::string_view kSettingsFlags[] = {
      "format", "mode", "metadata", "quality", "effort", "fit",
      "width", "height", "upscale", "target-score", "min-quality", "max-quality",
  };
  return std::any_of(std::begin(kSettingsFlags), std::end(kSettingsFlags),
                     [&](std::string_view n) { return f.has(n); });
}

bulkStatus askSource(const bulkFlags& f, const asker& a, std::string* src) {
  *src = expandHome(f.src);
  if (f.has("src")) {
    if (auto ok = checkDir(*src); !ok) return std::unexpected(ok.error());
    return {};
  }
  if (auto ok = a.need("src"); !ok) return std::unexpected(ok.error());
  std::string text = *src;
  Validator validate = [](std::string_view t) -> std::optional<std::string> {
    if (auto ok = checkDir(expandHome(t)); !ok) return ok.error().Message();
    return std::nullopt;
  };
  if (auto ok = run([&] {
        return InputForm("Source directory", "Images are found recursively (PNG, JPEG, WebP).",
                         &text, validate);
      });
      !ok) {
    return ok;
  }
  *src = expandHome(text);
  return {};
}

bulkStatus askTarget(const bulkFlags& f, const asker& a, const std::string& src, std::string* dst) {
  *dst = expandHome(f.dst);
  if (f.has("dst")) {
    if (auto ok = sameDir(src, *dst); !ok) return std::unexpected(ok.error());
    return {};
  }
  if (auto ok = a.need("dst"); !ok) return std::unexpected(ok.error());
  std::string text;
  Validator validate = [&src](std::string_view t) -> std::optional<std::string> {
    if (base::TrimASCIISpace(t).empty()) return "enter a directory";
    if (auto ok = sameDir(src, expandHome(t)); !ok) return ok.error().Message();
    return std::nullopt;
  };
  if (auto ok = run([&] {
        return InputForm("Target directory",
                         "Created if it doesn't exist. The source folder structure is mirrored "
                         "here.",
                         &text, validate);
      });
      !ok) {
    return ok;
  }
  *dst = expandHome(text);
  return {};
}

bulkStatus presetMenu(std::string* presetName) {
  std::vector<std::string> names;
  if (auto listed = settings::List()) names = std::move(*listed);
  std::string dir;
  if (auto d = settings::PresetDir()) dir = std::move(*d);

  std::vector<Option> options = {{"Enter settings step by step", ""}};
  for (const std::string& name : names) options.push_back({"Preset: " + name, name});
  options.push_back({"Preset file at another path…", kPathSentinel});
  if (auto ok = selectString("Settings", "Presets are saved from the browser UI (zarn ui) into " + dir,
                             options, presetName);
      !ok) {
    return ok;
  }
  if (*presetName != kPathSentinel) return {};

  presetName->clear();
  std::string text;
  Validator validate = [](std::string_view t) -> std::optional<std::string> {
    if (auto loaded = settings::Load(expandHome(t)); !loaded) return loaded.error().Message();
    return std::nullopt;
  };
  if (auto ok = run([&] { return InputForm("Preset file path", "", &text, validate); }); !ok) {
    return ok;
  }
  *presetName = expandHome(text);
  return {};
}

void overrideSettings(settings::Settings& s, const bulkFlags& f) {
  if (f.has("format")) s.Format = f.format;
  if (f.has("mode")) s.Mode = f.mode;
  if (f.has("metadata")) s.Metadata = f.meta;
  if (f.has("fit")) s.Resize.Fit = f.fit;
  if (f.has("width")) s.Resize.Width = f.width;
  if (f.has("height")) s.Resize.Height = f.height;
  if (f.has("upscale")) s.Resize.Upscale = f.upscale;
  if (f.has("target-score")) {
    s.Target.Enabled = f.targetScore > 0;
    s.Target.Score = f.targetScore;
  }
  if (f.has("min-quality")) s.Target.MinQuality = f.minQ;
  if (f.has("max-quality")) s.Target.MaxQuality = f.maxQ;
}

struct summaryInput {
  const std::string& src;
  const std::string& dst;
  const std::string& presetName;
  const bulk::Scan& sc;
  const settings::Settings& s;
  const std::vector<std::string>& formats;
  int64_t existingCount;
  const std::string& existing;
  int64_t workers;
  int64_t maxMemMB;
  bool colour;
};

void printSummary(const summaryInput& in) {
  std::ostream& out = std::cout;
  out << "\n" << Bold(in.colour, "Summary") << "\n";
  out << fmt::format("Source:        {}\n", absPath(in.src));
  out << fmt::format("Target:        {}\n", absPath(in.dst));
  if (!in.presetName.empty()) out << fmt::format("Preset:        {}\n", in.presetName);

  std::string counts;
  for (std::string_view format : {"jpeg", "png", "webp"}) {
    auto it = in.sc.Formats.find(std::string(format));
    if (it == in.sc.Formats.end() || it->second <= 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("{} {}", it->second, upper(format));
  }
  out << fmt::format("Files found:   {} ({})\n", in.sc.Jobs.size(), counts);
  if (!in.sc.Ignored.empty()) {
    out << fmt::format("Ignored:       {} non-image file(s)\n", in.sc.Ignored.size());
  }
  if (!in.sc.WalkErrors.empty()) {
    out << fmt::format("Unreadable:    {} folder(s)/file(s) could not be listed\n",
                       in.sc.WalkErrors.size());
  }
  if (in.existingCount > 0) {
    out << fmt::format("Existing:      {} output(s) already exist → {}\n", in.existingCount,
                       in.existing);
  }
  if (!in.sc.Collisions.empty()) {
    out << fmt::format("Collisions:    {} renamed with the original extension\n",
                       in.sc.Collisions.size());
  }
  for (const std::string& line : in.s.Summary(in.formats)) out << line << "\n";
  if (in.s.Mode == "lossless") {
    out << "Verification:  every output is decoded and compared pixel-for-pixel with the resized "
           "image\n";
    auto jpegs = in.sc.Formats.find("jpeg");
    if (in.s.Format == "keep" && jpegs != in.sc.Formats.end() && jpegs->second > 0) {
      out << Red(in.colour,
                 fmt::format("Warning:       {} JPEG file(s) will fail: JPEG has no lossless mode. "
                             "Choose png/webp/avif/jxl to include them.",
                             jpegs->second))
          << "\n";
    }
  }
  int64_t budget = budgetBytes(in.maxMemMB);
  out << fmt::format("Workers:       {} (memory budget {})\n", in.workers,
                     bulk::HumanBytes(budget > 0 ? budget : bulk::DefaultMaxMemory()));
  out << "\n";
}

}  // namespace

void printCollisions(const bulk::Scan& sc, size_t limit) {
  // The map's keys are already in byte order.
  std::ostream& out = std::cout;
  out << "These inputs would write the same output file:\n";
  size_t i = 0;
  for (const auto& [name, inputs] : sc.Collisions) {
    if (i == limit) {
      out << fmt::format("  … and {} more\n", sc.Collisions.size() - i);
      break;
    }
    out << fmt::format("  {} ← {}\n", name, fmt::join(inputs, ", "));
    ++i;
  }
}

bulkStatus bulkMain(bulkFlags& f, bool colour) {
  asker a{.interactive = !f.yes && IsTerminal(STDIN_FILENO)};

  auto started = StartEngine();
  if (!started) return std::unexpected(std::move(started.error()));
  const deps::Status st = std::move(*started);

  std::string src, dst;
  if (auto ok = askSource(f, a, &src); !ok) return ok;
  if (auto ok = askTarget(f, a, src, &dst); !ok) return ok;

  settings::Settings s = settings::Base();
  std::string presetName = f.preset;
  if (!f.has("preset") && a.interactive && !anySettingsFlag(f)) {
    if (auto ok = presetMenu(&presetName); !ok) return ok;
  }
  if (!presetName.empty()) {
    auto path = resolvePreset(presetName);
    if (!path) return std::unexpected(path.error());
    auto loaded = settings::Load(*path);
    if (!loaded) return std::unexpected(loaded.error());
    s = std::move(*loaded);
  }
  overrideSettings(s, f);
  if (presetName.empty()) {
    if (auto ok = promptCore(s, f, a, st); !ok) return ok;
  }

  std::string collision = f.collision.empty() ? "fail" : f.collision;
  if (f.has("on-collision") && collision != "fail" && collision != "suffix") {
    return base::Fail("--on-collision must be fail or suffix");
  }
  auto scanned = bulk::ScanDir(src, dst, s, collision);
  if (!scanned) return std::unexpected(scanned.error());
  bulk::Scan sc = std::move(*scanned);
  if (sc.Jobs.empty()) return base::Failf("no PNG, JPEG or WebP files found in {}", src);

  if (!sc.Collisions.empty() && !f.has("on-collision")) {
    printCollisions(sc, 5);
    if (auto ok = a.need("on-collision"); !ok) return std::unexpected(ok.error());
    const std::vector<Option> choices = {
        {"Add the original extension to the name (photo_png.webp, photo_jpg.webp)", "suffix"},
        {"Stop", "fail"},
    };
    std::string title = fmt::format("{} output name collision(s)", sc.Collisions.size());
    if (auto ok = selectString(title, "", choices, &collision); !ok) return ok;
    if (collision == "suffix") {
      auto again = bulk::ScanDir(src, dst, s, collision);
      if (!again) return std::unexpected(again.error());
      sc = std::move(*again);
    }
  }
  if (!sc.Collisions.empty() && collision == "fail") {
    printCollisions(sc, 20);
    return base::Fail(
        "output name collisions; rerun with --on-collision=suffix or rename the files");
  }

  const std::vector<std::string> formats = sc.OutputFormats(s);
  for (const std::string& format : formats) {
    // A name that is no output format at all is left to the settings
    // validation below: blaming the libvips build for it would mislead.
    bool encoder = std::find(settings::EncodeFormats.begin(), settings::EncodeFormats.end(),
                             format) != settings::EncodeFormats.end();
    if (!encoder) continue;
    if (!st.IsAvailable(format)) {
      printDepsReport(st);
      return base::Failf("{} output is not available in this libvips build", upper(format));
    }
    if (s.Mode == "lossless" && settings::SupportsLossless(format)) {
      if (std::string problem = st.LosslessProblem(format); !problem.empty()) {
        return base::Failf("lossless {}: {}", upper(format), problem);
      }
    }
  }

  if (auto ok = applyCompression(s, f, a, formats, !presetName.empty()); !ok) return ok;
  if (auto ok = s.Validate(); !ok) return std::unexpected(ok.error());

  std::string existing = f.existing;
  int64_t n = sc.Existing();
  if (n > 0 && !f.has("existing")) {
    if (auto ok = a.need("existing"); !ok) {
      return base::Wrapped(fmt::format("{} output file(s) already exist", n), ok.error());
    }
    const std::vector<Option> choices = {{"Overwrite them", "overwrite"},
                                         {"Skip those inputs", "skip"}};
    std::string title = fmt::format("{} output file(s) already exist in the target", n);
    if (auto ok = selectString(title, "", choices, &existing); !ok) return ok;
  }
  if (!existing.empty() && existing != "overwrite" && existing != "skip") {
    return base::Fail("--existing must be overwrite or skip");
  }

  if (f.workers < 1) f.workers = 1;

  printSummary({.src = src,
                .dst = dst,
                .presetName = presetName,
                .sc = sc,
                .s = s,
                .formats = formats,
                .existingCount = n,
                .existing = existing,
                .workers = f.workers,
                .maxMemMB = f.maxMemMB,
                .colour = colour});

  if (!f.yes) {
    if (!a.interactive) return base::Fail("refusing to start without confirmation; pass --yes");
    bool go = true;
    std::string title = fmt::format("Process {} files?", sc.Jobs.size());
    if (auto ok = confirm(title, "", &go); !ok) return ok;
    if (!go) return errAborted();
  }

  interruptGuard interrupt;
  std::cout.flush();
  bulk::Options opt;
  opt.Existing = existing;
  opt.Workers = f.workers;
  opt.MaxMemory = budgetBytes(f.maxMemMB);
  opt.Progress = &std::cerr;
  opt.Score = f.score;
  opt.Bar = [](std::ostream& out) { return std::make_unique<terminalBar>(out); };
  bulk::Report rep = bulk::Run(interrupt.Token(), sc, s, opt);

  for (const std::string& walkErr : sc.WalkErrors) {
    bulk::FileResult r;
    r.Rel = walkErr;
    r.Err = base::Error("could not be listed");
    rep.Files.push_back(std::move(r));
  }
  std::stable_sort(rep.Files.begin(), rep.Files.end(),
                   [](const bulk::FileResult& x, const bulk::FileResult& y) { return x.Rel < y.Rel; });
  int64_t failed = rep.Print(std::cout, colour);
  std::cout.flush();
  if (failed > 0) return exitCode(1);
  return {};
}

}  // namespace cli::detail
