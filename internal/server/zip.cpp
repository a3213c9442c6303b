/*
 * Builds a ZIP archive in memory through libzip, then patches the written bytes directly.
 * zipArchive writes into an empty libzip buffer source. AddStored and AddDeflated register entries
 * whose bytes libzip reads only when Finish closes the archive, and Finish then reads the whole
 * archive back from that source. For each deflated entry, clearEntryTimes finds it by name in the
 * central directory and zeroes its DOS date and time in both the central record and the local
 * header. The helpers read little-endian fields at fixed offsets of the standard ZIP records.
 */
#include "server/zip.h"

#include <zip.h>

#include <cstring>
#include <deque>

namespace server {
namespace {

// Signatures of the standard ZIP records: local header, central directory record, end record,
// zip64 end record and zip64 end locator.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
// Fixed size of the end record without its trailing comment.
constexpr size_t kEndSize = 22;

// Builds the value from the last byte down, so byte at is the least significant; callers check
// that at + n lies inside b.
uint64_t le(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

base::Error zipError(std::string_view what, zip_error_t* err) {
  return base::Error(fmt::format("zip {}: {}", what, zip_error_strerror(err)));
}

// The central directory's offset and entry count, from the end record (or
// its 64-bit form).
bool centralDirectory(const std::vector<uint8_t>& z, uint64_t* offset, uint64_t* count) {
  if (z.size() < kEndSize) return false;
  // Scans backwards from the last place an end record can start, because a comment of up to 0xffff
  // bytes may follow it; in a 100-byte file with no signature the scan reaches 0 and fails.
  size_t end = z.size() - kEndSize;
  for (;; --end) {
    if (le(z, end, 4) == kEndSig) break;
    if (end == 0 || z.size() - end > kEndSize + 0xffff) return false;
  }
  *count = le(z, end + 10, 2);
  *offset = le(z, end + 16, 4);
  // A saturated count or offset means the real values are in the zip64 end record.
  if (*count != 0xffff && *offset != 0xffffffff) return true;
  // The zip64 locator is 20 bytes long and sits right before the end record; its field at +8 is
  // the offset of the zip64 end record.
  if (end < 20 || le(z, end - 20, 4) != kLocator64Sig) return false;
  uint64_t at = le(z, end - 20 + 8, 8);
  // 56 bytes is the fixed part of the zip64 end record, which holds the entry count at +32 and the
  // directory offset at +48.
  if (at + 56 > z.size() || le(z, at, 4) != kEnd64Sig) return false;
  *count = le(z, at + 32, 8);
  *offset = le(z, at + 48, 8);
  return true;
}

// The local header offset of the central record at, read from its zip64
// extra field when the 32-bit field is saturated.
bool localOffset(const std::vector<uint8_t>& z, size_t at, uint64_t* offset) {
  *offset = le(z, at + 42, 4);
  // Fields at +28 and +30 of the central record are the name and extra-field lengths; the extra
  // fields follow the 46-byte fixed part and the name.
  if (*offset != 0xffffffff) return true;
  size_t nameLen = le(z, at + 28, 2), extraLen = le(z, at + 30, 2);
  size_t extra = at + 46 + nameLen, stop = extra + extraLen;
  if (stop > z.size()) return false;
  while (extra + 4 <= stop) {
    uint64_t id = le(z, extra, 2), size = le(z, extra + 2, 2);
    // In the zip64 extra field the 64-bit values come in a fixed order, and each is present only
    // when its 32-bit field is saturated, so any sizes that precede the offset are skipped first.
    if (id == 0x0001) {
      size_t field = extra + 4;
      if (le(z, at + 24, 4) == 0xffffffff) field += 8;  // uncompressed size
      if (le(z, at + 20, 4) == 0xffffffff) field += 8;  // compressed size
      if (field + 8 > extra + 4 + size) return false;
      *offset = le(z, field, 8);
      return true;
    }
    // Other extra fields are skipped using their 4-byte header and declared size.
    extra += 4 + size;
  }
  return false;
}

}  // namespace

// Shared by all methods; src and za stay null when opening failed, and add and Finish then report
// openErr.
struct zipArchive::state {
  zip_source_t* src = nullptr;  // the archive's bytes
  zip_t* za = nullptr;
  zip_error_t openErr{};
  // std::deque keeps earlier strings in place when another is appended, so buffers libzip already
  // points at stay valid.
  std::deque<std::string> texts;  // deflated entries' bytes, alive until the close
  // Names of the deflated entries, whose times Finish clears after the archive is written.
  std::vector<std::string> untimed;
  // Counts the entries that zip_file_add accepted, so Finish can tell when the archive is empty.
  size_t entries = 0;
};

zipArchive::zipArchive() : st_(std::make_unique<state>()) {
  zip_error_init(&st_->openErr);
  // An empty buffer source; ZIP_TRUNCATE opens it as a new archive, so zip_close writes the result
  // into it.
  st_->src = zip_source_buffer_create(nullptr, 0, 0, &st_->openErr);
  if (st_->src == nullptr) return;
  st_->za = zip_open_from_source(st_->src, ZIP_TRUNCATE, &st_->openErr);
  if (st_->za == nullptr) {
    // On failure the source is freed here and both pointers stay null.
    zip_source_free(st_->src);
    st_->src = nullptr;
    return;
  }
  zip_source_keep(st_->src);  // so the bytes outlive zip_close
}

zipArchive::~zipArchive() {
  // za is still set when Finish was never called or zip_close failed; discarding it writes
  // nothing.
  if (st_->za != nullptr) zip_discard(st_->za);
  if (st_->src != nullptr) zip_source_free(st_->src);
  zip_error_fini(&st_->openErr);
}

base::Result<uint64_t> zipArchive::add(std::string_view name, const void* data, size_t size, int32_t method) {
  if (st_->za == nullptr) return std::unexpected(zipError("open", &st_->openErr));
  // With freep 0, libzip does not free these bytes and reads them only when the archive is closed,
  // hence the lifetime rule in the header.
  zip_source_t* s = zip_source_buffer(st_->za, data, size, 0);
  if (s == nullptr) return std::unexpected(zipError("add", zip_get_error(st_->za)));
  zip_int64_t i = zip_file_add(st_->za, std::string(name).c_str(), s, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    // zip_file_add failed, so the source still belongs to this code and is freed here.
    zip_source_free(s);
    return std::unexpected(zipError("add", zip_get_error(st_->za)));
  }
  ++st_->entries;
  auto idx = static_cast<zip_uint64_t>(i);
  if (zip_set_file_compression(st_->za, idx, method, 0) != 0) {
    return std::unexpected(zipError("add", zip_get_error(st_->za)));
  }
  return idx;
}

base::Status zipArchive::AddStored(std::string_view name, std::span<const uint8_t> data, std::time_t mtime) {
  // Only stored entries get a time; deflated ones are cleared after writing.
  ZARN_TRY(uint64_t idx, add(name, data.data(), data.size(), ZIP_CM_STORE));
  if (zip_file_set_mtime(st_->za, idx, mtime, 0) != 0) {
    return std::unexpected(zipError("add", zip_get_error(st_->za)));
  }
  return {};
}

base::Status zipArchive::AddDeflated(std::string_view name, std::string text) {
  // The text is moved into st_->texts before adding, so libzip points at bytes that live until
  // Finish.
  const std::string& kept = st_->texts.emplace_back(std::move(text));
  ZARN_RETURN_IF_ERROR(add(name, kept.data(), kept.size(), ZIP_CM_DEFLATE));
  st_->untimed.emplace_back(name);
  return {};
}

base::Result<std::vector<uint8_t>> zipArchive::Finish() {
  if (st_->za == nullptr) return std::unexpected(zipError("open", &st_->openErr));
  if (st_->entries == 0) {
    // libzip writes nothing at all for an empty archive.
    zip_discard(st_->za);
    st_->za = nullptr;
    // A 22-byte end record whose counts, sizes and offsets after the signature are all zero.
    std::vector<uint8_t> empty(kEndSize, 0);
    std::memcpy(empty.data(), "PK\x05\x06", 4);
    return empty;
  }
  // zip_close reads every entry's buffer now and writes the archive into src.
  if (zip_close(st_->za) != 0) {
    auto err = zipError("write", zip_get_error(st_->za));
    return std::unexpected(err);
  }
  // A successful zip_close has released the handle, so the destructor must not discard it.
  st_->za = nullptr;

  zip_stat_t sb;
  zip_stat_init(&sb);
  // src was kept alive past zip_close, so it can be reopened and read from the start.
  if (zip_source_open(st_->src) != 0) return std::unexpected(zipError("read", zip_source_error(st_->src)));
  std::vector<uint8_t> out;
  // The buffer is sized from the source's stat, and the single read must fill it exactly.
  if (zip_source_stat(st_->src, &sb) == 0 && (sb.valid & ZIP_STAT_SIZE) != 0) out.resize(sb.size);
  zip_int64_t n = zip_source_read(st_->src, out.data(), out.size());
  zip_source_close(st_->src);
  if (n < 0 || static_cast<size_t>(n) != out.size()) {
    return std::unexpected(zipError("read", zip_source_error(st_->src)));
  }
  // libzip turns even a zero DOS time into 1980-01-01 or later.
  for (const std::string& name : st_->untimed) clearEntryTimes(out, name);
  return out;
}

// Walks the central directory from its offset, record by record. Each record is a 46-byte fixed
// part followed by a name, an extra field and a comment, whose lengths sit at +28, +30 and +32.
// Every record whose name matches exactly is patched, so duplicate names are all cleared.
bool clearEntryTimes(std::vector<uint8_t>& z, std::string_view name) {
  uint64_t at = 0, count = 0;
  if (!centralDirectory(z, &at, &count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > z.size() || le(z, at, 4) != kCentralSig) return false;
    size_t nameLen = le(z, at + 28, 2);
    size_t next = at + 46 + nameLen + le(z, at + 30, 2) + le(z, at + 32, 2);
    if (next > z.size()) return false;
    std::string_view entry(reinterpret_cast<const char*>(z.data() + at + 46), nameLen);
    if (entry == name) {
      uint64_t local = 0;
      // The local header must carry its own signature and fit its 30-byte fixed part before it is
      // patched.
      if (!localOffset(z, at, &local) || local + 30 > z.size() || le(z, local, 4) != kLocalSig) return false;
      // Time and date are the four bytes at +12 in the central record and at +10 in the local
      // header.
      std::memset(z.data() + at + 12, 0, 4);
      std::memset(z.data() + local + 10, 0, 4);
    }
    at = next;
  }
  return true;
}

}  // namespace server
