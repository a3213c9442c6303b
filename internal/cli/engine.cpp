#include "cli/engine.h"

#include <cstdio>

#include "pipeline/pipeline.h"
#include "platform/platform.h"

namespace cli {

base::Result<deps::Status> StartEngine() {
  if (auto ok = pipeline::Init(); !ok) return std::unexpected(ok.error());
  deps::Status st = deps::Check();
  if (st.TooOld) {
    std::fflush(stdout);
    st.Print(stderr, platform::Detect());
    std::fflush(stderr);
    return base::Fail("libvips is too old");
  }
  return st;
}

}  // namespace cli
