/*
 * Runs the dependency check through injectable hooks: an engine that fails to start ends with its
 * error, otherwise the full report prints and only a too-old libvips fails.
 */
#include "cli/deps_cmd.h"

#include <fmt/format.h>

#include "pipeline/pipeline.h"

namespace cli {
namespace detail {

int runDeps(const DepsEnv& env) {
  if (auto started = env.init(); !started) {
    fmt::print(env.err, "Error: {}\n", started.error().Message());
    return 1;
  }
  deps::Status st = env.check();
  st.Print(env.out, env.detect());
  std::fflush(env.out);
  return st.TooOld ? 1 : 0;
}

}  // namespace detail

// Wires the real streams, engine start, check and host detection.
int RunDeps() {
  return detail::runDeps({.out = stdout,
                          .err = stderr,
                          .init = pipeline::Init,
                          .check = deps::Check,
                          .detect = platform::Detect});
}

}  // namespace cli
