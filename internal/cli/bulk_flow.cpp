// One zarn bulk invocation from its parsed flags to the printed report.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "bulk/preflight.h"
#include "bulk/run.h"
#include "cli/bulk_flow.h"
#include "cli/bulk_paths.h"
#include "cli/bulk_questions.h"
#include "cli/interrupt.h"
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

// 1024 × 1024, the bytes in one MiB.
constexpr int64_t kMiB = 1048576;

// Uppercases ASCII letters one char at a time, e.g. "webp" becomes "WEBP"; the cast to unsigned
// char keeps bytes above 127 valid arguments for toupper.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The batch's progress bar on the terminal.
class terminalBar final : public bulk::ProgressBar {
 public:
  // runBatch's Options.Bar builds one of these around the stream it is handed. Advance and Finish
  // do nothing until Start has created the bar.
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
  // Example: 2048 becomes 2147483648. Any value above 8796093022207 would overflow the
  // multiplication and is clamped to the largest int64_t.
  if (maxMemMB <= 0) return 0;
  if (maxMemMB > std::numeric_limits<int64_t>::max() / kMiB) {
    return std::numeric_limits<int64_t>::max();
  }
  return maxMemMB * kMiB;
}

void printDepsReport(const deps::Status& st) { PrintDepsReport(st); }

// If any of these is given, the user is configuring by flags, and settleSettings then skips the
// preset menu. The names are flag names, not field names: "metadata" and "target-score", not
// "meta" and "targetScore".
bool anySettingsFlag(const bulkFlags& f) {
  static constexpr std::string_view kSettingsFlags[] = {
      "format", "mode", "metadata", "quality", "effort", "fit",
      "width", "height", "upscale", "target-score", "min-quality", "max-quality",
  };
  return std::any_of(std::begin(kSettingsFlags), std::end(kSettingsFlags),
                     [&](std::string_view n) { return f.has(n); });
}

// A given --src is only checked and never asked for. Otherwise the prompt starts from the expanded
// flag value and accepts only text that passes the same checkDir test.
bulkStatus askSource(const bulkFlags& f, const asker& a, std::string* src) {
  *src = expandHome(f.src);
  if (f.has("src")) {
    ZARN_RETURN_IF_ERROR(checkDir(*src));
    return {};
  }
  ZARN_RETURN_IF_ERROR(a.need("src"));
  std::string text = *src;
  Validator validate = [](std::string_view t) -> std::optional<std::string> {
    if (auto ok = checkDir(expandHome(t)); !ok) return ok.error().Message();
    return std::nullopt;
  };
  ZARN_RETURN_IF_ERROR(run([&] {
    return InputForm("Source directory", "Images are found recursively (PNG, JPEG, WebP).", &text, validate);
  }));
  *src = expandHome(text);
  return {};
}

// A given --dst is only checked with sameDir against the source. The prompt starts empty, rejects
// blank text before calling sameDir, and stores the expanded answer.
bulkStatus askTarget(const bulkFlags& f, const asker& a, const std::string& src, std::string* dst) {
  *dst = expandHome(f.dst);
  if (f.has("dst")) {
    ZARN_RETURN_IF_ERROR(sameDir(src, *dst));
    return {};
  }
  ZARN_RETURN_IF_ERROR(a.need("dst"));
  std::string text;
  Validator validate = [&src](std::string_view t) -> std::optional<std::string> {
    if (base::TrimASCIISpace(t).empty()) return "enter a directory";
    if (auto ok = sameDir(src, expandHome(t)); !ok) return ok.error().Message();
    return std::nullopt;
  };
  ZARN_RETURN_IF_ERROR(run([&] {
    return InputForm("Target directory",
                     "Created if it doesn't exist. The source folder structure is mirrored here.", &text,
                     validate);
  }));
  *dst = expandHome(text);
  return {};
}

// A failed preset listing or preset folder lookup just leaves the menu without names or the
// description without a folder. The first entry's empty value means no preset, which later leads
// settleSettings to promptCore.
bulkStatus presetMenu(std::string* presetName) {
  std::vector<std::string> names;
  if (auto listed = settings::List()) names = std::move(*listed);
  std::string dir;
  if (auto d = settings::PresetDir()) dir = std::move(*d);

  std::vector<Option> options = {{"Enter settings step by step", ""}};
  for (const std::string& name : names) options.push_back({"Preset: " + name, name});
  options.push_back({"Preset file at another path…", kPathSentinel});
  ZARN_RETURN_IF_ERROR(selectString(
      "Settings", "Presets are saved from the browser UI (zarn ui) into " + dir, options,
      presetName));
  // An empty value or a preset name is the final answer; only the sentinel leads on to the path
  // question.
  if (*presetName != kPathSentinel) return {};

  presetName->clear();
  std::string text;
  // A path is accepted only if it loads as a preset. The expanded path is then stored as the
  // preset name, and settleSettings resolves and loads it again.
  Validator validate = [](std::string_view t) -> std::optional<std::string> {
    if (auto loaded = settings::Load(expandHome(t)); !loaded) return loaded.error().Message();
    return std::nullopt;
  };
  ZARN_RETURN_IF_ERROR(run([&] { return InputForm("Preset file path", "", &text, validate); }));
  *presetName = expandHome(text);
  return {};
}

