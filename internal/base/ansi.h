// The terminal's colour sequences, for the command line and the batch report.
// Whether to colour is the caller's decision.
#ifndef ZARN_BASE_ANSI_H_
#define ZARN_BASE_ANSI_H_

#include <string_view>

namespace base {

inline constexpr std::string_view kAnsiBold = "\x1b[1m";
inline constexpr std::string_view kAnsiRedBold = "\x1b[31;1m";
inline constexpr std::string_view kAnsiGreen = "\x1b[32m";
inline constexpr std::string_view kAnsiYellow = "\x1b[33m";
inline constexpr std::string_view kAnsiDim = "\x1b[2m";
inline constexpr std::string_view kAnsiReset = "\x1b[0m";

// The sequences for one colour decision, empty without colour, so layouts stay
// the same either way.
struct Palette {
  std::string_view red;
  std::string_view green;
  std::string_view yellow;
  std::string_view dim;
  std::string_view reset;

  static constexpr Palette For(bool color) {
    if (!color) return {};
    return {kAnsiRedBold, kAnsiGreen, kAnsiYellow, kAnsiDim, kAnsiReset};
  }
};

}  // namespace base

#endif  // ZARN_BASE_ANSI_H_
