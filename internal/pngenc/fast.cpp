// The fast PNG writer. Each worker filters and codes a run of rows into an
// IDAT chunk of its own: one deflate block that ends on a byte boundary
// without the final-block mark (all but the last run), so the runs follow
// each other as one zlib stream. Only the stream's checksum is put together
// at the end.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "base/parallel.h"
#include "pngenc/literals.h"
#include "pngenc/pngenc.h"

namespace pngenc {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Rows go to workers in runs of at least this many bytes, so that a run's
// compression outweighs its start.
constexpr size_t kMinRunBytes = 256 * 1024;
// Rows filtered at a time before they are counted or coded.
constexpr size_t kBatchBytes = 64 * 1024;
// Filtered bytes of one run at most, so that zlib's checksum counters and a
// chunk's length hold even when nothing compresses.
constexpr size_t kMaxRunBytes = size_t{1} << 30;

// A PNG may carry a profile only of its own colour space: a grey image a
// GRAY profile, a colour image an RGB one. The space is the profile header's
// bytes 16 to 19.
bool profileFits(std::span<const uint8_t> icc, int bands) {
  if (icc.size() < 20) return false;
  const std::string_view space(reinterpret_cast<const char*>(icc.data() + 16), 4);
  return space == (bands <= 2 ? "GRAY" : "RGB ");
}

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

// One run of rows: its deflate block, where its IDAT chunk goes in the file,
// and the Adler-32 and length of its filtered bytes.
struct run {
  base::WorkRange rows;
  bool first = false;
  std::optional<detail::literalsBlock> block;
  size_t at = 0;
  uLong adler = 1;
  size_t filtered = 0;
  bool ok = false;

  // The deflate data of the chunk: the zlib header in the first run, then
  // the block.
  size_t data() const { return (first ? 2 : 0) + block->size(); }
  size_t chunkBytes() const { return 8 + data() + 4; }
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

// Filters rows lo … hi-1 of the run in batches, handing each to f; false
// when a stop ended it first.
template <typename F>
bool filterBatches(const Image& img, size_t rowBytes, base::WorkRange rows, std::vector<uint8_t>& batch,
                   const std::stop_token& stop, const F& f) {
  const size_t lineBytes = rowBytes + 1;
  const size_t batchRows = batch.size() / lineBytes;
  for (int64_t y = rows.Lo; y < rows.Hi;) {
    if (stop.stop_requested()) return false;
    const int64_t end = std::min<int64_t>(rows.Hi, y + static_cast<int64_t>(batchRows));
    size_t n = 0;
    for (; y < end; ++y, n += lineBytes) filterRow(img, rowBytes, y, batch.data() + n);
    f(std::span<const uint8_t>(batch.data(), n));
  }
  return true;
}

std::vector<uint8_t> batchFor(size_t rowBytes, const run& r) {
  const size_t lineBytes = rowBytes + 1;
  const auto count = static_cast<size_t>(r.rows.Hi - r.rows.Lo);
  return std::vector<uint8_t>(std::min(count, std::max<size_t>(1, kBatchBytes / lineBytes)) * lineBytes);
}

// The run's rows are filtered twice, once to count their bytes for the
// block's code and once to code them: filtering costs less than holding a
// filtered copy of the image.
// A stopped count leaves the run without a block.
void countRun(const Image& img, size_t rowBytes, bool last, const std::stop_token& stop, run& r) {
  std::vector<uint8_t> batch = batchFor(rowBytes, r);
  detail::byteCounts counts{};
  if (!filterBatches(img, rowBytes, r.rows, batch, stop,
                     [&](std::span<const uint8_t> b) { detail::countBytes(b, counts); })) {
    return;
  }
  r.filtered = static_cast<size_t>(r.rows.Hi - r.rows.Lo) * (rowBytes + 1);
  r.block.emplace(counts, last);
}

// Writes the run's IDAT chunk at out + r.at; a stopped run stays not ok.
void writeRun(const Image& img, size_t rowBytes, const std::stop_token& stop, uint8_t* out, run& r) {
  uint8_t* chunk = out + r.at;
  const size_t data = r.data();
  if (r.first) {
    chunk[8] = 0x78;  // deflate, 32 KiB window
    chunk[9] = 0x01;  // fastest level, no dictionary
  }
  detail::literalsBlock::writer w(*r.block, chunk + 8 + (r.first ? 2 : 0));
  std::vector<uint8_t> batch = batchFor(rowBytes, r);
  const bool whole = filterBatches(img, rowBytes, r.rows, batch, stop, [&](std::span<const uint8_t> b) {
    r.adler = adler32(r.adler, b.data(), static_cast<uInt>(b.size()));
    w.put(b);
  });
  if (!whole || w.finish() != r.block->size()) return;
  const auto len = static_cast<uint32_t>(data);
  const uint8_t head[8] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8),  static_cast<uint8_t>(len),
                           'I', 'D', 'A', 'T'};
  std::memcpy(chunk, head, 8);
  const auto c = static_cast<uint32_t>(crc32(0, chunk + 4, static_cast<uInt>(4 + data)));
  const uint8_t tail[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                           static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
  std::memcpy(chunk + 8 + data, tail, 4);
  r.ok = true;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeFast(const Image& img, const std::stop_token& stop) {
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
  // Any other profile is left out, as libvips' own saver does.
  if (!img.ICC.empty() && profileFits(img.ICC, img.Bands)) {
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
  // Each run's block is sized first, so that every run writes its chunk
  // straight into its place in the file.
  std::vector<run> runs(ranges.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].rows = ranges[i];
    runs[i].first = i == 0;
  }
  base::RunWorkers(static_cast<int64_t>(runs.size()), [&](int64_t k) {
    const auto i = static_cast<size_t>(k);
    countRun(img, rowBytes, i + 1 == runs.size(), stop, runs[i]);
  });
  ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
  size_t total = head.size();
  for (run& r : runs) {
    if (r.data() > std::numeric_limits<uint32_t>::max() / 2) return base::Fail("png encode: run too large");
    r.at = total;
    total += r.chunkBytes();
  }
  std::vector<uint8_t> out;
  out.reserve(total + 12 + 4 + 12);  // with the checksum's IDAT and IEND
  out.resize(total);
  std::copy(head.begin(), head.end(), out.begin());
  base::RunWorkers(static_cast<int64_t>(runs.size()),
                   [&](int64_t k) { writeRun(img, rowBytes, stop, out.data(), runs[static_cast<size_t>(k)]); });
  ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
  uLong adler = 1;
  for (const run& r : runs) {
    if (!r.ok) return base::Fail("png encode: deflate failed");
    adler = adler32_combine(adler, r.adler, static_cast<z_off_t>(r.filtered));
  }
  std::vector<uint8_t> check;
  put32(check, static_cast<uint32_t>(adler));
  putChunk(out, "IDAT", check);
  putChunk(out, "IEND", {});
  return out;
}

}  // namespace pngenc
