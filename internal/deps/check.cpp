/*
 * Finds what the installed libvips can write by doing real work on a generated probe. One decoded
 * probe is test-encoded in every format, filling Available or Problems; a failed decode marks
 * every format instead. Each available format whose rules allow lossless output then runs the
 * whole lossless pipeline on a fresh probe, and its failures fill Lossless.
 */
#include <array>
#include <cstdint>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "deps/deps.h"
#include "deps/detail.h"
#include "pipeline/pipeline.h"
#include "pngenc/pngenc.h"
#include "settings/settings.h"
#include "vips/binding.h"

namespace deps {
namespace detail {

// Sample i is (i * 7) % 256. An alpha sample (i % 4 == 3) never hits 0, which needs i to be a
// multiple of 256, or 255, which needs i ≡ 73 mod 256.
base::Result<std::vector<uint8_t>> probePNG() {
  constexpr int kSide = 16;
  constexpr int kBands = 4;
  std::array<uint8_t, kSide * kSide * kBands> pix{};
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>((i * 7) % 256);
  return pngenc::Encode(pix, kSide, kSide, kBands, pngenc::Speed::kDefault);
}

// With no line feed, find gives npos and substr keeps the whole text.
std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

namespace {

// Only success matters to check; an unknown name fails with "<name> encode: unknown format".
base::Result<std::vector<uint8_t>> testEncode(const vips::Image& img, std::string_view format) {
  if (format == settings::kJpeg) {
    return img.SaveJPEG(80, vips::SubsampleOn, false, true, vips::KeepNone);
  }
  if (format == settings::kPng) {
    return img.SavePNG(6, false, 100, 256, 0, vips::KeepNone);
  }
  if (format == settings::kWebp) {
    return img.SaveWebP(true, 100, 4, false, 100, false, vips::KeepNone);
  }
  if (format == settings::kAvif) {
    return img.SaveAVIF(false, 50, 0, 8, vips::SubsampleOn, vips::KeepNone);
  }
  if (format == settings::kJxl) {
    return img.SaveJXL(true, 100, 1, vips::KeepNone);
  }
  return base::Failf("{} encode: unknown format", format);
}

// Nothing when the whole lossless compression of the probe as format works.
base::Status losslessProbe(std::string_view format, const ProbeFn& probe) {
  ZARN_TRY(auto png, probe());
  settings::Settings s = settings::Base();
  s.Format = std::string(format);
  s.Mode = settings::kLossless;
  s.Metadata = settings::kStrip;
  // A default-constructed stop token can never be requested, so this run is never cancelled.
  ZARN_TRY(auto r, pipeline::Process(std::stop_token(), png, s, pipeline::Options{}));
  return {};
}

}  // namespace

Status check(const vips::VersionInfo& version, bool webpExact, const ProbeFn& probe) {
  Status st;
  st.Version = fmt::format("{}.{}.{}", version.Major, version.Minor, version.Micro);
  // 8.14 is too old by its minor and 7.99 by its major; 9.0 is not.
  st.TooOld = version.Major < MinMajor || (version.Major == MinMajor && version.Minor < MinMinor);

  auto decoded = [&]() -> base::Result<vips::Image> {
    ZARN_TRY(auto png, probe());
    return vips::Load(png);
  }();
  // Nothing else can be tested: every format gets the same message, and Available, Lossless and
  // Notes stay empty.
  if (!decoded) {
    for (std::string_view f : settings::EncodeFormats) {
      st.Problems[std::string(f)] = "cannot decode a test PNG: " + decoded.error().Message();
    }
    return st;
  }

  for (std::string_view f : settings::EncodeFormats) {
    auto out = testEncode(*decoded, f);
    if (out) {
      st.Available[std::string(f)] = true;
    } else {
      // Only the first line of the encoder's error is kept.
      st.Problems[std::string(f)] = fmt::format("not available in this libvips build ({})",
                                                firstLine(out.error().Message()));
    }
  }
  decoded->Close();

  // Without the saver's "exact" option (libvips before 8.16, and builds
  // without it) the colour under fully transparent pixels is not kept.
  if (st.Available.contains(settings::kWebp) && !webpExact) {
    // Follows the saver option alone: an 8.16 build without it still gets the note.
    st.Notes.emplace_back(
        "lossless WebP: images with fully transparent pixels fail verification on libvips < 8.16 "
        "(their hidden colour is not kept); opaque images are fine");
  }

  for (const settings::FormatRules& rules : settings::Formats()) {
    const std::string_view f = rules.Name;
    // Formats without a lossless mode or without a working encode are not probed.
    if (!rules.Lossless || !st.Available.contains(f)) continue;
    auto ok = losslessProbe(f, probe);
    if (ok) continue;
    std::string_view why = firstLine(ok.error().Message());
    std::string& entry = st.Lossless[std::string(f)];
    // WebP without the exact option gets fixed wording that drops the error; AVIF keeps the
    // error's first line inside its own wording.
    if (f == settings::kWebp && !webpExact) {
      entry =
          "libvips < 8.16 cannot keep colour under fully transparent pixels in lossless WebP; "
          "upgrade libvips (README: build from source)";
    } else if (f == settings::kAvif) {
      entry = fmt::format(
          "this libheif build does not encode AVIF exactly losslessly ({}); needs a newer "
          "libheif (README: AVIF lossless)",
          why);
    } else {
      entry = fmt::format("not exact with this build: {}", why);
    }
  }
  return st;
}

}  // namespace detail

Status Check() { return detail::check(vips::Version(), vips::WebPExact(), detail::probePNG); }

}  // namespace deps
