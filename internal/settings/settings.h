// The compression-settings record shared by every front end, its base
// values, the format rules, validation, summary lines, its JSON text and the
// preset files kept in the user's configuration folder.
#ifndef ZARN_SETTINGS_SETTINGS_H_
#define ZARN_SETTINGS_SETTINGS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace settings {

inline constexpr int64_t CurrentVersion = 1;

// The values the string fields below take, spelled as in the JSON form.
// Code compares against these names, never against its own copy of the text.
// Character arrays, so that a string field or a table row takes one as is.

// Format: an encoder's name, or kKeep for each image's own input format.
// The encoder names are also the input format names.
inline constexpr char kJpeg[] = "jpeg";
inline constexpr char kPng[] = "png";
inline constexpr char kWebp[] = "webp";
inline constexpr char kAvif[] = "avif";
inline constexpr char kJxl[] = "jxl";
inline constexpr char kKeep[] = "keep";

// Mode.
inline constexpr char kLossy[] = "lossy";
inline constexpr char kLossless[] = "lossless";

// Metadata: none, the ICC profile only, or everything.
inline constexpr char kStrip[] = "strip";
inline constexpr char kICC[] = "icc";
inline constexpr char kAll[] = "all";

// Resize::Fit.
inline constexpr char kNone[] = "none";
inline constexpr char kFit[] = "fit";
inline constexpr char kFill[] = "fill";
inline constexpr char kExact[] = "exact";

// JPEG::Subsample and AVIF::Subsample: no chroma subsampling, or 4:2:0.
inline constexpr char k444[] = "444";
inline constexpr char k420[] = "420";

// The output encoders in their fixed order.
inline constexpr std::array<std::string_view, 5> EncodeFormats = {kJpeg, kPng, kWebp, kAvif, kJxl};

struct Resize {
  std::string Fit;  // kNone, kFit, kFill or kExact
  int64_t Width = 0;
  int64_t Height = 0;
  bool Upscale = false;
  bool operator==(const Resize&) const = default;
};

struct Target {
  bool Enabled = false;
  double Score = 0;
  int64_t MinQuality = 0;
  int64_t MaxQuality = 0;
  bool operator==(const Target&) const = default;
};

struct JPEG {
  int64_t Quality = 0;
  std::string Subsample;  // k444 or k420
  bool Progressive = false;
  bool Optimize = false;
  bool operator==(const JPEG&) const = default;
};

struct PNG {
  int64_t Compression = 0;
  bool Palette = false;
  int64_t Quality = 0;
  int64_t Colours = 0;
  double Dither = 0;
  bool operator==(const PNG&) const = default;
};

struct WebP {
  int64_t Quality = 0;
  int64_t Effort = 0;
  bool SmartSubsample = false;
  int64_t AlphaQuality = 0;
  bool NearLossless = false;
  bool operator==(const WebP&) const = default;
};

struct AVIF {
  int64_t Quality = 0;
  int64_t Effort = 0;
  int64_t BitDepth = 0;
  std::string Subsample;  // k444 or k420
  bool operator==(const AVIF&) const = default;
};

struct JXL {
  int64_t Quality = 0;
  int64_t Effort = 0;
  bool operator==(const JXL&) const = default;
};

struct Settings {
  int64_t Version = 0;
  std::string Format;    // kKeep or an encoder name
  std::string Mode;      // kLossy or kLossless
  std::string Metadata;  // kStrip, kICC or kAll
  settings::Resize Resize;
  settings::Target Target;
  settings::JPEG JPEG;
  settings::PNG PNG;
  settings::WebP WebP;
  settings::AVIF AVIF;
  settings::JXL JXL;

  bool operator==(const Settings&) const = default;

  // Every failed rule, in rule order, one message per line.
  base::Status Validate() const;

  // The aligned lines describing the settings, with one encoder line per
  // entry of formats.
  std::vector<std::string> Summary(const std::vector<std::string>& formats) const;

