// zarn ui: serves the browser UI on 127.0.0.1 until an interrupt, a
// terminate signal or (with --app) the end of standard input.
#ifndef ZARN_CLI_UI_CMD_H_
#define ZARN_CLI_UI_CMD_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace cli {

// The arguments after "ui"; returns the exit code: 0 after a stop, 1 on
// failure, 2 for a flag error or help.
int RunUI(std::span<const std::string> args);

// Runs the command on port; open starts the browser; app prints the ready
// line and stops at the end of standard input.
base::Status uiMain(int64_t port, bool open, bool app);

}  // namespace cli

#endif  // ZARN_CLI_UI_CMD_H_
