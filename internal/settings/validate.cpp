/*
 * Checks a Settings value against every rule and turns the settings into readable summary lines.
 * Validate runs each rule in statement order and hands every outcome to a Problems collector. The
 * collector's Result joins all the failures, so a caller gets one error listing every problem
 * rather than only the first. Summary builds labelled lines padded to 15 columns and adds one line
 * per requested format, taken from EncoderSummary. When target quality applies to a format,
 * EncoderSummary calls itself on a copy with the target off, then puts "quality per image" in
 * place of the fixed quality.
 */
#include <cctype>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "settings/settings.h"

namespace settings {
namespace {

// Both bounds are inclusive, and success is an empty Status; for example v=101, lo=1, hi=100 fails
// with "... must be between 1 and 100 (got 101)".
base::Status inRange(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) return base::Failf("{} must be between {} and {} (got {})", name, lo, hi, v);
  return {};
}

// Collects the message of every failed rule.
class Problems {
 public:
  void Add(std::string msg) { lines_.push_back(std::move(msg)); }
  // A successful status adds nothing, so callers can pass every inRange result without checking it
  // first.
  void Add(const base::Status& st) {
    if (!st) Add(st.error().Message());
  }
  // No messages means success; otherwise there is one failure whose messages are joined by '\n' in
  // the order they were added, with no trailing newline, e.g. "a" and "b" give "a\nb".
  base::Status Result() const {
    if (lines_.empty()) return {};
    std::string text;
    for (const auto& line : lines_) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return base::Fail(std::move(text));
  }

