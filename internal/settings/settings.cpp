#include "settings/settings.h"

namespace settings {
namespace {

const Settings& baseSettings() {
  static const Settings kBase = [] {
    Settings s;
    s.Version = CurrentVersion;
    s.Resize = {.Fit = "none", .Width = 0, .Height = 0, .Upscale = false};
    s.Target = {.Enabled = false, .Score = 80, .MinQuality = 10, .MaxQuality = 98};
    s.JPEG = {.Quality = 82, .Subsample = "420", .Progressive = true, .Optimize = true};
    s.PNG = {.Compression = 6, .Palette = false, .Quality = 90, .Colours = 256, .Dither = 1.0};
    s.WebP = {.Quality = 80, .Effort = 4, .SmartSubsample = true, .AlphaQuality = 100, .NearLossless = false};
    s.AVIF = {.Quality = 55, .Effort = 4, .BitDepth = 8, .Subsample = "420"};
    s.JXL = {.Quality = 80, .Effort = 7};
    return s;
  }();
  return kBase;
}

}  // namespace

Settings Base() { return baseSettings(); }

bool TargetFormat(std::string_view format) {
  return format == "jpeg" || format == "webp" || format == "avif" || format == "jxl";
}

bool SupportsLossless(std::string_view format) {
  return format == "png" || format == "webp" || format == "avif" || format == "jxl";
}

EffortBounds EffortRange(std::string_view format) {
  if (format == "png") return {0, 9, true};
  if (format == "webp") return {0, 6, true};
  if (format == "avif") return {0, 9, true};
  if (format == "jxl") return {1, 9, true};
  return {};
}

std::string Extension(std::string_view format) {
  if (format == "jpeg") return ".jpg";
  if (format == "png" || format == "webp" || format == "avif" || format == "jxl") {
    return "." + std::string(format);
  }
  return "";
}

std::string Settings::OutputFormat(std::string_view input) const {
  if (Format == "keep") return std::string(input);
  return Format;
}

int64_t* Settings::QualityField(std::string_view format) {
  if (format == "jpeg") return &JPEG.Quality;
  if (format == "png") return &PNG.Quality;
  if (format == "webp") return &WebP.Quality;
  if (format == "avif") return &AVIF.Quality;
  if (format == "jxl") return &JXL.Quality;
  return nullptr;
}

int64_t* Settings::EffortField(std::string_view format) {
  if (format == "png") return &PNG.Compression;
  if (format == "webp") return &WebP.Effort;
  if (format == "avif") return &AVIF.Effort;
  if (format == "jxl") return &JXL.Effort;
  return nullptr;
}

}  // namespace settings
