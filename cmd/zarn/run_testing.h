// Test helpers: run the built zarn program (ZARN_BINARY) as a child process.
#ifndef ZARN_CMD_ZARN_RUN_TESTING_H_
#define ZARN_CMD_ZARN_RUN_TESTING_H_

#include <unistd.h>

#include <string>
#include <vector>

#include "base/child_testing.h"

namespace entry::testing {

using base::testing::Child;
using base::testing::Exit;
using base::testing::Io;

// Replaces the process with zarn and these arguments.
[[noreturn]] inline void ExecZarn(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ZARN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(ZARN_BINARY, argv.data());
  _exit(127);
}

// Runs zarn with these arguments to its end, input at /dev/null.
inline Exit RunZarn(const std::vector<std::string>& args) {
  return Child([&]() -> int { ExecZarn(args); }).Wait();
}

}  // namespace entry::testing

#endif  // ZARN_CMD_ZARN_RUN_TESTING_H_
