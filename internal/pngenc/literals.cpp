#include "pngenc/literals.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <vector>

namespace pngenc::detail {
namespace {

constexpr int kMaxLength = 15;        // of a literal's code
constexpr int kMaxLengthCode = 7;     // of a code-length code
constexpr int kEndOfBlock = 256;
// The order in which a block header lists the code-length code.
constexpr std::array<uint8_t, 19> kLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The lengths of a Huffman code for the counts (0 for symbols that do not
// occur), none longer than limit: counts are flattened until it fits, which
// keeps the code complete. At least two symbols must occur.
template <size_t N>
std::array<uint8_t, N> codeLengths(std::array<uint64_t, N> counts, int limit) {
  for (;;) {
    // Leaves are 0 … N-1, inner nodes follow; parent[] links them upwards.
    std::vector<size_t> parent(2 * N, 0);
    using node = std::pair<uint64_t, size_t>;
    std::priority_queue<node, std::vector<node>, std::greater<>> queue;
    for (size_t s = 0; s < N; ++s) {
      if (counts[s] > 0) queue.emplace(counts[s], s);
    }
    size_t next = N;
    while (queue.size() > 1) {
      const node a = queue.top();
      queue.pop();
      const node b = queue.top();
      queue.pop();
      parent[a.second] = parent[b.second] = next;
      queue.emplace(a.first + b.first, next++);
    }
    const size_t root = next - 1;
    std::array<uint8_t, N> lengths{};
    int longest = 0;
    for (size_t s = 0; s < N; ++s) {
      if (counts[s] == 0) continue;
      int depth = 0;
      for (size_t at = s; at != root; at = parent[at]) ++depth;
      lengths[s] = static_cast<uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= limit) return lengths;
    for (uint64_t& c : counts) c = c == 0 ? 0 : (c + 1) / 2;
  }
}

// The canonical codes of the lengths, bit-reversed.
template <size_t N>
std::array<uint16_t, N> canonicalCodes(const std::array<uint8_t, N>& lengths) {
  std::array<int, kMaxLength + 1> perLength{};
  for (uint8_t l : lengths) ++perLength[l];
  perLength[0] = 0;
  std::array<int, kMaxLength + 2> next{};
  for (int l = 1, code = 0; l <= kMaxLength; ++l) {
    code = (code + perLength[l - 1]) << 1;
    next[l] = code;
  }
  std::array<uint16_t, N> codes{};
  for (size_t s = 0; s < N; ++s) {
    const int l = lengths[s];
    if (l == 0) continue;
    const int code = next[l]++;
    int reversed = 0;
    for (int i = 0; i < l; ++i) reversed |= ((code >> i) & 1) << (l - 1 - i);
    codes[s] = static_cast<uint16_t>(reversed);
  }
  return codes;
}

}  // namespace

void countBytes(std::span<const uint8_t> data, byteCounts& counts) {
  // Four tables, so that runs of one value do not wait on one counter; the
  // caller's table takes the sums.
  std::array<std::array<uint64_t, 256>, 4> c{};
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++c[0][data[i]];
    ++c[1][data[i + 1]];
    ++c[2][data[i + 2]];
    ++c[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++c[0][data[i]];
  for (const auto& t : c) {
    for (size_t v = 0; v < 256; ++v) counts[v] += t[v];
  }
}

literalsBlock::literalsBlock(const byteCounts& counts, bool final) : final_(final) {
  std::array<uint64_t, 257> symbols{};
  std::copy(counts.begin(), counts.end(), symbols.begin());
  symbols[kEndOfBlock] = 1;
  // A code needs two symbols: an empty block gets a stand-in beside the end
  // of block, which is never sent.
  if (std::all_of(counts.begin(), counts.end(), [](uint64_t c) { return c == 0; })) symbols[0] = 1;
  length_ = codeLengths(symbols, kMaxLength);
  code_ = canonicalCodes(length_);

  // The header sends the 257 literal lengths and one distance length (0:
  // no repeats) as symbols of the code-length code.
  std::array<uint64_t, 19> lengthCounts{};
  for (uint8_t l : length_) ++lengthCounts[l];
  ++lengthCounts[0];
  lengthCodeLength_ = codeLengths(lengthCounts, kMaxLengthCode);
  lengthCode_ = canonicalCodes(lengthCodeLength_);

  bits_ = 3 + 5 + 5 + 4 + 19 * 3;
  for (size_t l = 0; l < 19; ++l) bits_ += lengthCounts[l] * lengthCodeLength_[l];
  for (size_t s = 0; s < 256; ++s) bits_ += counts[s] * length_[s];
  bits_ += length_[kEndOfBlock];
  if (!final_) bits_ = (bits_ + 3 + 7) / 8 * 8 + 32;  // the empty stored block
}

literalsBlock::writer::writer(const literalsBlock& block, uint8_t* out) : block_(block), start_(out), out_(out) {
  bits(block.final_ ? 1 : 0, 1);
  bits(2, 2);   // a block with its own Huffman code
  bits(0, 5);   // 257 literal and length codes
  bits(0, 5);   // one distance code
  bits(15, 4);  // 19 code-length code lengths
  for (uint8_t s : kLengthOrder) bits(block.lengthCodeLength_[s], 3);
  auto sendLength = [&](uint8_t l) { bits(block.lengthCode_[l], block.lengthCodeLength_[l]); };
  for (uint8_t l : block.length_) sendLength(l);
  sendLength(0);
}

namespace {

// Stores the low 32 bits of acc at out, least significant byte first.
inline void store32(uint8_t* out, uint64_t acc) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(acc), static_cast<uint8_t>(acc >> 8),
                            static_cast<uint8_t>(acc >> 16), static_cast<uint8_t>(acc >> 24)};
  std::memcpy(out, bytes, 4);
}

}  // namespace

void literalsBlock::writer::bits(uint32_t value, int count) {
  acc_ |= static_cast<uint64_t>(value) << n_;
  n_ += count;
  if (n_ >= 32) {
    store32(out_, acc_);
    out_ += 4;
    acc_ >>= 32;
    n_ -= 32;
  }
}

void literalsBlock::writer::put(std::span<const uint8_t> data) {
  // The loop that codes the image: the bit buffer lives in registers.
  const uint16_t* code = block_.code_.data();
  const uint8_t* length = block_.length_.data();
  uint64_t acc = acc_;
  int n = n_;
  uint8_t* out = out_;
  for (uint8_t b : data) {
    acc |= static_cast<uint64_t>(code[b]) << n;
    n += length[b];
    if (n >= 32) {
      store32(out, acc);
      out += 4;
      acc >>= 32;
      n -= 32;
    }
  }
  acc_ = acc;
  n_ = n;
  out_ = out;
}

size_t literalsBlock::writer::finish() {
  bits(block_.code_[kEndOfBlock], block_.length_[kEndOfBlock]);
  auto toByte = [&] {
    while (n_ > 0) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      n_ -= 8;
    }
    acc_ = 0;
    n_ = 0;
  };
  if (!block_.final_) {
    bits(0, 3);  // an empty stored block
    toByte();
    const uint8_t empty[4] = {0, 0, 0xFF, 0xFF};
    std::memcpy(out_, empty, 4);
    out_ += 4;
  }
  toByte();
  return static_cast<size_t>(out_ - start_);
}

}  // namespace pngenc::detail
