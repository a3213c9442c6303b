/*
 * Formats a batch's results as a fixed-width text table with file rows, a totals row and summary
 * lines, optionally coloured. Report::Sum classifies each file once as failed, skipped or written
 * and adds sizes and scores only for written files. Print builds its totals row and summary from
 * that same Sum, so table and summary agree. Padding counts characters, not bytes, and the Q and
 * Score columns appear only when some file has a quality or a score.
 */
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "base/ansi.h"
#include "base/text.h"
#include "bulk/report.h"
#include "bulk/run.h"

namespace bulk {
namespace detail {
namespace {

// Length of the UTF-8 sequence at s[i]; a byte that starts none counts as one
// character of its own.
size_t runeLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the expected length: 110xxxxx two, 1110xxxx three, 11110xxx four; a stray
  // continuation byte or a truncated or broken sequence counts as one.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}


// "%7.1f" with Go's spelling of the special values.
std::string score71(double v) {
  // NaN and infinities are spelled out, right-aligned in the same seven columns as numbers.
  if (std::isnan(v)) return fmt::format("{:>7}", "NaN");
  if (std::isinf(v)) return fmt::format("{:>7}", v > 0 ? "+Inf" : "-Inf");
  return fmt::format("{:7.1f}", v);
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    // find gives npos on the last line, which the min turns into the text's end; the removal of
    // end + 1 is clamped the same way, so the final line empties the text.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = base::TrimASCIISpace(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    // Order matters: a kept "decode: X" swallows a later "X", but a kept "X" does not swallow a
    // later "decode: X".
    const bool repeat = std::ranges::any_of(kept, [&](std::string_view k) {
      return k == line ||
             (k.size() > line.size() + 2 && k.ends_with(line) && k.substr(0, k.size() - line.size()).ends_with(": "));
    });
    if (!repeat) kept.push_back(line);
  }
  std::string out;
  for (std::string_view k : kept) {
    if (!out.empty()) out += "; ";
    out += k;
  }
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += runeLen(s, i)) ++n;
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CharCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = CharCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out += s;
  return out;
}

std::string ShownName(std::string_view rel) {
  constexpr size_t kMax = 60;
  if (rel.size() <= kMax) return std::string(rel);
  // For a 65-byte name, from is 6, leaving 59 bytes after the "…"; at most three continuation
  // bytes are skipped, the most a UTF-8 character has.
  size_t from = rel.size() - (kMax - 1);
  // Start on a character, never inside one.
  for (int k = 0; k < 3 && from < rel.size() && (static_cast<unsigned char>(rel[from]) & 0xC0) == 0x80; ++k) ++from;
  return "…" + std::string(rel.substr(from));
}

std::string Pct(int64_t in, int64_t out) {
  if (in == 0) return "-";
  // Negative when the output grew: 800 in and 900 out give -12.5%.
  double saved = (1 - static_cast<double>(out) / static_cast<double>(in)) * 100;
  return fmt::format("{:.1f}%", saved);
}

std::string GoDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1'000'000;
  int64_t ns = d.count();
  // Round to whole milliseconds, halves away from zero.
  int64_t rem = ns % kMs;
  // % keeps the sign of ns, so both sides round away from zero: -1500us gives rem -500000, then
  // -1000000, then -2ms.
  ns -= rem;
  if (rem >= kMs / 2) ns += kMs;
  if (rem <= -kMs / 2) ns -= kMs;
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as -(ns + 1) + 1 keeps the most negative value from overflowing.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  uint64_t ms = u / static_cast<uint64_t>(kMs);
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  uint64_t totalSec = ms / 1000;
  uint64_t frac = ms % 1000;
  std::string secs = fmt::format("{}", totalSec % 60);
  if (frac != 0) {
    // Three digits with trailing zeros dropped: 1500ms gives "1.5s" and 3723004ms gives
    // "1h2m3.004s".
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  uint64_t mins = totalSec / 60;
  if (mins == 0) return sign + secs + "s";
  uint64_t hours = mins / 60;
  if (hours == 0) return fmt::format("{}{}m{}s", sign, mins, secs);
  return fmt::format("{}{}h{}m{}s", sign, hours, mins % 60, secs);
}

}  // namespace detail

Totals Report::Sum() const {
  Totals t;
  for (const FileResult& f : Files) {
    // A failed file counts even if sizes were read before it failed; a written file counts as
    // missing its target only when it was scored and TargetMet is false.
    if (f.Err) {
      ++t.Failed;
      if (f.Err->Is(base::ErrorKind::kVerify)) ++t.VerifyFailed;
    } else if (!f.Skipped.empty()) {
      ++t.Skipped;
    } else {
      ++t.Written;
      t.InBytes += f.InSize;
      t.OutBytes += f.OutSize;
      if (f.Score) {
        ++t.Scored;
        t.ScoreSum += *f.Score;
        if (f.TargetMet.has_value() && !*f.TargetMet) ++t.Missed;
      }
    }
  }
  return t;
}

