// Text forms that the program's messages share: quoted strings with Go's
// escaping rules ("%q"), shortest round-trip floats ("%v" and "%g"), and byte
// sizes for people.
#ifndef ZARN_BASE_GOFMT_H_
#define ZARN_BASE_GOFMT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// s in double quotes, with control characters, quotes, backslashes, invalid
// UTF-8 bytes and non-printable characters escaped ("%q").
std::string Quote(std::string_view s);

// The shortest text that reads back as v: exponent form ("1e-07", "1e+06")
// when the decimal exponent is below -4 or at least 6, plain otherwise
// ("80", "0.5", "123456"). NaN and infinities read "NaN", "+Inf", "-Inf".
std::string FormatG(double v);

// "%d B" below 1024, otherwise "%.1f %ciB" with the largest prefix of
// K, M, G, T, P, E that keeps the number at least 1.
std::string HumanBytes(int64_t n);

}  // namespace base

#endif  // ZARN_BASE_GOFMT_H_
