// Encoders: one libvips save call each, the encoded file copied out of
// libvips' buffer.
#include <fmt/format.h>
#include <vips/vips.h>

#include <memory>
#include <string>
#include <utility>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deleter returning the encoded buffer to GLib with g_free.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Runs the helper and turns its outcome into the encoded bytes, the error
// "<format> encode: ...", or the cancellation once stop has fired; on this
// thread.
template <typename Helper>
base::Result<Bytes> save(std::string_view format, const std::stop_token& stop, Helper&& helper) {
  // A stop requested before the call gives the cancellation with no libvips work at all.
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  void* raw = nullptr;
  size_t len = 0;
  // Its get() is the halt pointer every helper receives, made once for the whole attempt.
  const detail::StopView view(stop);
  auto rc = detail::attempt(fmt::format("{} encode", format), stop, [&] {
    // Should attempt run the lambda more than once, the buffer of an earlier run is freed first,
    // so only the last run's buffer is left; g_free ignores null.
    g_free(std::exchange(raw, nullptr));
    return helper(&raw, &len, view.get());
  });
  // Owns the buffer on success and failure alike, so a buffer left by a failed helper is still
  // freed.
  std::unique_ptr<void, GFree> buf(raw);
  if (!rc) return std::unexpected(std::move(rc.error()));
  const auto* bytes = static_cast<const std::uint8_t*>(buf.get());
  // A successful call that left no buffer gives an empty result instead of reading through null.
  return bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + len);
}

// Converts the named values to libvips ints, or gives the first range error.
using Named = std::pair<std::string_view, std::int64_t>;

// Converts in order and stops at the first failure, leaving later entries of out unwritten; N
// comes from the braced list, so names, values and out match in length, e.g. jpeg quality 2^40
// gives "jpeg encode: quality 1099511627776 is out of range".
template <std::size_t N>
base::Status toInts(std::string_view format, const Named (&values)[N], int (&out)[N]) {
  const std::string op = fmt::format("{} encode", format);
  for (std::size_t k = 0; k < N; ++k) {
    ZARN_TRY(auto v, detail::toInt(op, values[k].first, values[k].second));
    out[k] = v;
  }
  return {};
}

}  // namespace

base::Result<Bytes> Image::SaveJPEG(std::int64_t quality, std::int64_t subsample, bool progressive,
                                    bool optimize, std::int64_t keep, std::stop_token stop) const {
  // Holds quality, subsample and keep in that order; the booleans go to libvips as 1 or 0.
  int v[3];
  ZARN_RETURN_IF_ERROR(
      toInts("jpeg", {{"quality", quality}, {"subsample", subsample}, {"keep", keep}}, v));
  return save("jpeg", stop, [&](void** buf, size_t* len, const ZarnStop* halt) {
    return zarn_jpegsave(ref_, buf, len, v[0], v[1], progressive ? 1 : 0, optimize ? 1 : 0, v[2],
                         halt);
  });
}

base::Result<Bytes> Image::SavePNG(std::int64_t compression, bool palette, std::int64_t quality,
                                   std::int64_t colours, double dither, std::int64_t keep,
                                   std::stop_token stop) const {
  // Holds compression, quality, colours and keep; dither is passed on as a double with no range
  // check.
  int v[4];
  ZARN_RETURN_IF_ERROR(toInts("png",
                              {{"compression", compression},
                               {"quality", quality},
                               {"colours", colours},
                               {"keep", keep}},
                              v));
  return save("png", stop, [&](void** buf, size_t* len, const ZarnStop* halt) {
    return zarn_pngsave(ref_, buf, len, v[0], palette ? 1 : 0, v[1], v[2], dither, v[3], halt);
  });
}

base::Result<Bytes> Image::SaveWebP(bool lossless, std::int64_t quality, std::int64_t effort,
                                    bool smart_subsample, std::int64_t alpha_quality,
                                    bool near_lossless, std::int64_t keep,
                                    std::stop_token stop) const {
  int v[4];
  ZARN_RETURN_IF_ERROR(toInts("webp",
                              {{"quality", quality},
                               {"effort", effort},
                               {"alpha quality", alpha_quality},
                               {"keep", keep}},
                              v));
  // Whether the WebP saver takes the exact option comes from the probe made at start-up, not from
  // the caller.
  const int exact = detail::webpExact() ? 1 : 0;
  return save("webp", stop, [&](void** buf, size_t* len, const ZarnStop* halt) {
    return zarn_webpsave(ref_, buf, len, lossless ? 1 : 0, v[0], v[1], smart_subsample ? 1 : 0,
                         v[2], near_lossless ? 1 : 0, v[3], exact, halt);
  });
}

base::Result<Bytes> Image::SaveAVIF(bool lossless, std::int64_t quality, std::int64_t effort,
                                    std::int64_t bit_depth, std::int64_t subsample,
                                    std::int64_t keep, std::stop_token stop) const {
  // Holds quality, effort, bit depth, subsample and keep, checked in that order.
  int v[5];
  ZARN_RETURN_IF_ERROR(toInts("avif",
                              {{"quality", quality},
                               {"effort", effort},
                               {"bit depth", bit_depth},
                               {"subsample", subsample},
                               {"keep", keep}},
                              v));
  return save("avif", stop, [&](void** buf, size_t* len, const ZarnStop* halt) {
    return zarn_avifsave(ref_, buf, len, lossless ? 1 : 0, v[0], v[1], v[2], v[3], v[4], halt);
  });
}

base::Result<Bytes> Image::SaveJXL(bool lossless, std::int64_t quality, std::int64_t effort,
                                   std::int64_t keep, std::stop_token stop) const {
  // Holds quality, effort and keep; range errors name the format "jxl".
  int v[3];
  ZARN_RETURN_IF_ERROR(
      toInts("jxl", {{"quality", quality}, {"effort", effort}, {"keep", keep}}, v));
  return save("jxl", stop, [&](void** buf, size_t* len, const ZarnStop* halt) {
    return zarn_jxlsave(ref_, buf, len, lossless ? 1 : 0, v[0], v[1], v[2], halt);
  });
}

}  // namespace vips
