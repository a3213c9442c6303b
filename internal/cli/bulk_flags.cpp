// zarn bulk's flags, its exit codes and the small helpers its questions are
// built from.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "base/threads.h"
#include "cli/bulk_cmd.h"
#include "cli/bulk_flags.h"
#include "cli/bulk_flow.h"
#include "cli/color.h"
#include "cli/term.h"

namespace cli {
namespace detail {

// RunBulk tests IsAborted before anything else, so this outcome prints "Cancelled." and exits with
// 130; the "aborted" message itself is never printed there.
bulkError bulkError::Aborted() {
  bulkError e(base::Error("aborted"));
  e.aborted_ = true;
  return e;
}

// RunBulk returns the stored code before it reaches the message, so "exit N" is never printed; it
// only gives the error a readable text.
bulkError bulkError::Exit(int code) {
  bulkError e(base::Error(fmt::format("exit {}", code)));
  e.code_ = code;
  return e;
}

// Each Var call registers the address of a field of *f, which is why the record lives on the heap
// and cannot be copied. Every default except workers is zero, empty or false, so whether a flag
// was given is told by has(), not by its value.
std::unique_ptr<bulkFlags> newBulkFlags() {
  auto f = std::make_unique<bulkFlags>();
  FlagSet& fs = f->fs;
  fs.StringVar(&f->src, "src", "", "source directory (searched recursively)");
  fs.StringVar(&f->dst, "dst", "", "target directory (folder structure is mirrored)");
  fs.StringVar(&f->preset, "preset", "",
               "preset name (saved from the browser UI) or path to a preset .json");
  fs.StringVar(&f->format, "format", "", "output format: keep|jpeg|png|webp|avif|jxl");
  fs.StringVar(&f->mode, "mode", "", "compression mode: lossy|lossless");
  fs.StringVar(&f->meta, "metadata", "", "metadata: strip|icc|all");
  fs.StringVar(&f->quality, "quality", "",
               "lossy quality 1-100, for all formats (\"80\") or per format (\"jpeg=82,webp=78\")");
  fs.StringVar(&f->effort, "effort", "",
               "encoder effort, for all formats (\"6\") or per format (\"png=9,webp=6,avif=4,jxl=7\")");
  fs.StringVar(&f->fit, "fit", "", "resize: none|fit|exact|fill");
  fs.IntVar(&f->width, "width", 0, "target width in pixels (0 = any, fit mode only)");
  fs.IntVar(&f->height, "height", 0, "target height in pixels (0 = any, fit mode only)");
  fs.BoolVar(&f->upscale, "upscale", false,
             "enlarge images smaller than the target (default: leave as is)");
  fs.StringVar(&f->collision, "on-collision", "",
               "when two inputs map to one output (a.png + a.jpg → a.webp): fail|suffix");
  fs.StringVar(&f->existing, "existing", "", "when an output file already exists: overwrite|skip");
  fs.IntVar(&f->workers, "workers", base::UsableProcessors(), "parallel workers");
  fs.IntVar(&f->maxMemMB, "max-memory", 0,
            "memory budget in MB for images being processed at once (default: a quarter of RAM)");
  fs.FloatVar(&f->targetScore, "target-score", 0,
              "lossy only: pick the lowest quality per image whose SSIMULACRA2 score reaches this "
              "(90 visually lossless, 80 very high, 70 high)");
  fs.IntVar(&f->minQ, "min-quality", 0, "target mode: lowest quality to try (default 10)");
  fs.IntVar(&f->maxQ, "max-quality", 0, "target mode: highest quality to try (default 98)");
  fs.BoolVar(&f->score, "score", false,
             "report the SSIMULACRA2 score of every output (slower; always on with --target-score)");
  fs.BoolVar(&f->yes, "yes", false, "don't prompt; fail if a needed value is missing (for scripts)");
  fs.BoolVar(&f->noColor, "no-color", false, "disable coloured output");
  return f;
}

// Succeeds whenever someone can answer; otherwise names the flag that would have been asked for,
// e.g. need("src") gives "missing --src (running non-interactively)".
base::Status asker::need(std::string_view flag) const {
  if (interactive) return {};
  return base::Failf("missing --{} (running non-interactively)", flag);
}

// A failure from the form passes through ZARN_TRY unchanged; only FormEnd::kAborted becomes
// errAborted, and any other end counts as success.
bulkStatus run(const std::function<base::Result<FormEnd>()>& field) {
  // What is already on standard output belongs above the question.
  std::cout.flush();
  ZARN_TRY(auto end, field());
  if (end == FormEnd::kAborted) return errAborted();
  return {};
}

bulkStatus selectString(std::string_view title, std::string_view description,
                        const std::vector<Option>& options, std::string* dst) {
  return run([&] { return SelectForm(title, description, options, dst); });
}

// Accepts at most one leading sign followed only by ASCII digits, so spaces, "4.5", "0x10", "" and
// a lone "-" all give nothing. The sign is stripped first because from_chars does not accept a
// leading '+'.
std::optional<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with its sign so that the lowest value fits.
  std::string withSign = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), v);
  // A magnitude beyond int64_t makes from_chars report result_out_of_range: "9223372036854775808"
  // gives nothing, while "-9223372036854775808" parses as INT64_MIN.
  if (ec != std::errc() || end != withSign.data() + withSign.size()) return std::nullopt;
  return v;
}

