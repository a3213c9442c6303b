#include "menu.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/forms.h"
#include "commands.h"
#include "usage.h"

namespace entry {

int Menu() {
  const std::vector<cli::Option> options = {
      {"Bulk resize & compress a folder", "bulk"},
      {"Open the tuning UI in the browser", "ui"},
      {"Check dependencies", "deps"},
      {"Quit", "quit"},
  };
  std::string choice;  // empty: the cursor starts on the first option
  auto end = cli::SelectForm("zarn — what would you like to do?", "", options, &choice);
  if (!end) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 2;
  }
  if (*end == cli::FormEnd::kAborted) return 130;
  if (choice == "quit") return 0;
  const Command* command = FindCommand(choice);
  if (command == nullptr) return 2;  // every option above names a command
  return (*command)({});
}

}  // namespace entry
