// Test-only reach into a Server's inside: its maps, caches, counters and
// heavy-work slots, which the server keeps private.
#ifndef ZARN_SERVER_SERVER_TESTING_H_
#define ZARN_SERVER_SERVER_TESTING_H_

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace server::test {

class ServerAccess {
 public:
  explicit ServerAccess(Server& s) : s_(s) {}

  // Sizes of the maps and of the kept score references.
  size_t uploadCount() { return s_.uploadCount(); }
  size_t preparedCount() { return s_.preparedCount(); }
  size_t resultCount() { return s_.resultCount(); }
  size_t scoreReferenceCount() { return s_.scoreReferenceCount(); }

  // The heavy-work slots, to hold requests in front of the semaphore.
  int64_t freeSlots() { return s_.sem_.Free(); }
  int64_t waitingForSlot() { return s_.sem_.Waiting(); }
  base::Status acquire(const std::stop_token& stop) { return s_.sem_.Acquire(stop); }
  void release() { s_.sem_.Release(); }

  // Set before serving starts.
  void setTestHooks(TestHooks h) { s_.hooks_ = std::move(h); }
  void drainExpiries() { s_.drainExpiries(); }

  std::shared_ptr<upload> get(std::string_view id) { return s_.get(id); }
  void storeUpload(std::shared_ptr<upload> up) { s_.storeUpload(std::move(up)); }
  base::Result<PrepRef> prepared(const std::stop_token& stop, const std::shared_ptr<upload>& up,
                                 const settings::Settings& s, const adjust::Params& params) {
    return s_.prepared(stop, up, s, params);
  }
  void storeResult(const std::string& rid, std::vector<uint8_t> encoded, std::string filename,
                   std::string mime, PrepRef prep, vips::Image decoded) {
    s_.storeResult(rid, std::move(encoded), std::move(filename), std::move(mime), std::move(prep),
                   std::move(decoded));
  }
  std::shared_ptr<resultEntry> result(std::string_view rid) { return s_.result(rid); }
  base::Result<Bytes> resultBefore(std::string_view rid) { return s_.resultBefore(rid); }

 private:
  Server& s_;
};

}  // namespace server::test

#endif  // ZARN_SERVER_SERVER_TESTING_H_
