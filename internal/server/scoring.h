// The metric references of the prepared images scored last. A result's
// score against its prepared image then computes only the result's own
// side: the next result of the same prepared image (a new quality or
// format) reuses what depends on the prepared image alone.
//
// Memory: a reference holds several times the image's pixels as floats, so
// the references kept are bounded by a byte budget, the least recently used
// going first; a prepared image whose reference alone would exceed the
// budget is scored without one. The owner of a reference (its prepared
// entry) drops it when it closes its image.
//
// Threads: any thread may call any member. Scores through one reference
// run one at a time; a reference dropped while a score uses it is freed
// when that score ends.
#ifndef ZARN_SERVER_SCORING_H_
#define ZARN_SERVER_SCORING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "pipeline/pipeline.h"
#include "server/cache.h"
#include "vips/binding.h"

namespace server {

// Bytes that the kept references may hold together: two of a 2 MP image.
inline constexpr int64_t kMaxScoreReferenceBytes = int64_t{512} << 20;

class scoreReferences {
 public:
  // hooks may be null; "reference" is announced as a reference is made.
  scoreReferences(int64_t budget, const TestHooks* hooks) : budget_(budget), hooks_(hooks) {}

  // pipeline::Score(ref, dist, stop) to the bit, through the reference kept
  // for owner, made from ref on owner's first score. ref must stay open and
  // unchanged for as long as owner is not forgotten.
  base::Result<double> score(const void* owner, const vips::Image& ref, const vips::Image& dist,
                             const std::stop_token& stop);

  // Drops owner's reference.
  void forget(const void* owner);

  // What is kept (tests).
  size_t count();
  int64_t bytes();

 private:
  struct kept {
    std::mutex mu;  // one score at a time; taken before scoreReferences::mu_
    std::optional<pipeline::ScoreReference> ref;  // guarded by mu
    int64_t bytes = 0;                            // guarded by scoreReferences::mu_
    uint64_t used = 0;                            // guarded by scoreReferences::mu_
  };

  const int64_t budget_;
  const TestHooks* hooks_;
  std::mutex mu_;  // guards the members below
  std::map<const void*, std::shared_ptr<kept>> kept_;
  int64_t held_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace server

#endif  // ZARN_SERVER_SCORING_H_
