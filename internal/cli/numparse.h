// Number and boolean parsing with the rules of the flag syntax: integers in
// decimal or with a 0b, 0o, 0 or 0x prefix and "_" between digits, floats in
// decimal or hexadecimal form (also inf and nan), and the usual boolean words.
// Failures carry the short reason that flag errors show.
#ifndef ZARN_CLI_NUMPARSE_H_
#define ZARN_CLI_NUMPARSE_H_

#include <cstdint>
#include <expected>
#include <string_view>

namespace cli {

enum class NumError {
  kSyntax,  // "parse error"
  kRange,   // "value out of range"
};

// "parse error" or "value out of range".
std::string_view NumErrorText(NumError e);

// A signed 64-bit integer; the base comes from the prefix after the sign.
std::expected<int64_t, NumError> ParseInt(std::string_view s);

// A 64-bit float; values beyond the largest finite double are out of range.
std::expected<double, NumError> ParseFloat(std::string_view s);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::expected<bool, NumError> ParseBool(std::string_view s);

}  // namespace cli

#endif  // ZARN_CLI_NUMPARSE_H_
