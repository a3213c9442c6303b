// zarn bulk's settings questions: the core choices before the scan, and the
// quality and effort values per output format after it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "cli/bulk_questions.h"

namespace cli::detail {
namespace {

// Casting through unsigned char keeps bytes above 127 from reaching toupper as negative values.
// The result titles prompts such as "PNG quality (1–100)".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An unknown format falls back to its raw name as the label.
std::string_view formatLabel(std::string_view format) {
  const settings::FormatRules* f = settings::FindFormat(format);
  return f != nullptr ? f->DisplayName : format;
}

std::string_view qualityHelp(std::string_view format) {
  if (format == settings::kPng) {
    return "Lossy PNG reduces colours to a palette (with dithering). Higher = closer to the "
           "original.";
  }
  if (format == settings::kAvif) {
    return "AVIF quality numbers run lower than JPEG's for the same look (≈55 AVIF ~ 80 JPEG).";
  }
  return "Higher = better quality, larger files.";
}

}  // namespace

// Empty text returns all = -1 and an empty map, meaning nothing was given. A whole decimal sets
// all. Otherwise the text is split on commas into format=number pairs. For example,
// "jpeg=82,webp=78" gives per {jpeg: 82, webp: 78} and all -1. A repeated format keeps its last
// value.
base::Result<perFormat> parsePerFormat(std::string_view text) {
  perFormat out;
  if (text.empty()) return out;
  // The text is not trimmed here, so " 80 " is not a whole number. It then fails as a pair because
  // it has no '='.
  if (auto all = parseDecimal(text)) {
    out.all = *all;
    return out;
  }
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    std::string_view piece =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    std::string_view trimmed = base::TrimASCIISpace(piece);
    size_t eq = trimmed.find('=');
    std::optional<int64_t> number;
    // Only the piece is trimmed, not the value after '=', so "jpeg= 82" fails to parse.
    if (eq != std::string_view::npos) number = parseDecimal(trimmed.substr(eq + 1));
    // A piece without '=' lands here too, as does the empty piece after a trailing comma, which is
    // quoted as "".
    if (!number) {
      return base::Failf("cannot parse {}; use a number or format=number pairs",
                         base::Quote(piece));
    }
    // The key keeps any space before '=', so "jpeg =82" looks up "jpeg " and is refused. The
    // lookup is case-sensitive, so "JPEG" is refused as well.
    std::string_view key = trimmed.substr(0, eq);
    if (settings::FindFormat(key) == nullptr) return base::Failf("unknown format {}", base::Quote(key));
    out.per[std::string(key)] = *number;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // The pair form never yields a single number. With all below 0, applyCompression uses only the
  // map.
  out.all = -1;
  return out;
}

// Formats come in EncodeFormats order, after an optional leading Keep. An unavailable format stays
// selectable, but its label carries the Problems text, or empty text after "unavailable: " when
// none is recorded.
std::vector<Option> formatOptions(const deps::Status& st, bool includeKeep) {
  std::vector<Option> options;
  if (includeKeep) options.push_back({"Keep original format", settings::kKeep});
  for (std::string_view format : settings::EncodeFormats) {
    std::string name(format);
    std::string label(formatLabel(format));
    if (!st.IsAvailable(name)) {
      auto problem = st.Problems.find(name);
      label += fmt::format(" (unavailable: {})",
                           problem == st.Problems.end() ? std::string() : problem->second);
    }
    options.push_back({label, name});
  }
  return options;
}

// Returns null when the format has no quality field. applyCompression then neither sets nor asks a
// quality for it.
int64_t* qualityPtr(settings::Settings& s, std::string_view format) {
  return s.QualityField(format);
}

// Returns null when the format has no effort field, as with jpeg. applyCompression skips such
// formats in lossless mode.
int64_t* effortPtr(settings::Settings& s, std::string_view format) { return s.EffortField(format); }

// Each question is asked only when its flag is absent. a.need runs first, and without a terminal
// it fails with "missing --<name> (running non-interactively)", ending the flow. The order
// matters: the format decides whether mode is asked, and the fit decides whether sizes are asked.
bulkStatus promptCore(settings::Settings& s, const bulkFlags& f, const asker& a,
                      const deps::Status& st) {
  if (!f.has("format")) {
    ZARN_RETURN_IF_ERROR(a.need("format"));
    ZARN_RETURN_IF_ERROR(selectString("Output format", "", formatOptions(st, true), &s.Format));
  }
  if (!f.has("mode")) {
    // JPEG is set to lossy without any question, so non-interactive runs need no --mode for it.
    if (s.Format == settings::kJpeg) {
      s.Mode = settings::kLossy;
    } else {
      ZARN_RETURN_IF_ERROR(a.need("mode"));
      const std::vector<Option> modes = {
          {"Lossy — set a quality level", settings::kLossy},
          {"Lossless — set an effort level; every output is verified pixel-identical",
           settings::kLossless},
      };
      ZARN_RETURN_IF_ERROR(selectString("Compression mode", "", modes, &s.Mode));
    }
  }
  if (!f.has("metadata")) {
    ZARN_RETURN_IF_ERROR(a.need("metadata"));
    const std::vector<Option> metas = {
        {"Strip all (colours are converted to sRGB first so they don't shift)", settings::kStrip},
        {"Keep ICC colour profile only (drops camera data, GPS, XMP)", settings::kICC},
        {"Keep everything", settings::kAll},
    };
    ZARN_RETURN_IF_ERROR(
        selectString("Metadata (EXIF, XMP, ICC colour profile)", "", metas, &s.Metadata));
  }
  if (!f.has("fit")) {
    ZARN_RETURN_IF_ERROR(a.need("fit"));
    const std::vector<Option> fits = {
        {"Don't resize", settings::kNone},
        {"Fit inside a box (keep aspect ratio)", settings::kFit},
        {"Crop to fill a box (keep aspect ratio, trim the overflow, centred)", settings::kFill},
        {"Exact size (stretch, aspect ratio may change)", settings::kExact},
    };
    ZARN_RETURN_IF_ERROR(selectString("Resize", "", fits, &s.Resize.Fit));
  }
  // Without resizing, width, height and upscale are never asked.
  if (s.Resize.Fit == settings::kNone) return {};

  bool fit = s.Resize.Fit == settings::kFit;
  // Fit accepts 0 as no limit in that dimension. Fill and exact need at least 1 px. Every size is
  // capped at 100000.
  int64_t lo = fit ? 0 : 1;
  constexpr int64_t kHi = 100000;
  std::string_view sizeHelp = fit ? "0 = no limit" : "";
  if (!f.has("width")) {
    ZARN_RETURN_IF_ERROR(a.need("width"));
    ZARN_RETURN_IF_ERROR(inputInt("Target width (px)", sizeHelp, lo, kHi, &s.Resize.Width));
  }
  if (!f.has("height")) {
    ZARN_RETURN_IF_ERROR(a.need("height"));
    ZARN_RETURN_IF_ERROR(inputInt("Target height (px)", sizeHelp, lo, kHi, &s.Resize.Height));
  }
  // Upscale has no a.need, so a run without a terminal keeps the existing value instead of
  // failing.
  if (!f.has("upscale") && a.interactive) {
    std::string answer = "no";
    const std::vector<Option> choices = {{"Leave as is", "no"}, {"Upscale them", "yes"}};
    ZARN_RETURN_IF_ERROR(selectString("Images smaller than the target", "", choices, &answer));
    s.Resize.Upscale = answer == "yes";
  }
  return {};
}

// Both flags are parsed before any question, so bad text fails early. ZARN_TRY prefixes the error
// with the flag name, as in "--quality: cannot parse ...". For each format, a map entry beats the
// single number, and a single number below 0 changes nothing.
bulkStatus applyCompression(settings::Settings& s, const bulkFlags& f, const asker& a,
                            const std::vector<std::string>& formats, bool fromPreset) {
  ZARN_TRY(const perFormat quality, parsePerFormat(f.quality), "--quality");
  ZARN_TRY(const perFormat effort, parsePerFormat(f.effort), "--effort");

  bool lossless = s.Mode == settings::kLossless;
  // True when at least one output format supports the target-score search.
  bool targetable = std::any_of(formats.begin(), formats.end(),
                                [](const std::string& fmt) { return settings::TargetFormat(fmt); });

  // The method question appears only for lossy, interactive, non-preset runs where neither
  // --quality nor --target-score was given.
  if (!lossless && targetable && !fromPreset && !f.has("quality") && !f.has("target-score") &&
      a.interactive) {
    std::string method = "fixed";
    const std::vector<Option> methods = {
        {"A fixed quality number per format", "fixed"},
        {"A target visual quality — the smallest file per image that reaches it (SSIMULACRA2)",
         "target"},
    };
    ZARN_RETURN_IF_ERROR(selectString("How should quality be chosen?", "", methods, &method));
    if (method == "target") {
      // The prompt starts from the current score and accepts 30 to 95.
      int64_t score = static_cast<int64_t>(s.Target.Score);
      ZARN_RETURN_IF_ERROR(inputInt("Target SSIMULACRA2 score (30–95)",
                                    "90 = visually lossless · 85 = excellent · 80 = very high · "
                                    "70 = high · 50 = medium. Each image is encoded several "
                                    "times to find the lowest quality that reaches it.",
                                    30, 95, &score));
      s.Target.Enabled = true;
      s.Target.Score = static_cast<double>(score);
    }
  }

  for (const std::string& format : formats) {
    int64_t* q = qualityPtr(s, format);
    int64_t* e = effortPtr(s, format);
    if (q != nullptr) {
      // With --quality=jpeg=82 and only avif to write, there is no avif entry and all is -1, so
      // avif's quality stays as it was.
      if (auto it = quality.per.find(format); it != quality.per.end()) {
        *q = it->second;
      } else if (quality.all >= 0) {
        *q = quality.all;
      }
    }
    if (e != nullptr) {
      if (auto it = effort.per.find(format); it != effort.per.end()) {
        *e = it->second;
      } else if (effort.all >= 0) {
        *e = effort.all;
      }
    }
    // A lossy PNG gets a palette unless it comes from a preset without --quality. That case keeps
    // the preset's own palette choice.
    if (!lossless && format == settings::kPng && (f.has("quality") || !fromPreset)) {
      s.PNG.Palette = true;
    }
    // Flag values were applied above, but a preset run never asks anything.
    if (fromPreset) continue;

    if (lossless) {
      // A name without an effort field (jpeg, or one the validation will
      // refuse) has nothing to ask.
      if (f.has("effort") || e == nullptr) continue;
      // A negative --effort still counts as given through f.has, so no question follows even
      // though the field is unchanged.
      ZARN_RETURN_IF_ERROR(a.need("effort"));
      // The bounds come from settings::EffortRange for this format and appear in the title, for
      // example "PNG lossless effort (lo–hi)".
      settings::EffortBounds b = settings::EffortRange(format);
      std::string title = fmt::format("{} lossless effort ({}–{})", upper(format), b.Lo, b.Hi);
      ZARN_RETURN_IF_ERROR(inputInt(title,
                                    "Higher = smaller files, slower encoding. Output is "
                                    "identical in quality at every level.",
                                    b.Lo, b.Hi, e));
      continue;
    }
    // --quality skips the question for every format, even when its pairs name other formats. A
    // format left to the target search, or one without a quality field, is skipped too.
    if (f.has("quality") || (s.Target.Enabled && settings::TargetFormat(format)) || q == nullptr) {
      continue;
    }
    ZARN_RETURN_IF_ERROR(a.need("quality"));
    std::string title = fmt::format("{} quality (1–100)", upper(format));
    ZARN_RETURN_IF_ERROR(inputInt(title, qualityHelp(format), 1, 100, q));
  }
  return {};
}

}  // namespace cli::detail