// Only flags that were given override, so a preset's other values stay.
void overrideSettings(settings::Settings& s, const bulkFlags& f) {
  if (f.has("format")) s.Format = f.format;
  if (f.has("mode")) s.Mode = f.mode;
  if (f.has("metadata")) s.Metadata = f.meta;
  if (f.has("fit")) s.Resize.Fit = f.fit;
  if (f.has("width")) s.Resize.Width = f.width;
  if (f.has("height")) s.Resize.Height = f.height;
  if (f.has("upscale")) s.Resize.Upscale = f.upscale;
  if (f.has("target-score")) {
    // A score of 0 or below turns target mode off even if the preset had it on; the score is
    // stored either way.
    s.Target.Enabled = f.targetScore > 0;
    s.Target.Score = f.targetScore;
  }
  if (f.has("min-quality")) s.Target.MinQuality = f.minQ;
  if (f.has("max-quality")) s.Target.MaxQuality = f.maxQ;
}

// Holds references only, so it must not outlive the plan and the flags; it is built for the one
// printSummary call.
struct summaryInput {
  const std::string& src;
  const std::string& dst;
  const std::string& presetName;
  const bulk::Scan& sc;
  const settings::Settings& s;
  const std::vector<std::string>& formats;
  const bulk::Preflight& checks;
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
  // Only JPEG, PNG and WebP with a positive count are listed, e.g. 7 JPEG and 5 PNG give "Files
  // found:   12 (7 JPEG, 5 PNG)".
  for (std::string_view format : {settings::kJpeg, settings::kPng, settings::kWebp}) {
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
  if (in.checks.Existing > 0) {
    out << fmt::format("Existing:      {} output(s) already exist → {}\n", in.checks.Existing,
                       in.existing);
  }
  if (!in.sc.Collisions.empty()) {
    out << fmt::format("Collisions:    {} renamed with the original extension\n",
                       in.sc.Collisions.size());
  }
  for (const std::string& line : in.s.Summary(in.formats)) out << line << "\n";
  if (in.s.Mode == settings::kLossless) {
    out << "Verification:  every output is decoded and compared pixel-for-pixel with the resized "
           "image\n";
    // This line is shown only in lossless mode, where the JPEG inputs counted by the preflight are
    // expected to fail.
    if (in.checks.FailingJpegs > 0) {
      out << Red(in.colour,
                 fmt::format("Warning:       {} JPEG file(s) will fail: JPEG has no lossless mode. "
                             "Choose png/webp/avif/jxl to include them.",
                             in.checks.FailingJpegs))
          << "\n";
    }
  }
  // Without a positive --max-memory, budgetBytes gives 0 and the summary shows DefaultMaxMemory
  // instead.
  int64_t budget = budgetBytes(in.maxMemMB);
  out << fmt::format("Workers:       {} (memory budget {})\n", in.workers,
                     bulk::HumanBytes(budget > 0 ? budget : bulk::DefaultMaxMemory()));
  out << "\n";
}

// What the flow has settled when it reaches the batch.
struct plan {
  // bulkMain fills these fields in order: paths, then settings, then the scan and its checks,
  // formats and the existing policy.
  std::string src;
  std::string dst;
  std::string presetName;
  settings::Settings s = settings::Base();
  bulk::Scan sc;
  bulk::Preflight checks;  // of sc
  std::vector<std::string> formats;
  bulk::ExistingPolicy existing = bulk::ExistingPolicy::kUnset;
  std::string existingText;  // as chosen, for the summary
};


// The preset, the settings flags and the core questions.
bulkStatus settleSettings(const bulkFlags& f, const asker& a, const deps::Status& st, plan& p) {
  p.presetName = f.preset;
  // The menu appears only when no --preset was given, someone can answer and no settings flag was
  // given.
  if (!f.has("preset") && a.interactive && !anySettingsFlag(f)) {
    ZARN_RETURN_IF_ERROR(presetMenu(&p.presetName));
  }
  if (!p.presetName.empty()) {
    // Settings are loaded from the preset first and flags override them afterwards; with no
    // preset, Base settings plus the flags go on to promptCore.
    ZARN_TRY(auto path, resolvePreset(p.presetName));
    ZARN_TRY(p.s, settings::Load(path));
  }
  overrideSettings(p.s, f);
  if (p.presetName.empty()) ZARN_RETURN_IF_ERROR(promptCore(p.s, f, a, st));
  return {};
}

// The scan, with the collision question and policy.
bulkStatus scanSource(const bulkFlags& f, const asker& a, plan& p) {
  // An empty value is treated as "fail"; an unknown value is an error only if the flag was
  // actually given.
  std::string collision = f.collision.empty() ? "fail" : f.collision;
  auto policy = bulk::ParseCollisionPolicy(collision);
  if (f.has("on-collision") && !policy) return base::Fail("--on-collision must be fail or suffix");
  if (!policy) policy = bulk::CollisionPolicy::kFail;
  ZARN_TRY(p.sc, bulk::ScanDir(p.src, p.dst, p.s, *policy));
  // The preflight is recomputed whenever the scan is, because the suffix policy changes output
  // names and so the collisions and existing outputs.
  p.checks = bulk::CheckBatch(p.sc, p.s, *policy);
  if (p.checks.NoJobs) return base::Failf("no PNG, JPEG or WebP files found in {}", p.src);

  // Without the flag the policy is "fail", so every collision is asked about.
  if (!p.checks.Collisions.empty() && !f.has("on-collision")) {
    // Shows at most five colliding lines before asking.
    printCollisions(p.sc, 5);
    ZARN_RETURN_IF_ERROR(a.need("on-collision"));
    const std::vector<Option> choices = {
        {"Add the original extension to the name (photo_png.webp, photo_jpg.webp)", "suffix"},
        {"Stop", "fail"},
    };
    std::string title = fmt::format("{} output name collision(s)", p.sc.Collisions.size());
    ZARN_RETURN_IF_ERROR(selectString(title, "", choices, &collision));
    // Choosing "fail" keeps the old scan, so its collisions remain and the check below lists up to
    // 20 of them and fails.
    policy = bulk::ParseCollisionPolicy(collision);
    if (policy == bulk::CollisionPolicy::kSuffix) {
      ZARN_TRY(p.sc, bulk::ScanDir(p.src, p.dst, p.s, *policy));
      p.checks = bulk::CheckBatch(p.sc, p.s, *policy);
    }
  }
  if (!p.checks.Collisions.empty()) {
    printCollisions(p.sc, 20);
    return base::Fail(
        "output name collisions; rerun with --on-collision=suffix or rename the files");
  }
  return {};
}

// Every output format against the dependency status.
bulkStatus checkFormats(const deps::Status& st, const plan& p) {
  // Only the first problem is reported. A problem not tied to lossless means the format itself is
  // missing, so the full dependency report is printed first.
  auto problems = st.Unusable(p.formats, p.s.Mode == settings::kLossless);
  if (problems.empty()) return {};
  const deps::FormatProblem& first = problems.front();
  if (!first.Lossless) {
    printDepsReport(st);
    return base::Failf("{} output is not available in this libvips build", upper(first.Format));
  }
  return base::Failf("lossless {}: {}", upper(first.Format), first.Reason);
}

// What happens to outputs that already exist.
bulkStatus settleExisting(const bulkFlags& f, const asker& a, plan& p) {
  std::string existing = f.existing;
  int64_t n = p.checks.Existing;
  // Asks only when outputs already exist and --existing was not given; otherwise the flag's text
  // is used as it stands.
  if (n > 0 && !f.has("existing")) {
    ZARN_RETURN_IF_ERROR(a.need("existing"), fmt::format("{} output file(s) already exist", n));
    const std::vector<Option> choices = {{"Overwrite them", "overwrite"},
                                         {"Skip those inputs", "skip"}};
    std::string title = fmt::format("{} output file(s) already exist in the target", n);
    ZARN_RETURN_IF_ERROR(selectString(title, "", choices, &existing));
  }
  // A given or chosen text that ParseExistingPolicy rejects ends the flow with a message naming
  // the two choices.
  auto policy = bulk::ParseExistingPolicy(existing);
  if (!policy) return base::Fail("--existing must be overwrite or skip");
  p.existing = *policy;
  p.existingText = existing;
  return {};
}

bulkStatus confirmRun(const bulkFlags& f, const asker& a, const plan& p) {
  // --yes starts without asking; with no terminal to answer and no --yes, the run refuses to
  // start.
  if (f.yes) return {};
  if (!a.interactive) return base::Fail("refusing to start without confirmation; pass --yes");
  // The question starts on yes; answering no becomes errAborted, which ends with exit code 130.
  bool go = true;
  std::string title = fmt::format("Process {} files?", p.sc.Jobs.size());
  ZARN_RETURN_IF_ERROR(confirm(title, "", &go));
  if (!go) return errAborted();
  return {};
}

// The batch under the caller's interrupt handler, with the walk errors as
// failed rows.
bulk::Report runBatch(const bulkFlags& f, const plan& p, const InterruptGuard& interrupt) {
  // Whatever the flow printed goes out before the batch starts writing progress to standard error.
  std::cout.flush();
  bulk::Options opt;
  opt.Existing = p.existing;
  opt.Workers = f.workers;
  opt.MaxMemory = budgetBytes(f.maxMemMB);
  opt.Progress = &std::cerr;
  opt.Score = f.score;
  opt.Bar = [](std::ostream& out) { return std::make_unique<terminalBar>(out); };
  bulk::Report rep = bulk::Run(interrupt.Token(), p.sc, p.s, opt);

  // Entries the scan could not list become failed rows, so they show in the report and count
  // toward the failure total.
  for (const std::string& walkErr : p.sc.WalkErrors) {
    bulk::FileResult r;
    r.Rel = walkErr;
    r.Err = base::Error("could not be listed");
    rep.Files.push_back(std::move(r));
  }
  // Sorting by relative path puts those rows among the processed files; because the sort is
  // stable, entries with equal paths keep their order.
  std::stable_sort(rep.Files.begin(), rep.Files.end(),
                   [](const bulk::FileResult& x, const bulk::FileResult& y) { return x.Rel < y.Rel; });
  return rep;
}

}  // namespace

