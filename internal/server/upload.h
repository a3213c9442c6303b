// Uploaded images: the record the server keeps per upload and the pure
// rules around it (the name rule, the metadata rows).
#ifndef ZARN_SERVER_UPLOAD_H_
#define ZARN_SERVER_UPLOAD_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The largest upload body, in bytes.
inline constexpr uint64_t kUploadLimit = 536870912;

// One uploaded image. Shared by reference between the server's map and the
// requests using it; everything but the lock and the counters is written
// before the upload is stored and only read afterwards.
struct upload {
  std::string ID;
  std::string Name;
  std::vector<uint8_t> Data;  // the file, whole and unchanged
  int64_t W = 0;              // upright size
  int64_t H = 0;
  std::string Format;  // "jpeg", "png" or "webp"
  std::map<std::string, std::string> Fields;
  std::vector<uint8_t> Thumb;  // JPEG

  std::mutex mu;                  // held for a whole process or edit request
  std::atomic<int64_t> gen{0};    // process requests received
  std::atomic<int64_t> edGen{0};  // edit requests received
};

// The stored name for the query item: its last path element, "image" when
// that is empty, "." or "/".
std::string uploadName(std::string_view query);

// One metadata row of the metadata answer.
struct field {
  std::string Name;
  std::string_view Group;  // "exif", "xmp", "iptc", "icc" or "image"
  std::string Value;       // cut to 500 bytes plus "…"
  bool Sensitive = false;
};

// The rows of a field map, sorted by group, then name (byte order).
std::vector<field> metadataRows(const std::map<std::string, std::string>& fields);

// The value cut to at most 500 bytes on a character boundary, followed by
// "…" when anything was cut; shorter values come back whole.
std::string cutValue(std::string_view value);

}  // namespace server

#endif  // ZARN_SERVER_UPLOAD_H_
