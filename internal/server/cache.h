// The prepared-image cache and the result cache: their entries, the
// reference that a holder of a prepared image keeps, and the lazily made
// renderings.
//
// Ownership and threads:
// - A prepEntry's image lives while its refs count is above 0. The count is
//   changed only under the server mutex: the cache map holds one, every
//   request using the entry one (a PrepRef), every result made from it one.
//   Whoever reads the image holds a reference for the whole reading, taken
//   under the server mutex, so no expiry or eviction can close it meanwhile.
// - The once-only renderings of a prepEntry may be asked for from any
//   thread; the first caller makes them, the others wait and share the
//   outcome, failure included.
// - A resultEntry's decoded image and lazy renderings are touched only under
//   its own lock (run). That lock is never held with the server mutex. The
//   compressed file is decoded by the first rendering that needs it, not by
//   the process request, and kept for the others.
#ifndef ZARN_SERVER_CACHE_H_
#define ZARN_SERVER_CACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  prepEntry(std::string k, std::string id, pipeline::Prepared img, const TestHooks* hooks)
      : key(std::move(k)), uploadID(std::move(id)), p(std::move(img)), hooks_(hooks) {}

  const std::string key;
  const std::string uploadID;
  pipeline::Prepared p;  // closed when refs reaches 0

  // Under the server mutex.
  int64_t refs = 0;
  uint64_t used = 0;  // sequence number of the last store or hit

  // The before image (display PNG) and the display JPEG at quality 92, each
  // made once; the caller must hold a reference.
  base::Result<Bytes> beforePNG();
  base::Result<Bytes> displayJPEG();

 private:
  const TestHooks* hooks_;
  std::once_flag once_;
  Bytes png_;
  base::Error pngErr_;
  std::once_flag jOnce_;
  Bytes jpg_;
  base::Error jpgErr_;
};

// One reference on a prepEntry, given up when the holder is destroyed or
// reset (which takes the server mutex: never reset one while holding it).
class PrepRef {
 public:
  PrepRef() = default;
  PrepRef(Server* srv, std::shared_ptr<prepEntry> e) : srv_(srv), e_(std::move(e)) {}
  PrepRef(PrepRef&& o) noexcept : srv_(o.srv_), e_(std::move(o.e_)) {}
  PrepRef& operator=(PrepRef&& o) noexcept;
  PrepRef(const PrepRef&) = delete;
  PrepRef& operator=(const PrepRef&) = delete;
  ~PrepRef() { reset(); }

  prepEntry* operator->() const { return e_.get(); }
  prepEntry& operator*() const { return *e_; }
  const std::shared_ptr<prepEntry>& get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

  // Gives the reference up.
  void reset();
  // Hands the reference on (to a result) without giving it up.
  std::shared_ptr<prepEntry> handOff() { return std::move(e_); }

 private:
  Server* srv_ = nullptr;
  std::shared_ptr<prepEntry> e_;
};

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
  // Held until the expiry gives the reference up; its image may be read
  // only inside run (or through a PrepRef of one's own).
  const std::shared_ptr<prepEntry> prep;

  uint64_t created = 0;  // sequence number at the store; under the server mutex

  // Runs f under the result lock, or returns errExpired once closed.
  base::Status run(const std::function<base::Status()>& f);

  // Lazily made renderings, each through run; a failure stores nothing, so
  // the next call tries again.
  base::Result<Bytes> afterPNG();
  base::Result<Bytes> diffPNG(int64_t gain);
  base::Result<double> ssimulacra2();

  // The expiry's first half: under the result lock, mark the result closed
  // and close the decoded output.
  void close();

 private:
  // Under the result lock: the decoded output, decoded on first use; a
  // failure keeps nothing, so the next call tries again.
  base::Result<const vips::Image*> decodedLocked();

  scoreReferences* const scores_;
  const TestHooks* hooks_;
  std::mutex mu_;
  bool closed_ = false;
  vips::Image decoded_;
  Bytes after_;
  std::map<int64_t, Bytes> diff_;
  std::optional<double> score_;
};

}  // namespace server

#endif  // ZARN_SERVER_CACHE_H_