// Prints at most limit lines followed by a count of the rest, e.g. 23 lines with a limit of 5 show
// five lines and "… and 18 more".
void printCollisions(const bulk::Scan& sc, size_t limit) {
  std::ostream& out = std::cout;
  out << "These inputs would write the same output file:\n";
  const std::vector<std::string> lines = sc.CollisionLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == limit) {
      out << fmt::format("  … and {} more\n", lines.size() - i);
      break;
    }
    out << "  " << lines[i] << "\n";
  }
}

bulkStatus bulkMain(bulkFlags& f, bool colour) {
  // --yes disables prompting even on a terminal, and so does standard input that is not a
  // terminal.
  asker a{.interactive = !f.yes && IsTerminal(STDIN_FILENO)};
  ZARN_TRY(const deps::Status st, StartEngine());

  plan p;
  // The order matters: the target check needs the source, the scan needs the settings, the format
  // checks and applyCompression need the formats from the scan, Validate runs once every answer is
  // in, and the existing question needs the preflight count.
  ZARN_RETURN_IF_ERROR(askSource(f, a, &p.src));
  ZARN_RETURN_IF_ERROR(askTarget(f, a, p.src, &p.dst));
  ZARN_RETURN_IF_ERROR(settleSettings(f, a, st, p));
  ZARN_RETURN_IF_ERROR(scanSource(f, a, p));
  p.formats = p.sc.OutputFormats(p.s);
  ZARN_RETURN_IF_ERROR(checkFormats(st, p));
  ZARN_RETURN_IF_ERROR(applyCompression(p.s, f, a, p.formats, !p.presetName.empty()));
  ZARN_RETURN_IF_ERROR(p.s.Validate());
  ZARN_RETURN_IF_ERROR(pipeline::CheckFixedOutputSize(p.s, p.formats));
  ZARN_RETURN_IF_ERROR(settleExisting(f, a, p));
  // A worker count below 1 becomes 1 before the summary and the batch both read it.
  if (f.workers < 1) f.workers = 1;
  printSummary({.src = p.src,
                .dst = p.dst,
                .presetName = p.presetName,
                .sc = p.sc,
                .s = p.s,
                .formats = p.formats,
                .checks = p.checks,
                .existing = p.existingText,
                .workers = f.workers,
                .maxMemMB = f.maxMemMB,
                .colour = colour});
  ZARN_RETURN_IF_ERROR(confirmRun(f, a, p));

  int64_t failed = 0;
  {
    // A terminate or hang-up (timeout, a service manager, a closed terminal)
    // stops the batch like Ctrl+C, so its temporary files are removed too.
    // Caught until the report is out, so a second signal cannot cut it off,
    // and ignored from then until the exit.
    InterruptGuard interrupt({SIGINT, SIGTERM, SIGHUP}, InterruptGuard::kKeepCaught);
    // The guard is passed to the batch so that runBatch can take the stop token from it.
    const bulk::Report rep = runBatch(f, p, interrupt);
    failed = rep.Print(std::cout, colour);
    std::cout.flush();
  }
  // The report has already listed the failures, so only the exit code 1 is returned, and RunBulk
  // prints nothing more.
  if (failed > 0) return exitCode(1);
  return {};
}

}  // namespace cli::detail
