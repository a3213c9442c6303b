// zarn deps: checks libvips and its encoders and prints the report.
#ifndef ZARN_CLI_DEPS_CMD_H_
#define ZARN_CLI_DEPS_CMD_H_

#include <cstdio>
#include <functional>

#include "base/error.h"
#include "deps/deps.h"
#include "platform/platform.h"

namespace cli {

// Runs zarn deps (it takes no arguments) and returns the exit code: 1 when
// the engine does not start or libvips is too old, else 0 whatever formats
// are missing.
int RunDeps();

namespace detail {

struct DepsEnv {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::function<base::Status()> init;
  std::function<deps::Status()> check;
  std::function<platform::Platform()> detect;
};

// RunDeps with its streams, engine start, check and host given.
int runDeps(const DepsEnv& env);

}  // namespace detail
}  // namespace cli

#endif  // ZARN_CLI_DEPS_CMD_H_
