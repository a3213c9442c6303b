// A PNG writer of our own, apart from libvips: the display renderings, the
// difference image and the dependency check's probe image are written with
// it.
#ifndef ZARN_PNGENC_PNGENC_H_
#define ZARN_PNGENC_PNGENC_H_

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace pngenc {

enum class Speed {
  kDefault,  // zlib's default level with adaptive filtering
  kFastest,  // as EncodeFast: for images made on demand
};

// Encodes 8-bit interleaved samples: 3 bands (RGB) or 4 (RGBA).
base::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> pix, int64_t width,
                                          int64_t height, int bands, Speed speed);

// An image for EncodeFast; the spans are the caller's and only read.
struct Image {
  std::span<const uint8_t> Pix;  // rows top to bottom, bands interleaved
  int64_t Width = 0;
  int64_t Height = 0;
  int Bands = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int Depth = 8;  // bits per sample, 8 or 16 (in the machine's byte order)
  // Embedded as the image's profile when its colour space is the image's:
  // GRAY for 1 or 2 bands, RGB for 3 or 4; any other is left out.
  std::span<const uint8_t> ICC = {};
};

// Speed over size: rows filtered by their upper neighbour and coded as
// literals under a Huffman code made for them, without zlib's search for
// repeats (the filter leaves few worth finding in a photograph); the rows
// are split over the process's shared worker threads, each share coded on
// its own. A stop ends the work between batches of rows and returns the
// cancellation.
base::Result<std::vector<uint8_t>> EncodeFast(const Image& img, const std::stop_token& stop = {});

}  // namespace pngenc

#endif  // ZARN_PNGENC_PNGENC_H_
