// A deflate coder for data that compresses by its byte statistics alone, as
// filtered image rows do: one block of literals under a Huffman code made
// for the data, without the search for repeats that takes most of zlib's
// time at its fastest level.
#ifndef ZARN_PNGENC_LITERALS_H_
#define ZARN_PNGENC_LITERALS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pngenc::detail {

// Counts of each byte value in the data a block will hold.
using byteCounts = std::array<uint64_t, 256>;

void countBytes(std::span<const uint8_t> data, byteCounts& counts);

// The code of one literals block.
class literalsBlock {
 public:
  // A block of the counted data; final marks the stream's last block. A
  // block that is not final ends with an empty stored block, which brings it
  // to a byte boundary so that the next block can be coded apart from it.
  literalsBlock(const byteCounts& counts, bool final);

  // Bytes the whole block takes, exactly.
  size_t size() const { return (bits_ + 7) / 8; }
  // Writes the block to out (size() bytes): the header, then data (which
  // must be the data counted, in as many pieces as the caller likes).
  class writer;

 private:
  friend class writer;
  bool final_;
  std::array<uint16_t, 257> code_{};  // bit-reversed, as deflate sends codes
  std::array<uint8_t, 257> length_{};
  std::array<uint8_t, 19> lengthCodeLength_{};
  std::array<uint16_t, 19> lengthCode_{};
  size_t bits_ = 0;
};

class literalsBlock::writer {
 public:
  writer(const literalsBlock& block, uint8_t* out);
  void put(std::span<const uint8_t> data);
  // Ends the block; returns the bytes written.
  size_t finish();

 private:
  void bits(uint32_t value, int count);

  const literalsBlock& block_;
  uint8_t* start_;
  uint8_t* out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

}  // namespace pngenc::detail

#endif  // ZARN_PNGENC_LITERALS_H_
