// A ZIP archive built in memory with libzip: entries stored as they are or
// compressed with Deflate, names in UTF-8.
#ifndef ZARN_SERVER_ZIP_H_
#define ZARN_SERVER_ZIP_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

class zipArchive {
 public:
  zipArchive();
  ~zipArchive();
  zipArchive(const zipArchive&) = delete;
  zipArchive& operator=(const zipArchive&) = delete;

  // Adds data uncompressed, modified at mtime. The bytes are read only in
  // Finish: they must stay alive and unchanged until then.
  base::Status AddStored(std::string_view name, std::span<const uint8_t> data, std::time_t mtime);
  // Adds text compressed with Deflate and without a modification time (its
  // DOS date and time fields are zero).
  base::Status AddDeflated(std::string_view name, std::string text);

  // The archive's bytes; an archive without entries is the bare 22-byte end
  // record. Call once.
  base::Result<std::vector<uint8_t>> Finish();

 private:
  struct state;
  // Adds an entry of these bytes with this compression method; its index.
  base::Result<uint64_t> add(std::string_view name, const void* data, size_t size, int32_t method);

  std::unique_ptr<state> st_;
};

// Sets the DOS date and time of every entry named name to zero, in its local
// header and its central directory record. False when the archive cannot be
// read that far (it is then left as it was).
bool clearEntryTimes(std::vector<uint8_t>& zip, std::string_view name);

}  // namespace server

#endif  // ZARN_SERVER_ZIP_H_
