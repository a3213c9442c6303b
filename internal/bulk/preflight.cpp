#include "bulk/preflight.h"

namespace bulk {

Preflight CheckBatch(const Scan& sc, const settings::Settings& s, CollisionPolicy collision) {
  Preflight p;
  p.NoJobs = sc.Jobs.empty();
  if (collision == CollisionPolicy::kFail) p.Collisions = sc.CollisionLines();
  p.Existing = sc.Existing();
  if (s.Mode == "lossless" && s.Format == "keep") {
    if (auto jpeg = sc.Formats.find("jpeg"); jpeg != sc.Formats.end() && jpeg->second > 0) {
      p.FailingJpegs = jpeg->second;
    }
  }
  return p;
}

}  // namespace bulk