  // The encoder text of one output format; empty for any other name.
  std::string EncoderSummary(std::string_view format) const;

  // input when Format is "keep", otherwise Format.
  std::string OutputFormat(std::string_view input) const;

  // The quality or effort field of a format's encoder, or null when the
  // format has none.
  int64_t* QualityField(std::string_view format);
  const int64_t* QualityField(std::string_view format) const;
  int64_t* EffortField(std::string_view format);
  const int64_t* EffortField(std::string_view format) const;
};

// A fresh copy of the base settings every front end starts from.
Settings Base();

struct EffortBounds {
  int64_t Lo = 0;
  int64_t Hi = 0;
  bool Known = false;
};

// The largest image an encoder of the libraries we build against writes;
// a bound of 0 means the encoder sets none of its own.
struct SizeLimit {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Pixels = 0;       // width × height
  int64_t LossyPixels = 0;  // width × height, in lossy mode only
};

// What the program knows of one output format. The table holds the formats
// of EncodeFormats in that order; the functions below are lookups in it.
struct FormatRules {
  std::string_view Name;         // "jpeg"
  std::string_view DisplayName;  // "JPEG", "PNG", "WebP", "AVIF", "JPEG XL"
  std::string_view Extension;    // ".jpg"
  bool TargetSearch = false;     // takes part in the target-quality search
  bool Lossless = false;         // has a lossless mode
  EffortBounds Effort;           // unknown when the encoder has no effort
  // The format's quality and effort fields in a record; Effort may be null.
  int64_t* (*QualityOf)(Settings&) = nullptr;
  int64_t* (*EffortOf)(Settings&) = nullptr;
  SizeLimit MaxSize;
};

// The rules of every output format, in EncodeFormats order.
std::span<const FormatRules> Formats();
// The rules of one output format, or null for any other name ("keep" too).
const FormatRules* FindFormat(std::string_view format);

// Formats with a target-quality search: jpeg, webp, avif, jxl.
bool TargetFormat(std::string_view format);
// Formats with a lossless mode: png, webp, avif, jxl.
bool SupportsLossless(std::string_view format);

// The effort bounds validation applies; unknown for jpeg and other names.
EffortBounds EffortRange(std::string_view format);

// The output file extension (".jpg" for jpeg), "" for any other name.
std::string Extension(std::string_view format);

// Fails when the format's encoder cannot write an image of this size in
// this mode (kLossy or kLossless), with "output too large for <format>: W × H
// pixels (the limit is ...)". Other names pass.
base::Status CheckOutputSize(std::string_view format, std::string_view mode, int64_t width,
                             int64_t height);

// --- JSON text ---

enum class UnknownKeys { kIgnore, kRefuse };

// Decodes the first JSON value of text over a copy of the base settings:
// present members replace base values field by field, nested records too;
// null leaves a value as it was; anything after the first value is not read.
base::Result<Settings> DecodeJSON(std::string_view text, UnknownKeys unknown);

// The JSON form with every key, in record order. With indent, two spaces per
// level and no final newline; without, the compact form.
std::string EncodeJSON(const Settings& s, bool indent);

// --- Preset files ---

// <user configuration folder>/zarn/presets; creates nothing.
base::Result<std::string> PresetDir();

// The file of a preset name (trimmed), after checking the name rule.
base::Result<std::string> PresetPath(std::string_view name);

// Validates s with version 1 and writes it as the named preset, replacing
// any preset of that name in one rename. Returns the path written.
base::Result<std::string> Save(std::string_view name, Settings s);

// Reads a preset file: unknown keys refused, version 1 only, validated.
base::Result<Settings> Load(const std::string& path);

// The names of the presets in the preset folder, in byte order; a missing
// folder is an empty list.
base::Result<std::vector<std::string>> List();

}  // namespace settings

#endif  // ZARN_SETTINGS_SETTINGS_H_
