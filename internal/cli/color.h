// Colour for terminal output: on only when standard output is a terminal
// and the user did not ask for plain text; off, every sequence is empty so
// layouts stay the same.
#ifndef ZARN_CLI_COLOR_H_
#define ZARN_CLI_COLOR_H_

#include <string>
#include <string_view>

namespace cli {

inline constexpr std::string_view kAnsiBold = "\x1b[1m";
inline constexpr std::string_view kAnsiRedBold = "\x1b[31;1m";
inline constexpr std::string_view kAnsiGreen = "\x1b[32m";
inline constexpr std::string_view kAnsiYellow = "\x1b[33m";
inline constexpr std::string_view kAnsiDim = "\x1b[2m";
inline constexpr std::string_view kAnsiReset = "\x1b[0m";

// !noColor and standard output is a terminal.
bool UseColor(bool noColor);

// text in bold red, or unchanged without colour.
std::string Red(bool color, std::string_view text);
// text in bold, or unchanged without colour.
std::string Bold(bool color, std::string_view text);

// The sequences for one colour decision, empty without colour.
struct Palette {
  std::string_view red;
  std::string_view green;
  std::string_view yellow;
  std::string_view dim;
  std::string_view reset;

  static Palette For(bool color);
};

}  // namespace cli

#endif  // ZARN_CLI_COLOR_H_