 private:
  std::vector<std::string> lines_;
};

// Linear scan with exact, case-sensitive comparison.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Anything other than k444 reads as "4:2:0", so even an invalid subsample is shown as 4:2:0.
std::string chroma(std::string_view subsample) { return subsample == k444 ? "4:4:4" : "4:2:0"; }

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values, which
// would be undefined.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// No rule stops the others; the order of these statements is the order of the joined messages,
// which the tests pin exactly.
base::Status Settings::Validate() const {
  Problems p;
  // "keep" is accepted before the format table is consulted.
  if (Format != kKeep && FindFormat(Format) == nullptr) {
    p.Add(fmt::format("format must be one of keep, jpeg, png, webp, avif, jxl (got {})", base::Quote(Format)));
  }
  if (!oneOf(Mode, {kLossy, kLossless})) {
    p.Add(fmt::format("mode must be lossy or lossless (got {})", base::Quote(Mode)));
  }
  // This check is independent of the mode and format checks, so lossless JPEG adds its own message
  // alongside any others.
  if (Mode == kLossless && Format == kJpeg) {
    p.Add("JPEG has no lossless mode; pick png, webp, avif or jxl for lossless output");
  }
  if (!oneOf(Metadata, {kStrip, kICC, kAll})) {
    p.Add(fmt::format("metadata must be strip, icc or all (got {})", base::Quote(Metadata)));
  }

  // With no resize the sizes are ignored entirely, so even -5 × -5 passes.
  if (Resize.Fit == kNone) {
    // Width, height and upscale are not used.
  } else if (Resize.Fit == kFit) {
    // Neither side may be negative and at least one must be positive, because 0 leaves that side
    // free: 1920 × 0 passes, while 0 × 0 and -1 × 300 fail.
    if (Resize.Width < 0 || Resize.Height < 0 || (Resize.Width == 0 && Resize.Height == 0)) {
      p.Add("fit resize needs a width and/or height greater than 0");
    }
  } else if (Resize.Fit == kExact || Resize.Fit == kFill) {
    if (Resize.Width <= 0 || Resize.Height <= 0) {
      p.Add(fmt::format("{} resize needs both width and height greater than 0", Resize.Fit));
    }
  } else {
    p.Add(fmt::format("resize fit must be none, fit, exact or fill (got {})", base::Quote(Resize.Fit)));
  }

  // Target fields are checked only when the target is enabled, so a disabled target may hold any
  // values.
  if (Target.Enabled) {
    if (Mode != kLossy) p.Add("target quality only applies to lossy mode");
    // The negated form also rejects NaN, since both comparisons are false for it; 10 and 99
    // themselves pass.
    if (!(Target.Score >= 10 && Target.Score <= 99)) {
      p.Add(fmt::format("target.score must be between 10 and 99 (got {})", base::FormatG(Target.Score)));
    }
    p.Add(inRange("target.min_quality", Target.MinQuality, 1, 100));
    p.Add(inRange("target.max_quality", Target.MaxQuality, 1, 100));
    // This runs alongside the range checks, so min 101 with max 0 yields three messages.
    if (Target.MinQuality > Target.MaxQuality) p.Add("target.min_quality must not exceed target.max_quality");
    if (Format != kKeep && !TargetFormat(Format)) {
      p.Add("target quality supports jpeg, webp, avif and jxl output");
    }
  }

  // The effort bounds are the format table's.
  auto effort = [&](std::string_view name, std::string_view format) {
    // Bounds come from the format table, and the value comes through the pointer EffortField
    // returns for that format; the tests show 0–9 for PNG and AVIF, 0–6 for WebP and 1–9 for JXL.
    EffortBounds b = EffortRange(format);
    p.Add(inRange(name, *EffortField(format), b.Lo, b.Hi));
  };
  // Every encoder's settings are checked whatever Format is chosen, so a bad value for an unused
  // encoder still fails.
  p.Add(inRange("jpeg.quality", JPEG.Quality, 1, 100));
  if (!oneOf(JPEG.Subsample, {k444, k420})) p.Add(R"(jpeg.subsample must be "444" or "420")");
  effort("png.compression", kPng);
  p.Add(inRange("png.quality", PNG.Quality, 1, 100));
  p.Add(inRange("png.colours", PNG.Colours, 2, 256));
  // Negated like the score check, so NaN and -0.01 both fail.
  if (!(PNG.Dither >= 0 && PNG.Dither <= 1)) p.Add("png.dither must be between 0 and 1");
  p.Add(inRange("webp.quality", WebP.Quality, 1, 100));
  effort("webp.effort", kWebp);
  p.Add(inRange("webp.alpha_quality", WebP.AlphaQuality, 1, 100));
  p.Add(inRange("avif.quality", AVIF.Quality, 1, 100));
  effort("avif.effort", kAvif);
  if (AVIF.BitDepth != 8 && AVIF.BitDepth != 10 && AVIF.BitDepth != 12) p.Add("avif.bit_depth must be 8, 10 or 12");
  if (!oneOf(AVIF.Subsample, {k444, k420})) p.Add(R"(avif.subsample must be "444" or "420")");
  p.Add(inRange("jxl.quality", JXL.Quality, 1, 100));
  effort("jxl.effort", kJxl);
  return p.Result();
}

// Four fixed lines come first, then a quality line only when the target is enabled, then one line
// per entry of formats in the given order.
std::vector<std::string> Settings::Summary(const std::vector<std::string>& formats) const {
  std::vector<std::string> lines;
  lines.push_back("Output format: " + Format);
  lines.push_back("Mode:          " + Mode);
  // An unrecognised metadata value gets an empty label, leaving "Metadata:      ".
  std::string meta = Metadata == kStrip ? "strip all"
                     : Metadata == kICC ? "keep ICC profile only"
                     : Metadata == kAll ? "keep everything"
                                        : "";
  lines.push_back("Metadata:      " + meta);
  if (Resize.Fit == kNone) {
    lines.push_back("Resize:        none");
  } else {
    // A zero side means unconstrained and prints as "any".
    auto side = [](int64_t v) { return v == 0 ? std::string("any") : fmt::format("{}", v); };
    std::string fit = Resize.Fit == kFit     ? "fit inside"
                      : Resize.Fit == kExact ? "exact size (stretch)"
                      : Resize.Fit == kFill  ? "crop to fill"
                                             : "";
    lines.push_back(fmt::format("Resize:        {} × {}, {}, {}, Lanczos3", side(Resize.Width), side(Resize.Height),
                                fit, Resize.Upscale ? "upscale smaller images" : "leave smaller images as is"));
  }
  if (Target.Enabled) {
    lines.push_back(fmt::format("Quality:       target SSIMULACRA2 ≥ {} (searching quality {}–{} per image)",
                                base::FormatG(Target.Score), Target.MinQuality, Target.MaxQuality));
  }
  for (const auto& f : formats) {
    // The upper-cased name plus colon is left-aligned in 15 columns, e.g. "WEBP:" followed by ten
    // spaces.
    lines.push_back(fmt::format("{:<15}{}", upper(f) + ":", EncoderSummary(f)));
  }
  return lines;
}

std::string Settings::EncoderSummary(std::string_view format) const {
  // The recursion ends because the copy has Target disabled. Only text that starts with "quality"
  // and contains ", " is rewritten: "quality 55, effort 4, 8-bit, chroma 4:2:0" becomes "quality
  // per image, effort 4, 8-bit, chroma 4:2:0". Lossless texts such as "lossless, effort 4" come
  // back unchanged.
  if (Target.Enabled && TargetFormat(format)) {
    // The search picks the quality, so the fixed one is not shown.
    Settings fixed = *this;
    fixed.Target.Enabled = false;
    std::string text = fixed.EncoderSummary(format);
    size_t comma = text.find(", ");
    if (text.starts_with("quality") && comma != std::string::npos) return "quality per image" + text.substr(comma);
    return text;
  }
  bool lossless = Mode == kLossless;
  if (format == kJpeg) {
    return fmt::format("quality {}, chroma {}, progressive {}, optimise coding {}", JPEG.Quality,
                       chroma(JPEG.Subsample), JPEG.Progressive, JPEG.Optimize);
  }
  if (format == kPng) {
    // PNG prints as lossless either in lossless mode or when palette is off.
    if (lossless || !PNG.Palette) return fmt::format("lossless, compression effort {}", PNG.Compression);
    return fmt::format("palette {} colours, quality {}, dither {:.2f}, compression {}", PNG.Colours, PNG.Quality,
                       PNG.Dither, PNG.Compression);
  }
  if (format == kWebp) {
    if (lossless) return fmt::format("lossless, effort {}", WebP.Effort);
    return fmt::format("quality {}, effort {}, sharp YUV {}, alpha quality {}", WebP.Quality, WebP.Effort,
                       WebP.SmartSubsample, WebP.AlphaQuality);
  }
  if (format == kAvif) {
    if (lossless) return fmt::format("lossless, effort {}", AVIF.Effort);
    return fmt::format("quality {}, effort {}, {}-bit, chroma {}", AVIF.Quality, AVIF.Effort, AVIF.BitDepth,
                       chroma(AVIF.Subsample));
  }
  if (format == kJxl) {
    if (lossless) return fmt::format("lossless, effort {}", JXL.Effort);
    return fmt::format("quality {}, effort {}", JXL.Quality, JXL.Effort);
  }
  // Unknown names, "keep" included, give an empty string.
  return "";
}

}  // namespace settings