// Surrounding ASCII space is trimmed first, so "  42  " passes. Text that does not parse,
// including one that overflows, gets "enter a whole number"; a parsed value outside the inclusive
// range lo..hi gets "must be between lo and hi".
std::optional<std::string> checkWholeNumber(std::string_view text, int64_t lo, int64_t hi) {
  auto v = parseDecimal(base::TrimASCIISpace(text));
  if (!v) return "enter a whole number";
  if (*v < lo || *v > hi) return fmt::format("must be between {} and {}", lo, hi);
  return std::nullopt;
}

bulkStatus inputInt(std::string_view title, std::string_view description, int64_t lo, int64_t hi,
                    int64_t* dst) {
  // The input starts out holding the current value, so accepting it unchanged keeps that value.
  std::string text = fmt::format("{}", *dst);
  Validator validate = [lo, hi](std::string_view t) { return checkWholeNumber(t, lo, hi); };
  ZARN_RETURN_IF_ERROR(run([&] { return InputForm(title, description, &text, validate); }));
  // Parses the same trimmed text the validator checked; an abort returns above, so *dst changes
  // only when the form ends normally and the text parses.
  if (auto v = parseDecimal(base::TrimASCIISpace(text))) *dst = *v;
  return {};
}

bulkStatus confirm(std::string_view title, std::string_view description, bool* dst) {
  return run([&] { return ConfirmForm(title, description, dst); });
}

}  // namespace detail

// A parse outcome other than kOk (a flag error or help) gives 2. After that, an abort gives 130,
// an Exit outcome its own code, and any other error is printed with an "Error: " prefix and gives
// 1.
int RunBulk(std::span<const std::string> args) {
  auto f = detail::newBulkFlags();
  if (f->fs.Parse(args) != ParseOutcome::kOk) return 2;
  // Records every flag named on the command line, even when its value equals the default, so that
  // has() can tell the two apart.
  for (const std::string& name : f->fs.Given()) f->set[name] = true;
  // Colour only when it was not turned off and standard output is a terminal.
  bool colour = !f->noColor && IsTerminal(STDOUT_FILENO);

  auto result = detail::bulkMain(*f, colour);
  // Flushes standard output before anything goes to standard error, so the report comes before the
  // closing message.
  std::cout.flush();
  if (result) return 0;
  const detail::bulkError& e = result.error();
  if (e.IsAborted()) {
    std::cerr << "Cancelled.\n";
    return 130;
  }
  if (auto code = e.ExitCode()) return *code;
  std::cerr << Red(colour, "Error: ") << e.Message() << "\n";
  return 1;
}

}  // namespace cli
