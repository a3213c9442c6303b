// The fast PNG writer. Each worker filters and compresses a run of rows into
// IDAT chunks of its own: a raw deflate stream that ends on a byte boundary
// without the final-block mark (all but the last run), so the runs follow
// each other as one zlib stream. Only the stream's checksum is put together
// at the end.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/parallel.h"
#include "pngenc/pngenc.h"

namespace pngenc {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Rows go to workers in runs of at least this many bytes, so that a run's
// compression outweighs its start.
constexpr size_t kMinRunBytes = 256 * 1024;
// Rows filtered at a time before they are handed to deflate.
constexpr size_t kBatchBytes = 64 * 1024;
// Filtered bytes of one run at most, so that zlib's counters and a chunk's
// length hold even when nothing compresses.
constexpr size_t kMaxRunBytes = size_t{1} << 30;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

struct DeflateEnd {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

// One run of rows, compressed: its IDAT chunk(s), and the Adler-32 and
// length of the filtered bytes it compressed.
struct run {
  std::vector<uint8_t> chunk;
  uLong adler = 1;
  size_t filtered = 0;
  bool ok = false;
};

// Row y with the filter byte and the Up filter applied, samples big-endian.
void filterRow(const Image& img, size_t rowBytes, int64_t y, uint8_t* out) {
  const uint8_t* cur = img.Pix.data() + static_cast<size_t>(y) * rowBytes;
  const uint8_t* up = y > 0 ? cur - rowBytes : nullptr;
  out[0] = up != nullptr ? 2 : 0;  // Up; the first row has no upper neighbour
  uint8_t* o = out + 1;
  if (img.Depth == 8) {
    if (up == nullptr) {
      std::memcpy(o, cur, rowBytes);
    } else {
      for (size_t i = 0; i < rowBytes; ++i) o[i] = static_cast<uint8_t>(cur[i] - up[i]);
    }
    return;
  }
  // The PNG byte order is big-endian, whatever the machine's.
  for (size_t i = 0; i < rowBytes; i += 2) {
    uint16_t c, u = 0;
    std::memcpy(&c, cur + i, 2);
    if (up != nullptr) std::memcpy(&u, up + i, 2);
    o[i] = static_cast<uint8_t>((c >> 8) - (u >> 8));
    o[i + 1] = static_cast<uint8_t>((c & 0xFF) - (u & 0xFF));
  }
}

void compressRun(const Image& img, size_t rowBytes, base::WorkRange rows, bool first, bool last, run& r) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::unique_ptr<z_stream, DeflateEnd> z(&zs);
  const size_t lineBytes = rowBytes + 1;
  const auto count = static_cast<size_t>(rows.Hi - rows.Lo);
  r.filtered = count * lineBytes;
  // Room for the worst case, a sync flush's marker and the zlib header.
  const size_t bound = deflateBound(&zs, static_cast<uLong>(r.filtered)) + 16;
  r.chunk.resize(8 + bound + 4);
  size_t at = 8;
  if (first) {
    r.chunk[at++] = 0x78;  // deflate, 32 KiB window
    r.chunk[at++] = 0x01;  // fastest level, no dictionary
  }
  const size_t batchRows = std::max<size_t>(1, kBatchBytes / lineBytes);
  std::vector<uint8_t> batch(std::min(count, batchRows) * lineBytes);
  zs.next_out = r.chunk.data() + at;
  zs.avail_out = static_cast<uInt>(r.chunk.size() - 4 - at);
  for (int64_t y = rows.Lo; y < rows.Hi;) {
    const int64_t end = std::min<int64_t>(rows.Hi, y + static_cast<int64_t>(batchRows));
    size_t n = 0;
    for (; y < end; ++y, n += lineBytes) filterRow(img, rowBytes, y, batch.data() + n);
    r.adler = adler32(r.adler, batch.data(), static_cast<uInt>(n));
    zs.next_in = batch.data();
    zs.avail_in = static_cast<uInt>(n);
    const int flush = y < rows.Hi ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR || zs.avail_in != 0 || (flush == Z_FINISH && rc != Z_STREAM_END)) return;
    if (flush == Z_SYNC_FLUSH && zs.avail_out == 0) return;  // the flush may be incomplete
  }
  const size_t data = static_cast<size_t>(zs.next_out - r.chunk.data()) - 8;
  r.chunk.resize(8 + data + 4);
  const auto len = static_cast<uint32_t>(data);
  const uint8_t head[8] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8),  static_cast<uint8_t>(len),
                           'I', 'D', 'A', 'T'};
  std::memcpy(r.chunk.data(), head, 8);
  const uLong crc = crc32(0, r.chunk.data() + 4, static_cast<uInt>(4 + data));
  const auto c = static_cast<uint32_t>(crc);
  const uint8_t tail[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                           static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
  std::memcpy(r.chunk.data() + 8 + data, tail, 4);
  r.ok = true;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeFast(const Image& img) {
  const int bytesPerSample = img.Depth / 8;
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (img.Bands < 1 || img.Bands > 4 || (img.Depth != 8 && img.Depth != 16) || img.Width < 1 ||
      img.Height < 1 || img.Width > kMaxSide || img.Height > kMaxSide) {
    return base::Fail("png encode: invalid image layout");
  }
  const size_t rowBytes =
      static_cast<size_t>(img.Width) * static_cast<size_t>(img.Bands) * static_cast<size_t>(bytesPerSample);
  if (rowBytes + 1 > kMaxRunBytes ||
      img.Pix.size() / rowBytes != static_cast<size_t>(img.Height) || img.Pix.size() % rowBytes != 0) {
    return base::Fail("png encode: invalid image layout");
  }
  if (img.ICC.size() > kMaxRunBytes) return base::Fail("png encode: profile too large");

  std::vector<uint8_t> head(kSignature.begin(), kSignature.end());
  constexpr uint8_t kColourType[] = {0, 0, 4, 2, 6};  // by band count
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(img.Width));
  put32(ihdr, static_cast<uint32_t>(img.Height));
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(img.Depth), kColourType[img.Bands], 0, 0, 0});
  putChunk(head, "IHDR", ihdr);
  if (!img.ICC.empty()) {
    std::vector<uint8_t> iccp = {'i', 'c', 'c', 0, 0};  // name, then method 0 (zlib)
    uLongf packed = compressBound(static_cast<uLong>(img.ICC.size()));
    iccp.resize(iccp.size() + packed);
    if (compress2(iccp.data() + 5, &packed, img.ICC.data(), static_cast<uLong>(img.ICC.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      return base::Fail("png encode: cannot compress the profile");
    }
    iccp.resize(5 + packed);
    putChunk(head, "iCCP", iccp);
  }

  // Runs of at least kMinRunBytes, at most as many as usable processors,
  // and none above kMaxRunBytes.
  const int64_t minRows = static_cast<int64_t>(std::max<size_t>(1, kMinRunBytes / (rowBytes + 1)));
  std::vector<base::WorkRange> ranges = base::SplitWork(img.Height, minRows, base::UsableProcessors());
  const size_t maxRunRows = kMaxRunBytes / (rowBytes + 1);
  if (static_cast<size_t>(ranges[0].Hi - ranges[0].Lo) > maxRunRows) {
    const auto runs = static_cast<int64_t>((static_cast<size_t>(img.Height) + maxRunRows - 1) / maxRunRows);
    ranges = base::SplitWork(img.Height, 1, runs);
  }
  std::vector<run> runs(ranges.size());
  base::RunWorkers(static_cast<int64_t>(ranges.size()), [&](int64_t k) {
    const auto i = static_cast<size_t>(k);
    compressRun(img, rowBytes, ranges[i], i == 0, i + 1 == ranges.size(), runs[i]);
  });

  uLong adler = 1;
  size_t total = head.size() + 12 + 4 + 12;  // the checksum's IDAT and IEND
  for (const run& r : runs) {
    if (!r.ok) return base::Fail("png encode: deflate failed");
    adler = adler32_combine(adler, r.adler, static_cast<z_off_t>(r.filtered));
    total += r.chunk.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), head.begin(), head.end());
  for (const run& r : runs) out.insert(out.end(), r.chunk.begin(), r.chunk.end());
  std::vector<uint8_t> check;
  put32(check, static_cast<uint32_t>(adler));
  putChunk(out, "IDAT", check);
  putChunk(out, "IEND", {});
  return out;
}

}  // namespace pngenc
