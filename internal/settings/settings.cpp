#include "settings/settings.h"

#include <iterator>

#include <fmt/format.h>

namespace settings {
namespace {

const Settings& baseSettings() {
  static const Settings kBase = [] {
    Settings s;
    s.Version = CurrentVersion;
    s.Resize = {.Fit = kNone, .Width = 0, .Height = 0, .Upscale = false};
    s.Target = {.Enabled = false, .Score = 80, .MinQuality = 10, .MaxQuality = 98};
    s.JPEG = {.Quality = 82, .Subsample = k420, .Progressive = true, .Optimize = true};
    s.PNG = {.Compression = 6, .Palette = false, .Quality = 90, .Colours = 256, .Dither = 1.0};
    s.WebP = {.Quality = 80, .Effort = 4, .SmartSubsample = true, .AlphaQuality = 100, .NearLossless = false};
    s.AVIF = {.Quality = 55, .Effort = 4, .BitDepth = 8, .Subsample = k420};
    s.JXL = {.Quality = 80, .Effort = 7};
    return s;
  }();
  return kBase;
}

}  // namespace

Settings Base() { return baseSettings(); }

namespace {

// A field of one encoder record, reached from the whole record.
template <auto Group, auto Field>
int64_t* fieldOf(Settings& s) {
  return &(s.*Group.*Field);
}

// The size limits are those of the codec libraries we build against, as
// their tests beside the pipeline find them: libjpeg-turbo refuses sides
// above 65500; WebP takes 16383 a side; libvips' HEIF saver takes 16384 a
// side, and libheif guards against a bug of libaom 3.6.0 by refusing AV1
// images higher than 8704 or larger than 8192 × 4352 pixels in all. libspng
// and libjxl set no bound below the pipeline's own.
//
// Lossy WebP also has to fit the modes of its 16 × 16 blocks into a first
// partition of 512 KiB less the 2 KiB libwebp keeps for the frame header:
// 4 177 920 bits. From effort 2 on the encoder gives up 4 × 4 prediction
// until they fit, but each block keeps a luma and a chroma mode, a segment
// and a skip flag, up to 10.4 bits: past about 400 000 blocks it may still
// fail after all its passes (16383 × 16383 has a million blocks, which only
// near-flat pixels fit). 100 megapixels stay below that at any shape up to
// 16383 a side, partly covered edge blocks included. Efforts 0 and 1 give up
// nothing: there a detailed image may fail from about 15 megapixels on,
// which only its pixels decide.
constexpr FormatRules kFormats[] = {
    {.Name = kJpeg, .DisplayName = "JPEG", .Extension = ".jpg", .TargetSearch = true,
     .Lossless = false, .Effort = {},
     .QualityOf = &fieldOf<&Settings::JPEG, &JPEG::Quality>, .EffortOf = nullptr,
     .MaxSize = {.Width = 65500, .Height = 65500, .Pixels = 0}},
    {.Name = kPng, .DisplayName = "PNG", .Extension = ".png", .TargetSearch = false,
     .Lossless = true, .Effort = {0, 9, true},
     .QualityOf = &fieldOf<&Settings::PNG, &PNG::Quality>,
     .EffortOf = &fieldOf<&Settings::PNG, &PNG::Compression>,
     .MaxSize = {}},
    {.Name = kWebp, .DisplayName = "WebP", .Extension = ".webp", .TargetSearch = true,
     .Lossless = true, .Effort = {0, 6, true},
     .QualityOf = &fieldOf<&Settings::WebP, &WebP::Quality>,
     .EffortOf = &fieldOf<&Settings::WebP, &WebP::Effort>,
     .MaxSize = {.Width = 16383, .Height = 16383, .Pixels = 0, .LossyPixels = 100'000'000}},
    {.Name = kAvif, .DisplayName = "AVIF", .Extension = ".avif", .TargetSearch = true,
     .Lossless = true, .Effort = {0, 9, true},
     .QualityOf = &fieldOf<&Settings::AVIF, &AVIF::Quality>,
     .EffortOf = &fieldOf<&Settings::AVIF, &AVIF::Effort>,
     .MaxSize = {.Width = 16384, .Height = 8704, .Pixels = 8192 * 4352}},
    {.Name = kJxl, .DisplayName = "JPEG XL", .Extension = ".jxl", .TargetSearch = true,
     .Lossless = true, .Effort = {1, 9, true},
     .QualityOf = &fieldOf<&Settings::JXL, &JXL::Quality>,
     .EffortOf = &fieldOf<&Settings::JXL, &JXL::Effort>,
     .MaxSize = {}},
};

constexpr bool sameOrder() {
  if (std::size(kFormats) != EncodeFormats.size()) return false;
  for (size_t i = 0; i < EncodeFormats.size(); ++i) {
    if (kFormats[i].Name != EncodeFormats[i]) return false;
  }
  return true;
}
static_assert(sameOrder(), "the format table follows EncodeFormats");

}  // namespace

std::span<const FormatRules> Formats() { return kFormats; }

const FormatRules* FindFormat(std::string_view format) {
  for (const FormatRules& f : kFormats) {
    if (f.Name == format) return &f;
  }
  return nullptr;
}

bool TargetFormat(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr && f->TargetSearch;
}

bool SupportsLossless(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr && f->Lossless;
}

EffortBounds EffortRange(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr ? f->Effort : EffortBounds{};
}

std::string Extension(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr ? std::string(f->Extension) : std::string();
}

base::Status CheckOutputSize(std::string_view format, std::string_view mode, int64_t width,
                             int64_t height) {
  const FormatRules* f = FindFormat(format);
  if (f == nullptr) return {};
  const SizeLimit& max = f->MaxSize;
  const bool lossyBound = mode != kLossless && max.LossyPixels > 0;
  const int64_t pixels = lossyBound ? max.LossyPixels : max.Pixels;
  const bool wide = max.Width > 0 && width > max.Width;
  const bool high = max.Height > 0 && height > max.Height;
  // width × height > pixels, without overflowing on huge sides.
  const bool large = pixels > 0 && height > 0 && width > pixels / height;
  if (!wide && !high && !large) return {};
  std::string limit = fmt::format("{} × {}", max.Width, max.Height);
  if (pixels > 0) limit += fmt::format(" and {} pixels", pixels);
  if (lossyBound) limit += " in lossy mode";
  return base::Failf("output too large for {}: {} × {} pixels (the limit is {})", f->DisplayName,
                     width, height, limit);
}

std::string Settings::OutputFormat(std::string_view input) const {
  if (Format == kKeep) return std::string(input);
  return Format;
}

int64_t* Settings::QualityField(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr ? f->QualityOf(*this) : nullptr;
}

const int64_t* Settings::QualityField(std::string_view format) const {
  // The accessors only take an address; nothing is written through it.
  return const_cast<Settings*>(this)->QualityField(format);
}

int64_t* Settings::EffortField(std::string_view format) {
  const FormatRules* f = FindFormat(format);
  return f != nullptr && f->EffortOf != nullptr ? f->EffortOf(*this) : nullptr;
}

const int64_t* Settings::EffortField(std::string_view format) const {
  return const_cast<Settings*>(this)->EffortField(format);
}

}  // namespace settings
