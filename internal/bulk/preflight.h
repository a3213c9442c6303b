// The checks a batch's front end makes between the scan and the run:
// nothing to do, colliding output names, outputs that exist already, and
// JPEG inputs that a lossless run will fail. Found here once; each front end
// words its own refusals, questions and warnings from them.
#ifndef ZARN_BULK_PREFLIGHT_H_
#define ZARN_BULK_PREFLIGHT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bulk/policy.h"
#include "bulk/scan.h"
#include "settings/settings.h"

namespace bulk {

struct Preflight {
  bool NoJobs = false;  // the scan found no input
  // Scan::CollisionLines when colliding outputs stop the batch (kFail);
  // empty under kSuffix, which renames them.
  std::vector<std::string> Collisions;
  int64_t Existing = 0;  // planned outputs that exist already
  // JPEG inputs that fail: a lossless run that keeps each input's format
  // gives them JPEG outputs, and JPEG has no lossless mode.
  int64_t FailingJpegs = 0;
};

// The checks of sc, scanned under s with the collision policy.
Preflight CheckBatch(const Scan& sc, const settings::Settings& s, CollisionPolicy collision);

}  // namespace bulk

#endif  // ZARN_BULK_PREFLIGHT_H_
