/*
 * Holds the subcommand table and finds an entry by exact, case-sensitive name, returning a pointer
 * into a static table built on first use, or null. Each handler passes the arguments after the
 * name on, except deps, which drops them.
 */
#include "commands.h"

#include <utility>
#include <vector>

#include "cli/bulk_cmd.h"
#include "cli/deps_cmd.h"
#include "cli/mcp_cmd.h"
#include "cli/ui_cmd.h"

namespace entry {
namespace {

const std::vector<std::pair<std::string_view, Command>>& commands() {
  static const std::vector<std::pair<std::string_view, Command>> kCommands = {
      {"bulk", [](std::span<const std::string> rest) { return cli::RunBulk(rest); }},
      {"ui", [](std::span<const std::string> rest) { return cli::RunUI(rest); }},
      {"mcp", [](std::span<const std::string> rest) { return cli::RunMCP(rest); }},
      {"deps", [](std::span<const std::string>) { return cli::RunDeps(); }},  // ignores the rest
  };
  return kCommands;
}

}  // namespace

const Command* FindCommand(std::string_view name) {
  for (const auto& [n, command] : commands()) {
    if (n == name) return &command;
  }
  return nullptr;
}

}  // namespace entry
