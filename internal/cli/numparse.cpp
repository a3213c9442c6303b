/*
 * Parses flag values into std::expected results without exceptions. ParseInt strips one sign and
 * passes the rest to parseUint, which picks the base from a 0b, 0o, 0x or bare 0 prefix and
 * accumulates digits with overflow checks. Only when an underscore was seen does it check
 * underscore placement over the whole text with underscoreOK. ParseFloat first tries the
 * spelled-out inf and nan forms, then checks the full literal with floatSyntax, drops the
 * underscores and lets strtod convert.
 */
#include "cli/numparse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/error.h"

namespace cli {
namespace {

// Setting bit 0x20 ('x' - 'X') lowers ASCII capitals and leaves digits unchanged; other characters
// may change arbitrarily, so results are only ever compared against lower-case letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  // The sign is skipped so the prefix test below sees the leading 0.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1" passes while "_1" does not.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by anything but a digit fails, e.g. "1_e5" or "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails here.
  return saw != '_';
}

std::expected<uint64_t, NumError> parseUint(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  const std::string_view whole = s;
  uint64_t base = 10;
  // The 0b, 0o and 0x forms need at least one character after the prefix; "0x" alone takes the
  // bare-0 octal path and then fails on 'x', which is no octal digit, as does "09" on its 9.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // If n has reached cutoff, n * base would overflow: in base 10 cutoff is 1844674407370955162.
  // Below it the multiply fits, but adding the digit may still wrap, which the next < n test
  // catches.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(NumError::kSyntax);
    }
    if (d >= base) return std::unexpected(NumError::kSyntax);
    // Overflow is reported as soon as it happens, before a bad character later in the text is
    // seen.
    if (n >= cutoff) return std::unexpected(NumError::kRange);
    n *= base;
    uint64_t next = n + d;
    if (next < n) return std::unexpected(NumError::kRange);
    n = next;
  }
  // Placement is checked on the text with its prefix, so "0x_1_2" is accepted.
  if (underscores && !underscoreOK(whole)) return std::unexpected(NumError::kSyntax);
  return n;
}

// Length of the common prefix of s and word, ignoring ASCII case.
size_t commonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) ++n;
  return n;
}

// The spelled-out values: [+-]inf, [+-]infinity, nan (any case).
bool special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  // After a sign only the infinity forms remain possible, so "+nan" fails.
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixFold(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  // Only the exact lengths count: "inf" or "infinity", never "infin".
  size_t n = commonPrefixFold(s, "infinity");
  if ((n == 3 && s.size() == 3) || (n == 8 && s.size() == 8)) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Whether s as a whole is a decimal or hexadecimal float literal.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char expChar = 'e';
  // The i + 2 < size test requires something after "0x"; otherwise the 0 is read as a decimal
  // digit and the x then fails the end-of-text check.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    expChar = 'p';
    i += 2;
  }
  bool sawDot = false, sawDigits = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan, and the end-of-text check then rejects "1.2.3".
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
    } else {
      break;
    }
  }
  // Rejects "." and "e5", which have no mantissa digits.
  if (!sawDigits) return false;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent needs a decimal digit right after its optional sign, even in hexadecimal, so
    // "1e" and "1e+" fail.
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return false;
  return !underscores || underscoreOK(s);
}

}  // namespace

std::string_view NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

std::expected<int64_t, NumError> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  ZARN_TRY(auto u, parseUint(s));
  // Positive values stop at 2^63 - 1, while negatives may reach exactly 2^63.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return std::unexpected(NumError::kRange);
  if (neg && u > cutoff) return std::unexpected(NumError::kRange);
  // The unsigned subtraction wraps to the two's complement bit pattern; for u = 2^63 the result
  // converts to the minimum int64_t.
  if (neg) return static_cast<int64_t>(0 - u);
  return static_cast<int64_t>(u);
}

std::expected<double, NumError> ParseFloat(std::string_view s) {
  double v;
  if (special(s, v)) return v;
  if (!floatSyntax(s)) return std::unexpected(NumError::kSyntax);
  // strtod knows no underscores, so it reads a copy without them.
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return std::unexpected(NumError::kSyntax);
  // Spelled-out infinities returned earlier, so an infinity here can only come from overflow, as
  // with "1e400".
  if (std::isinf(v)) return std::unexpected(NumError::kRange);
  return v;  // underflow to zero or a subnormal is not an error
}

std::expected<bool, NumError> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; mixed case such as "tRUE" fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(NumError::kSyntax);
}

}  // namespace cli
