// The start shared by the serving subcommands: the engine, then the
// dependency check.
#ifndef ZARN_CLI_ENGINE_H_
#define ZARN_CLI_ENGINE_H_

#include "base/error.h"
#include "deps/deps.h"

namespace cli {

// Starts the engine and checks the dependencies. When libvips is too old,
// prints the dependency report on standard error and fails with "libvips
// is too old"; an engine that does not start fails with its error.
base::Result<deps::Status> StartEngine();

// The dependency report on standard error, after anything already written
// to standard output.
void PrintDepsReport(const deps::Status& st);

}  // namespace cli

#endif  // ZARN_CLI_ENGINE_H_
