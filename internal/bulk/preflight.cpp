/*
 * Gathers the pre-run checks from a finished scan: whether there are jobs, collision lines only
 * under kFail, existing outputs, and JPEG inputs when a lossless run keeps each format.
 */
#include "bulk/preflight.h"

namespace bulk {

Preflight CheckBatch(const Scan& sc, const settings::Settings& s, CollisionPolicy collision) {
  Preflight p;
  p.NoJobs = sc.Jobs.empty();
  if (collision == CollisionPolicy::kFail) p.Collisions = sc.CollisionLines();
  p.Existing = sc.Existing();
  if (s.Mode == settings::kLossless && s.Format == settings::kKeep) {
    if (auto jpeg = sc.Formats.find(settings::kJpeg);
        jpeg != sc.Formats.end() && jpeg->second > 0) {
      p.FailingJpegs = jpeg->second;
    }
  }
  return p;
}

}  // namespace bulk
