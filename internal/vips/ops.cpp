// Image operations between decoding and encoding. Each one makes a new image
// through its helper and leaves the input open.
#include <vips/vips.h>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {
namespace {

// Runs one helper on the image's reference and hands the result its handle.
template <typename Helper>
base::Result<Image> op(std::string_view name, Helper&& helper) {
  return detail::attemptImage(name, {}, helper);
}

}  // namespace

base::Result<Image> Image::AutoRotate() const {
  return op("autorotate", [&] { return zarn_autorot(ref_); });
}

base::Result<Image> Image::Resize(double hscale, double vscale) const {
  if (!HasAlpha()) return op("resize", [&] { return zarn_resize(ref_, hscale, vscale); });

  // Premultiplied so that colour under transparent pixels does not bleed
  // into the visible ones; the intermediate images are released on return,
  // the result keeps what it needs through libvips' own references.
  const auto format = static_cast<int>(BandFormat());
  auto pre = op("premultiply", [&] { return zarn_premultiply(ref_); });
  if (!pre) return pre;
  auto resized = op("resize", [&] { return zarn_resize(pre->ref_, hscale, vscale); });
  if (!resized) return resized;
  auto unpre = op("unpremultiply", [&] { return zarn_unpremultiply(resized->ref_); });
  if (!unpre) return unpre;
  return op("cast", [&] { return zarn_cast(unpre->ref_, format); });
}

base::Result<Image> Image::Cast(std::int64_t band_format) const {
  ZARN_TRY(auto format, detail::toInt("cast", "band format", band_format));
  return op("cast", [&] { return zarn_cast(ref_, format); });
}

base::Result<Image> Image::Crop(std::int64_t left, std::int64_t top, std::int64_t width,
                                std::int64_t height) const {
  constexpr std::string_view kOp = "crop";
  ZARN_TRY(auto l, detail::toInt(kOp, "left", left));
  ZARN_TRY(auto t, detail::toInt(kOp, "top", top));
  ZARN_TRY(auto w, detail::toInt(kOp, "width", width));
  ZARN_TRY(auto h, detail::toInt(kOp, "height", height));
  return op(kOp, [&] { return zarn_crop(ref_, l, t, w, h); });
}

base::Result<Image> Image::ICCToSRGB() const {
  const int depth = BandFormat() == FormatUChar ? 8 : 16;
  return op("icc transform", [&] { return zarn_icc_to_srgb(ref_, depth); });
}

base::Result<Image> Image::Colourspace(std::int64_t interpretation) const {
  ZARN_TRY(auto interp, detail::toInt("colourspace", "interpretation", interpretation));
  return op("colourspace", [&] { return zarn_colourspace(ref_, interp); });
}

base::Result<Image> Image::Materialize(std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  const detail::StopView view(stop);
  return detail::attemptImage("render", stop, [&] { return zarn_memory(ref_, view.get()); });
}

}  // namespace vips
