// Planning a batch: the walk of the source folder, one job per supported
// input file, output names below the target folder, collisions and outputs
// that already exist. A scan creates and changes nothing.
#ifndef ZARN_BULK_SCAN_H_
#define ZARN_BULK_SCAN_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "bulk/policy.h"
#include "settings/settings.h"

namespace bulk {

// One input file of a batch.
struct Job {
  std::string Src;     // absolute path of the input
  std::string Rel;     // path below the source folder, "/"-separated
  std::string Dst;     // absolute path of the planned output
  std::string ExtFmt;  // input format named by the extension: "jpeg", "png", "webp"
  bool Exists = false; // something stood at Dst when the scan ran
};

struct Scan {
  std::vector<Job> Jobs;             // walk order
  std::vector<std::string> Ignored;  // unsupported regular files, walk order
  // Planned relative output of a group's first job -> Rel of every member.
  std::map<std::string, std::vector<std::string>> Collisions;
  std::vector<std::string> WalkErrors;  // "<absolute path>: <error>"
  std::map<std::string, int64_t> Formats;  // jobs per input format

  // The output formats the scanned inputs give under s, each once, sorted.
  std::vector<std::string> OutputFormats(const settings::Settings& s) const;
  // Jobs whose output already existed.
  int64_t Existing() const;
  // One line per collision group, "<planned output> ← <input>, <input>",
  // in byte order of the planned outputs.
  std::vector<std::string> CollisionLines() const;
};

// Scans src into dst. kSuffix renames colliding outputs to
// <name>_<input extension><output extension>; kFail leaves them.
// Fails only when the folders cannot be made absolute, when source and
// target are the same folder, or when a planned output is one of the inputs.
base::Result<Scan> ScanDir(const std::string& src, const std::string& dst,
                           const settings::Settings& s, CollisionPolicy collision);

}  // namespace bulk

#endif  // ZARN_BULK_SCAN_H_
