// The browser UI server of "zarn ui": one Server per process, its route
// table behind the Host and Origin guard, the JSON and error answers, the
// identifier generator and the heavy-work semaphore.
//
// Threads: the httpd layer runs every request on its connection's thread,
// so the handlers run concurrently. Status and addr are written before
// serving starts and only read afterwards; mu_ guards the maps of uploads
// and caches; the semaphore is safe from any thread. The Handler shares
// ownership of the Server, so requests still running after the httpd
// server is gone keep it alive.
#ifndef ZARN_SERVER_SERVER_H_
#define ZARN_SERVER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/semaphore.h"
#include "deps/deps.h"
#include "httpd/httpd.h"
#include "server/background.h"
#include "server/cache.h"
#include "server/scoring.h"
#include "server/upload.h"

namespace server {

// What Listen hands back: the bound socket and the page address.
struct Bound {
  httpd::Listener Listener;
  std::string URL;  // "http://localhost:<port>/"
};

namespace test {
class ServerAccess;
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  explicit Server(deps::Status status);

  // Binds 127.0.0.1 at port (0: a free one) and fills addr. A bind failure
  // is returned unchanged ("listen tcp 127.0.0.1:8080: bind: address
  // already in use").
  base::Result<Bound> Listen(int64_t port);

  // The route table behind the guard. Call after Listen.
  httpd::Handler Handler();

  const std::string& Addr() const { return addr_; }
  const deps::Status& DepsStatus() const { return status_; }

  // Waits until the expiries and give-backs posted so far have finished.
  void drainExpiries() { expiries_.Drain(); }

 private:
  // Reaches the caches, counters and slots in tests.
  friend class test::ServerAccess;

  struct route {
    std::string_view pattern;
    void (Server::*handle)(httpd::Request&, httpd::ResponseWriter&);
    uint64_t bodyLimit;
  };
  // The API routes (routes.cpp); the web app's files take every other GET.
  static std::span<const route> routes();

  // Answers a foreign Host or Origin with 403 and returns false; otherwise
  // sets the caching and nosniff headers and returns true.
  bool guard(httpd::Request& req, httpd::ResponseWriter& w) const;

  void handleStatus(httpd::Request& req, httpd::ResponseWriter& w);
  void handleUpload(httpd::Request& req, httpd::ResponseWriter& w);
  void handleClear(httpd::Request& req, httpd::ResponseWriter& w);
  void handleDelete(httpd::Request& req, httpd::ResponseWriter& w);
  void handleMetadata(httpd::Request& req, httpd::ResponseWriter& w);
  void handleThumb(httpd::Request& req, httpd::ResponseWriter& w);
  void handleProcess(httpd::Request& req, httpd::ResponseWriter& w);
  void handleEdit(httpd::Request& req, httpd::ResponseWriter& w);
  void handleProxy(httpd::Request& req, httpd::ResponseWriter& w);
  void handleBefore(httpd::Request& req, httpd::ResponseWriter& w);
  void handleAfter(httpd::Request& req, httpd::ResponseWriter& w);
  void handleDiff(httpd::Request& req, httpd::ResponseWriter& w);
  void handleScore(httpd::Request& req, httpd::ResponseWriter& w);
  void handleDownload(httpd::Request& req, httpd::ResponseWriter& w);
  void handleConvert(httpd::Request& req, httpd::ResponseWriter& w);
  void handlePresets(httpd::Request& req, httpd::ResponseWriter& w);
  void handlePresetGet(httpd::Request& req, httpd::ResponseWriter& w);
  void handlePresetSave(httpd::Request& req, httpd::ResponseWriter& w);

  // --- uploads and caches, for the routes of this module and its tests ---
  // The lock order is: an upload's lock, then a semaphore slot, then mu_;
  // mu_ is held only for map work, never for image work, and never together
  // with a result's lock. The score references take their own locks last,
  // under mu_ or a result's lock, or alone.

  // The upload with this identifier, or null.
  std::shared_ptr<upload> get(std::string_view id);
  // Adds a finished upload to the map.
  void storeUpload(std::shared_ptr<upload> up);

