// The usage text of zarn, printed for "help" and after an unknown command.
#ifndef ZARN_CMD_ZARN_USAGE_H_
#define ZARN_CMD_ZARN_USAGE_H_

#include <string_view>

namespace entry {

inline constexpr std::string_view kUsage =
    "zarn — bulk image resizing and compression\n"
    "\n"
    "Usage:\n"
    "  zarn                 interactive menu\n"
    "  zarn bulk [flags]    compress a folder (prompts for anything not given as a flag)\n"
    "  zarn ui [flags]      open the browser UI for tuning settings on sample images\n"
    "  zarn mcp [flags]     run as an MCP server (stdio, or --http) for agent platforms\n"
    "  zarn deps            check libvips and the available encoders\n"
    "\n"
    "Run \"zarn bulk -h\", \"zarn ui -h\" or \"zarn mcp -h\" for flags.\n";

}  // namespace entry

#endif  // ZARN_CMD_ZARN_USAGE_H_
