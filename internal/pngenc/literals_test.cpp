#include "pngenc/literals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace pngenc::detail {
namespace {

using Bytes = std::vector<uint8_t>;

// The data as a chain of blocks, one per piece, the last one final; each
// block is written in two halves.
Bytes deflate(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    byteCounts counts{};
    countBytes(pieces[i], counts);
    const literalsBlock block(counts, i + 1 == pieces.size());
    const size_t at = out.size();
    out.resize(at + block.size());
    literalsBlock::writer w(block, out.data() + at);
    const size_t half = pieces[i].size() / 2;
    w.put(std::span(pieces[i]).first(half));
    w.put(std::span(pieces[i]).subspan(half));
    EXPECT_EQ(w.finish(), block.size());
  }
  return out;
}

// zlib's inflate of a raw deflate stream; "" when it is not one complete,
// valid stream.
std::string inflateRaw(const Bytes& in, size_t expect) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return "";
  std::string out(expect + 16, '\0');
  zs.next_in = const_cast<uint8_t*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return whole ? out : "";
}

Bytes fibonacciSkewed() {
  // Counts 1, 1, 2, 3, 5, … make the deepest code of an unlimited Huffman
  // code 24 bits long, beyond deflate's 15.
  Bytes b;
  uint64_t f0 = 1, f1 = 1;
  for (int v = 0; v < 25; ++v) {
    b.insert(b.end(), f0, static_cast<uint8_t>(v * 7));
    f0 = std::exchange(f1, f0 + f1);
  }
  std::shuffle(b.begin(), b.end(), std::mt19937(3));
  return b;
}

TEST(Literals, InflatesToTheData) {
  std::mt19937 rng(1);
  Bytes noise(100000);
  for (uint8_t& v : noise) v = static_cast<uint8_t>(rng());
  Bytes photoLike(100000);  // filtered rows: mostly small differences
  std::normal_distribution<double> d(0, 4);
  for (uint8_t& v : photoLike) v = static_cast<uint8_t>(static_cast<int>(std::lround(d(rng))));
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
  };
  const Case cases[] = {
      {"nothing", {Bytes{}}},
      {"one byte", {Bytes{42}}},
      {"one value repeated", {Bytes(5000, 0)}},
      {"two values", {Bytes{1, 200, 200, 1, 1}}},
      {"every value, evenly", {noise}},
      {"photo-like", {photoLike}},
      {"skewed beyond 15 bits", {fibonacciSkewed()}},
      {"blocks in a chain", {photoLike, Bytes{}, Bytes(300, 9), noise, Bytes{7}}},
  };
  for (const Case& c : cases) {
    std::string want;
    for (const Bytes& p : c.pieces) want.append(p.begin(), p.end());
    EXPECT_EQ(inflateRaw(deflate(c.pieces), want.size()), want) << c.name;
  }
}

TEST(Literals, CodesByTheStatistics) {
  // Values spread over 16 of 256 take about four bits each, not eight.
  Bytes sixteen(64000);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>((i * 7) % 16);
  const Bytes out = deflate({sixteen});
  EXPECT_LT(out.size(), sixteen.size() * 55 / 100);
  EXPECT_GT(out.size(), sixteen.size() / 2);
}

}  // namespace
}  // namespace pngenc::detail
