// Temporary folders, FIFOs and fake engines for tavin's tests.
#ifndef TAVIN_TESTING_H_
#define TAVIN_TESTING_H_

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fifo_testing.h"
#include "base/temp_dir_testing.h"

namespace tavin::testing {

using base::testing::FifoWriter;
using base::testing::TempDir;

// A shell script in dir standing in for the engine: body runs with the
// engine's arguments ("ui" "--app" "--port" N) in dir itself.
inline std::string script(const TempDir& dir, const std::string& rel, const std::string& body) {
  const std::string p = dir.Write(rel, "#!/bin/sh\ncd '" + dir.Root() + "' || exit 99\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p;
}

// s written n times over.
inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace tavin::testing

#endif  // TAVIN_TESTING_H_
