// The subcommands of zarn by name. Each takes the arguments after its name
// and returns the process exit code.
#ifndef ZARN_CMD_ZARN_COMMANDS_H_
#define ZARN_CMD_ZARN_COMMANDS_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace entry {

using Command = std::function<int(std::span<const std::string> rest)>;

// The command of that name, or null.
const Command* FindCommand(std::string_view name);

}  // namespace entry

#endif  // ZARN_CMD_ZARN_COMMANDS_H_
