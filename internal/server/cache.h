// The prepared-image cache and the result cache: their entries, the
// reference that a holder of a prepared image keeps, and the lazily made
// renderings.
//
// Ownership and threads:
// - A prepEntry is owned by its shared_ptrs alone: the cache map holds one,
//   every request using the entry one (a PrepRef), every result made from
//   it one until it expires. The last one to let go closes the image and
//   drops its score reference. Whoever reads the image holds a PrepRef for
//   the whole reading, so no expiry or eviction can close it meanwhile.
// - The once-only renderings of a prepEntry may be asked for from any
//   thread; the first caller makes them, the others wait and share the
//   outcome, failure included.
// - A resultEntry's decoded image and lazy renderings are touched only under
//   its own lock (run). That lock is never held with the server mutex. The
//   compressed file is decoded by the first rendering that needs it, not by
//   the process request, and kept for the others. A rendering runs under
//   its request's stop: a stopped one, like a failed one, keeps nothing, so
//   the next request makes it anew.
#ifndef ZARN_SERVER_CACHE_H_
#define ZARN_SERVER_CACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adjust/params.h"
#include "base/error.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "vips/binding.h"

namespace server {

class Server;
class scoreReferences;

// Limits of the caches.
inline constexpr size_t kMaxPrepared = 8;
inline constexpr int64_t kMaxPreparedPerUpload = 3;
inline constexpr size_t kMaxResults = 8;

// Rendered bytes, shared read-only between the cache and the answers.
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Seams for tests; empty members do nothing (or the real thing).
struct TestHooks {
  // Called as each lazily made rendering starts ("before", "display",
  // "after", "diff", "score"), as a result decodes its output ("decode") and
  // as a score reference is made ("reference"), to hold a rendering at a
  // chosen moment.
  std::function<void(std::string_view what)> Rendering;
  // Replaces giving freed memory back to the system, to count the calls.
  std::function<void()> GiveBack = nullptr;
};

// "this preview has expired; change a setting to refresh it"
base::Error errExpired();

// The cache key: the upload identifier, "|", then the JSON text of the
// resize record, whether metadata is stripped, and the adjustments.
std::string prepKey(std::string_view uploadID, const settings::Settings& s,
                    const adjust::Params& params);

class prepEntry {
 public:
  // Its score reference, if one is made, is kept in scores, which outlives
  // the entry.
  prepEntry(std::string k, std::string id, pipeline::Prepared img, scoreReferences* scores,
            const TestHooks* hooks)
      : key(std::move(k)), uploadID(std::move(id)), p(std::move(img)), scores_(scores), hooks_(hooks) {}
  // Closes the image and drops its score reference.
  ~prepEntry();
  prepEntry(const prepEntry&) = delete;
  prepEntry& operator=(const prepEntry&) = delete;

  const std::string key;
  const std::string uploadID;
  pipeline::Prepared p;  // closed when the last holder lets go

  uint64_t used = 0;  // sequence number of the last store or hit; guarded by the server mutex

  // The before image (display PNG) and the display JPEG at quality 92, each
  // made once; the caller must hold a reference.
  base::Result<Bytes> beforePNG();
  base::Result<Bytes> displayJPEG();

 private:
  scoreReferences* const scores_;
  const TestHooks* hooks_;
  std::once_flag once_;
  Bytes png_;           // written once under once_, then only read
  base::Error pngErr_;  // written once under once_, then only read
  std::once_flag jOnce_;
  Bytes jpg_;           // written once under jOnce_, then only read
  base::Error jpgErr_;  // written once under jOnce_, then only read
};

// One reference on a prepEntry; the last one closes the image as it goes.
using PrepRef = std::shared_ptr<prepEntry>;

class resultEntry {
 public:
  // Takes over one reference on prep and the decoded output, when there is
  // one already (an absent handle otherwise). Scores go through scores,
  // which outlives the result.
  resultEntry(std::vector<uint8_t> bytes, std::string name, std::string type,
              std::shared_ptr<prepEntry> from, vips::Image decoded, scoreReferences* scores,
              const TestHooks* hooks)
      : encoded(std::move(bytes)),
        filename(std::move(name)),
        mime(std::move(type)),
        prep(std::move(from)),
        scores_(scores),
        hooks_(hooks),
        decoded_(std::move(decoded)) {}

  const std::vector<uint8_t> encoded;
  const std::string filename;
  const std::string mime;
  // Held until close gives the reference up; read inside run, or under the
  // server mutex while the result is in the server's map (close comes only
  // after it leaves). Its image may be read only inside run (or through a
  // PrepRef of one's own).
  PrepRef prep;  // guarded by mu_

  uint64_t created = 0;  // sequence number at the store; guarded by the server mutex

  // Runs f under the result lock, or returns errExpired once closed.
  base::Status run(const std::function<base::Status()>& f);

  // Lazily made renderings, each through run and under stop; a failure or a
  // stop stores nothing, so the next call tries again.
  base::Result<Bytes> afterPNG(const std::stop_token& stop);
  base::Result<Bytes> diffPNG(int64_t gain, const std::stop_token& stop);
  base::Result<double> ssimulacra2(const std::stop_token& stop);
  // The after image if it is made already, else null bytes; through run.
  base::Result<Bytes> madeAfter();

  // The expiry: under the result lock, mark the result closed, close the
  // decoded output and give up the reference on the prepared image.
  void close();

 private:
  // Under the result lock: the decoded output, decoded on first use under
  // stop; a failure keeps nothing, so the next call tries again.
  base::Result<const vips::Image*> decodedLocked(const std::stop_token& stop);

  scoreReferences* const scores_;
  const TestHooks* hooks_;
  std::mutex mu_;  // the result lock
  bool closed_ = false;                // guarded by mu_
  vips::Image decoded_;                // guarded by mu_
  Bytes after_;                        // guarded by mu_
  std::map<int64_t, Bytes> diff_;      // guarded by mu_
  std::optional<double> score_;        // guarded by mu_
};

}  // namespace server

#endif  // ZARN_SERVER_CACHE_H_
