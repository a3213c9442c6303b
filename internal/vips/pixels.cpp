// Pixels out of and into images, and metadata as text.
#include <vips/vips.h>

#include <memory>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {
namespace {

// Deleter returning a block to GLib with g_free.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
// Deleter for a NULL-terminated string array; g_strfreev frees each string, then the array.
struct GStrfreev {
  void operator()(char** p) const { g_strfreev(p); }
};

}  // namespace

// Copies the len bytes zarn_pixels returns into an owned vector; on failure the error names the
// "read pixels" operation.
base::Result<std::vector<std::uint8_t>> Image::Pixels() const {
  size_t len = 0;
  ZARN_TRY(void* raw, detail::attempt("read pixels", {}, [&] { return zarn_pixels(ref_, &len); }));
  // Owned at once, so the block is freed on every exit, including an allocation failure during the
  // copy.
  std::unique_ptr<void, GFree> block(raw);
  const auto* bytes = static_cast<const std::uint8_t*>(block.get());
  return std::vector<std::uint8_t>(bytes, bytes + len);
}

// A view with no copy; empty when the image holds no reference or the helper gives no memory.
std::span<const std::uint8_t> Image::MemoryPixels() const {
  if (ref_ == nullptr) return {};
  size_t len = 0;
  const void* data = zarn_memory_pixels(ref_, &len);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), len};
}

base::Result<Image> FromPixelsLike(std::span<const std::uint8_t> pixels, std::int64_t width,
                                   std::int64_t height, std::int64_t bands,
                                   std::int64_t band_format, std::int64_t interpretation,
                                   const Image& model, bool drop_icc) {
  constexpr std::string_view kOp = "from pixels";
  // Checked first, so empty input fails with "no pixels" before any range check.
  if (pixels.empty()) return base::Fail("no pixels");
  // The first value outside int ends the call, e.g. width 4294967296 gives "from pixels: width
  // 4294967296 is out of range".
  ZARN_TRY(auto w, detail::toInt(kOp, "width", width));
  ZARN_TRY(auto h, detail::toInt(kOp, "height", height));
  ZARN_TRY(auto b, detail::toInt(kOp, "bands", bands));
  ZARN_TRY(auto f, detail::toInt(kOp, "band format", band_format));
  ZARN_TRY(auto i, detail::toInt(kOp, "interpretation", interpretation));
  return detail::attemptImage(kOp, {}, [&] {
    return zarn_from_memory_like(pixels.data(), pixels.size(), w, h, b, f, i,
                                 ImageAccess::Ref(model), drop_icc ? 1 : 0);
  });
}

std::map<std::string, std::string> Image::Fields() const {
  std::map<std::string, std::string> fields;
  // A field that cannot be read as text is left out; what libvips writes
  // about it belongs to this call alone.
  const detail::Call call;
  std::unique_ptr<char*, GStrfreev> names(zarn_fields(ref_));
  if (!names) return fields;
  for (char** p = names.get(); *p != nullptr; ++p) {
    std::unique_ptr<char, GFree> text(zarn_field_string(ref_, *p));
    // Fields without text are skipped; emplace keeps the first value of a repeated name.
    if (text) fields.emplace(*p, text.get());
  }
  return fields;
}

}  // namespace vips
