/*
 * Decides whether to colour output and wraps text in the base/ansi.h sequences, with each coloured
 * wrapper ending in a reset.
 */
#include "cli/color.h"

#include <unistd.h>

#include "base/ansi.h"
#include "cli/term.h"

namespace cli {

// The flag is checked first, so no-color never queries the terminal.
bool UseColor(bool noColor) { return !noColor && IsTerminal(STDOUT_FILENO); }

std::string Red(bool color, std::string_view text) {
  if (!color) return std::string(text);
  return std::string(base::kAnsiRedBold) + std::string(text) + std::string(base::kAnsiReset);
}

std::string Bold(bool color, std::string_view text) {
  if (!color) return std::string(text);
  return std::string(base::kAnsiBold) + std::string(text) + std::string(base::kAnsiReset);
}

}  // namespace cli
