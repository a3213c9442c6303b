// Helpers for the batch engine's tests: temporary folder trees and what a run
// leaves in them.
#ifndef ZARN_BULK_TESTUTIL_H_
#define ZARN_BULK_TESTUTIL_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir_testing.h"

namespace bulk::testing {

// The shared temporary folder, under the name the batch tests know it by.
using TempTree = base::testing::TempDir;
using base::testing::ReadAll;

// Names of ".zarn-" temporaries anywhere below root.
inline std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".zarn-")) out.push_back(e.path().string());
  }
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace bulk::testing

#endif  // ZARN_BULK_TESTUTIL_H_
