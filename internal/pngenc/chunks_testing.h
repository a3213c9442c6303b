// Test helper: what chunks a PNG file holds, read from the file itself, as
// a decoder may drop what it finds unfit.
#ifndef ZARN_PNGENC_CHUNKS_TESTING_H_
#define ZARN_PNGENC_CHUNKS_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pngenc::testing {

// Whether the PNG holds a chunk of this type, walking the chunks.
inline bool HasChunk(std::span<const uint8_t> png, std::string_view type) {
  for (size_t at = 8; at + 8 <= png.size();) {
    const size_t len = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 |
                       size_t{png[at + 2]} << 8 | size_t{png[at + 3]};
    if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type) return true;
    at += 12 + len;
  }
  return false;
}

}  // namespace pngenc::testing

#endif  // ZARN_PNGENC_CHUNKS_TESTING_H_
