// The engine start that zarn bulk, ui and mcp share.
#ifndef ZARN_CLI_ENGINE_H_
#define ZARN_CLI_ENGINE_H_

#include "base/error.h"
#include "deps/deps.h"

namespace cli {

// Starts the engine and checks what libvips can do. When libvips is too
// old, prints the dependency report on standard error and fails with
// "libvips is too old".
base::Result<deps::Status> StartEngine();

// The dependency report on standard error, after anything already written
// to standard output.
void PrintDepsReport(const deps::Status& st);

}  // namespace cli

#endif  // ZARN_CLI_ENGINE_H_
