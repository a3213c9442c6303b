// The image handle: ownership of one libvips reference and its accessors.
#include <vips/vips.h>

#include <atomic>
#include <utility>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {
namespace {

// Counts the handles that hold a libvips reference. The raw-pointer constructor raises it and
// Close lowers it. Moves pass the reference along without changing it, so the count equals the
// unrefs still owed.
std::atomic<std::int64_t> liveImages{0};

}  // namespace

// Takes over the caller's reference without adding one. Close, or the destructor through it, gives
// it back exactly once.
Image::Image(_VipsImage* ref) noexcept : ref_(ref) { liveImages.fetch_add(1); }

Image::~Image() { Close(); }

// The source is left null, so its destructor's Close does nothing and the count stays balanced.
Image::Image(Image&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    // The held reference is released first, or it would leak when overwritten. The self check
    // stops it releasing the very reference being moved in.
    Close();
    ref_ = std::exchange(other.ref_, nullptr);
  }
  return *this;
}

void Image::Close() noexcept {
  if (ref_ == nullptr) return;
  // ref_ is cleared before the unref, so a second Close, or the destructor after Close, returns at
  // the null check.
  g_object_unref(std::exchange(ref_, nullptr));
  liveImages.fetch_sub(1);
}

std::int64_t Image::Width() const { return vips_image_get_width(ref_); }
std::int64_t Image::Height() const { return vips_image_get_height(ref_); }
std::int64_t Image::Bands() const { return vips_image_get_bands(ref_); }
std::int64_t Image::BandFormat() const { return vips_image_get_format(ref_); }
std::int64_t Image::Interpretation() const { return vips_image_get_interpretation(ref_); }
bool Image::HasAlpha() const { return vips_image_hasalpha(ref_) != 0; }
bool Image::HasICC() const { return zarn_has_icc(ref_) != 0; }

// The span points into the image's own profile data and is valid only while this image lives. It
// is empty when there is no profile.
std::span<const std::uint8_t> Image::ICC() const {
  size_t len = 0;
  const void* data = zarn_icc(ref_, &len);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), len};
}

std::int64_t LiveImages() { return liveImages.load(); }

namespace detail {

base::Result<Image> wrap(_VipsImage* ref, std::string_view op) {
  if (ref == nullptr) return std::unexpected(lastError(op));
  return ImageAccess::Own(ref);
}

}  // namespace detail
}  // namespace vips
