/*
 * Starts the engine for the serving subcommands, runs the dependency check, and turns a too-old
 * libvips into a failure after printing the report.
 */
#include "cli/engine.h"

#include <cstdio>
#include <iostream>

#include "pipeline/pipeline.h"
#include "platform/platform.h"

namespace cli {

void PrintDepsReport(const deps::Status& st) {
  // The C++ stream and C stdout are both flushed so earlier output lands before the report.
  std::cout.flush();
  std::fflush(stdout);
  st.Print(stderr, platform::Detect());
  std::fflush(stderr);
}

base::Result<deps::Status> StartEngine() {
  ZARN_RETURN_IF_ERROR(pipeline::Init());
  deps::Status st = deps::Check();
  if (st.TooOld) {
    PrintDepsReport(st);
    return base::Fail("libvips is too old");
  }
  return st;
}

}  // namespace cli
