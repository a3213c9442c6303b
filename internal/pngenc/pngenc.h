// A PNG writer of our own, apart from libvips: the difference image and the
// dependency check's probe image are written with it.
#ifndef ZARN_PNGENC_PNGENC_H_
#define ZARN_PNGENC_PNGENC_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace pngenc {

enum class Speed {
  kDefault,  // zlib's default level with adaptive filtering
  kFastest,  // level 1 without filtering: for images made on demand
};

// Encodes 8-bit interleaved samples: 3 bands (RGB) or 4 (RGBA).
base::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> pix, int64_t width,
                                          int64_t height, int bands, Speed speed);

}  // namespace pngenc

#endif  // ZARN_PNGENC_PNGENC_H_