  // The cached prepared image for these settings and parameters, built (and
  // stored) on a miss; the caller holds one reference. An adjusted image is
  // built from the cached unadjusted image of the same crop. Fails with
  // "image was removed" when the upload was deleted meanwhile.
  base::Result<PrepRef> prepared(const std::stop_token& stop, const std::shared_ptr<upload>& up,
                                 const settings::Settings& s, const adjust::Params& params);
  // prepared's build on a miss, with no lock held.
  base::Result<PrepRef> buildPrepared(const std::stop_token& stop,
                                      const std::shared_ptr<upload>& up,
                                      const settings::Settings& s, const adjust::Params& params,
                                      std::string key);

  // Stores a new result under rid and prunes the result cache; the result
  // takes over the caller's reference on the prepared image it was encoded
  // from, and the decoded output.
  void storeResult(const std::string& rid, std::vector<uint8_t> encoded, std::string filename,
                   std::string mime, PrepRef prep, vips::Image decoded);
  // The result with this identifier, or null.
  std::shared_ptr<resultEntry> result(std::string_view rid);
  // A reference of the caller's own on the prepared image of the result,
  // taken in the same hold of mu_ as the lookup; empty when the result is
  // gone. Used to render the before image without the result lock.
  PrepRef resultPrep(std::string_view rid);
  // The before image of a result: rendered, or taken from its prepared
  // image's once-only gate, while holding a reference of its own. Null
  // bytes when the result is gone.
  base::Result<Bytes> resultBefore(std::string_view rid);

  // With mu_ held.
  void dropUploadLocked(const std::string& id);
  void pruneResultsLocked();
  void expireLocked(const std::string& rid);
  // Keeps the kMaxPrepared most recently used entries, at most
  // kMaxPreparedPerUpload of each upload.
  void evictLocked();

  // Gives memory freed so far back to the system, soon and on the
  // background thread, after the expiries posted before it; of several
  // calls in a row only the last one's runs.
  void giveBackLater();

  // Sizes of the maps (tests).
  size_t uploadCount();
  size_t preparedCount();
  size_t resultCount();
  size_t scoreReferenceCount();

  TestHooks hooks_;  // set before serving starts, then only read
  // The score references of recently scored prepared images; each entry
  // drops its own as it closes its image. Before the maps, so it outlives
  // their entries. Guarded by its own lock.
  scoreReferences scores_{kMaxScoreReferenceBytes, &hooks_};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<upload>, std::less<>> uploads_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<prepEntry>, std::less<>> preps_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<resultEntry>, std::less<>> results_;  // guarded by mu_
  uint64_t seq_ = 0;  // orders prepared-entry use and result creation; guarded by mu_
  const deps::Status status_;
  base::Semaphore sem_;  // guarded by its own lock
  // Written by Listen before serving starts, then only read.
  std::string addr_;
  std::string allowedLocal_, allowedLoopback_;  // "localhost:P", "127.0.0.1:P"
  std::atomic<uint64_t> giveBackCalls_{0};  // the latest call's give-back runs
  // Last, so it is destroyed first: pending expiries still reach the maps.
  // Guarded by its own lock.
  Background expiries_;
};

// The largest process, convert and preset-save body, and edit body.
inline constexpr uint64_t kJSONLimit = 1048576;
inline constexpr uint64_t kEditLimit = 65536;

// The thumbnail of an uploaded file: within 320 x 320, metadata stripped,
// JPEG at quality 80.
base::Result<std::vector<uint8_t>> thumbnail(const std::stop_token& stop,
                                             std::span<const uint8_t> data);

// A new Server for this dependency status, with every semaphore slot free.
std::shared_ptr<Server> New(deps::Status status);

// Slots of the heavy-work semaphore for a processor count: max(1, n / 2).
int64_t SemaphoreSlots(int64_t processors);

// 8 bytes from the system's cryptographic random source as 16 lower-case
// hexadecimal characters.
base::Result<std::string> newID();

// "Content-Type" "application/json", the status, then value as JSON text
// and a line feed.
void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// The JSON error record of err: {"error": message, "verifyFailed": whether
// err is or wraps a failed lossless verification}. Routes may add members.
nlohmann::ordered_json errorRecord(const base::Error& err);

// writeJSON with the error record.
void writeErr(httpd::ResponseWriter& w, int status, const base::Error& err);

// A 200 answer of this content type holding data.
void writeBytes(httpd::ResponseWriter& w, std::string_view type, std::span<const uint8_t> data);

// The plain-text failure answer of the image and file routes.
inline void writeText(httpd::ResponseWriter& w, int status, std::string_view message) {
  httpd::TextError(w, status, message);
}

}  // namespace server

#endif  // ZARN_SERVER_SERVER_H_
