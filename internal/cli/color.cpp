#include "cli/color.h"

#include <unistd.h>

#include "cli/term.h"

namespace cli {

bool UseColor(bool noColor) { return !noColor && IsTerminal(STDOUT_FILENO); }

std::string Red(bool color, std::string_view text) {
  if (!color) return std::string(text);
  return std::string(kAnsiRedBold) + std::string(text) + std::string(kAnsiReset);
}

std::string Bold(bool color, std::string_view text) {
  if (!color) return std::string(text);
  return std::string(kAnsiBold) + std::string(text) + std::string(kAnsiReset);
}

Palette Palette::For(bool color) {
  if (!color) return {};
  return {kAnsiRedBold, kAnsiGreen, kAnsiYellow, kAnsiDim, kAnsiReset};
}

}  // namespace cli
