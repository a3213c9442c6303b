/*
 * Encode checks the layout and hands the fastest speed to EncodeFast; otherwise it encodes 8-bit
 * RGB or RGBA with libspng into an in-memory PNG and copies it into a vector. A libspng error code
 * becomes a base error carrying libspng's message.
 */
#include "pngenc/pngenc.h"

#include <cstdlib>
#include <memory>

#include <spng.h>

namespace pngenc {
namespace {

// Lets the unique_ptr free the libspng context on every return path, including the early failures.
struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::unexpected<base::Error> failed(int code) {
  return base::Failf("png encode: {}", spng_strerror(code));
}

}  // namespace

base::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> pix, int64_t width,
                                          int64_t height, int bands, Speed speed) {
  // This check comes before the speed branch, so even the fastest path accepts only 3 or 4 bands
  // here, although Image allows 1 to 4.
  if (bands != 3 && bands != 4) return base::Fail("png encode: invalid image layout");
  if (speed == Speed::kFastest) {
    return EncodeFast({.Pix = pix, .Width = width, .Height = height, .Bands = bands});
  }
  // The buffer must hold exactly width × height × bands bytes: 5 × 3 RGB needs 45. The INT32_MAX
  // caps keep the later casts to uint32_t lossless.
  if (width < 1 || height < 1 || width > INT32_MAX ||
      height > INT32_MAX ||
      pix.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bands)) {
    return base::Fail("png encode: invalid image layout");
  }
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Fail("png encode: out of memory");
  if (int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed(rc);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = bands == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return failed(rc);
  if (int rc = spng_encode_image(ctx.get(), pix.data(), pix.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE)) {
    return failed(rc);
  }
  size_t len = 0;
  int rc = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  if (buf == nullptr) return failed(rc);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  // The PNG is copied out before std::free releases libspng's buffer.
  std::vector<uint8_t> out(bytes, bytes + len);
  std::free(buf);
  return out;
}

}  // namespace pngenc