int64_t Report::Print(std::ostream& out, bool colour) const {
  using detail::PadLeft;
  using detail::PadRight;
  const auto [red, green, yellow, dim, reset] = base::Palette::For(colour);

  // The name column is at least as wide as the totals label, sized from all files, and at most 60,
  // the width ShownName cuts to.
  size_t nameW = fmt::format("Total ({} files)", Files.size()).size();
  bool showQ = false;
  bool showScore = false;
  for (const FileResult& f : Files) {
    nameW = std::max(nameW, std::min<size_t>(f.Rel.size(), 60));
    showQ = showQ || f.Quality > 0;
    showScore = showScore || f.Score.has_value();
  }
  std::string extraHeader;
  size_t extraW = 0;
  if (showQ) {
    extraHeader += "  " + PadLeft("Q", 4);
    extraW += 6;
  }
  if (showScore) {
    extraHeader += "  " + PadLeft("Score", 7);
    extraW += 9;
  }

  std::string text;
  text += fmt::format("\n{}  {}  {}  {}{}  {}\n", PadRight("File", nameW), PadLeft("Original", 10),
                      PadLeft("Final", 10), PadLeft("Saved", 7), extraHeader, PadLeft("Time", 8));
  std::string rule;
  // The rule is the name width plus 44, plus 6 for Q and 9 for Score; with no files it is 15 + 44
  // = 59 dashes.
  for (size_t i = 0; i < nameW + extraW + 44; ++i) rule += "─";
  rule += '\n';
  text += rule;

  const Totals t = Sum();
  for (const FileResult& f : Files) {
    std::string name = detail::ShownName(f.Rel);
    if (f.Err) {
      text += fmt::format("{}{}  FAILED: {}{}\n", red, PadRight(name, nameW), detail::OneLine(f.Err->Message()), reset);
      continue;
    }
    if (!f.Skipped.empty()) {
      text += fmt::format("{}{}  skipped: {}{}\n", yellow, PadRight(name, nameW), f.Skipped, reset);
      continue;
    }
    std::string cells;
    if (showQ) cells += "  " + (f.Quality > 0 ? fmt::format("{:4}", f.Quality) : PadLeft("-", 4));
    if (showScore) {
      if (f.Score) {
        // A missed target puts "!" in the cell's trailing column, which otherwise holds a space so
        // rows stay aligned.
        if (f.TargetMet.has_value() && !*f.TargetMet) {
          cells += fmt::format("  {}{}!{}", yellow, detail::score71(*f.Score), reset);
        } else {
          cells += fmt::format("  {} ", detail::score71(*f.Score));
        }
      } else {
        cells += "  " + PadLeft("-", 7) + " ";
      }
    }
    std::string mark = f.Verified ? fmt::format("{} ✓{}", green, reset) : "";
    text += fmt::format("{}  {}  {}  {}{}  {}{}\n", PadRight(name, nameW), PadLeft(HumanBytes(f.InSize), 10),
                        PadLeft(HumanBytes(f.OutSize), 10), PadLeft(detail::Pct(f.InSize, f.OutSize), 7), cells,
                        PadLeft(detail::GoDuration(f.Duration), 8), mark);
  }
  text += rule;

  std::string totalCells;
  if (showQ) totalCells += "  " + PadLeft("", 4);
  if (showScore) {
    // The mean covers scored files only; with none, the cell stays blank but keeps its width.
    totalCells += t.Scored > 0 ? fmt::format("  {} ", detail::score71(t.ScoreSum / static_cast<double>(t.Scored)))
                             : "  " + PadLeft("", 7) + " ";
  }
  // The label counts written files, while the column width was sized from all files.
  text += fmt::format("{}  {}  {}  {}{}  {}\n", PadRight(fmt::format("Total ({} files)", t.Written), nameW),
                      PadLeft(HumanBytes(t.InBytes), 10), PadLeft(HumanBytes(t.OutBytes), 10),
                      PadLeft(detail::Pct(t.InBytes, t.OutBytes), 7),
                      totalCells, PadLeft(detail::GoDuration(Elapsed), 8));
  text += "\n";

  text += fmt::format("{}{} written{}", green, t.Written, reset);
  if (Mode == settings::kLossless && t.Written > 0) text += fmt::format(" {}(all ✓ decoded and verified pixel-identical){}", dim, reset);
  if (t.Skipped > 0) text += fmt::format(", {}{} skipped{}", yellow, t.Skipped, reset);
  if (t.Failed > 0) text += fmt::format(", {}{} failed{}", red, t.Failed, reset);
  text += fmt::format(" in {}\n", detail::GoDuration(Elapsed));
  if (showScore) {
    text += fmt::format(
        "{}Score = SSIMULACRA2 vs the resized original (90 visually lossless, 80 very high, 70 high, 50 medium); "
        "total row = average.{}\n",
        dim, reset);
  }
  if (t.Missed > 0) {
    text += fmt::format("{}{} file(s) marked ! did not reach the target score even at the maximum quality.{}\n",
                        yellow, t.Missed, reset);
  }
  if (t.VerifyFailed > 0) {
    text += fmt::format("{}{} file(s) FAILED lossless verification — their outputs were NOT written.{}\n", red,
                        t.VerifyFailed, reset);
  }
  // Errors of the stream are the caller's business; the count is returned either way.
  out << text;
  out.flush();
  return t.Failed;
}

}  // namespace bulk
