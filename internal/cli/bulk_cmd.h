// zarn bulk: compresses a folder tree into a mirrored target folder, asking
// on the terminal for whatever the flags left open.
#ifndef ZARN_CLI_BULK_CMD_H_
#define ZARN_CLI_BULK_CMD_H_

#include <span>
#include <string>

namespace cli {

// The arguments after "bulk"; returns the exit code: 0 done, 1 failure (also
// when any file failed), 2 flag error or help, 130 aborted or declined.
int RunBulk(std::span<const std::string> args);

}  // namespace cli

#endif  // ZARN_CLI_BULK_CMD_H_
