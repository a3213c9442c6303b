// zarn mcp: the agent tool server over standard input and output, or over
// streamable HTTP.
#ifndef ZARN_CLI_MCP_CMD_H_
#define ZARN_CLI_MCP_CMD_H_

#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

// The arguments after "mcp"; returns the exit code: 0 after a normal end
// (the client closed its side), 1 after an error, 2 for a flag error or help.
int RunMCP(std::span<const std::string> args);

namespace detail {

// Starts the engine and serves until the client leaves or SIGINT comes.
base::Status mcpMain(std::vector<std::string> allowDirs, const std::string& httpAddr,
                     const std::string& token);

}  // namespace detail
}  // namespace cli

#endif  // ZARN_CLI_MCP_CMD_H_
