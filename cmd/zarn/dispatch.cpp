/*
 * Routes the arguments after the program name: none opens the menu, a help word prints usage with
 * exit 0, a known name runs its command on the rest, anything else exits 2.
 */
#include "dispatch.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "commands.h"
#include "menu.h"
#include "usage.h"

namespace entry {

int Dispatch(std::span<const std::string> args) {
  if (args.empty()) return Menu();
  const std::string& first = args[0];
  if (first == "help" || first == "-h" || first == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (const Command* command = FindCommand(first)) return (*command)(args.subspan(1));
  fmt::print(stderr, "unknown command {}\n\n{}", base::Quote(first), kUsage);
  return 2;
}

}  // namespace entry
