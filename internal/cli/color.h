// Colour for terminal output: on only when standard output is a terminal
// and the user did not ask for plain text. The sequences are base/ansi.h's.
#ifndef ZARN_CLI_COLOR_H_
#define ZARN_CLI_COLOR_H_

#include <string>
#include <string_view>

namespace cli {

// !noColor and standard output is a terminal.
bool UseColor(bool noColor);

// text in bold red, or unchanged without colour.
std::string Red(bool color, std::string_view text);
// text in bold, or unchanged without colour.
std::string Bold(bool color, std::string_view text);

}  // namespace cli

#endif  // ZARN_CLI_COLOR_H_
