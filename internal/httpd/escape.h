// Percent-decoding of URL paths and query strings.
#ifndef ZARN_HTTPD_ESCAPE_H_
#define ZARN_HTTPD_ESCAPE_H_

#include <optional>
#include <string>
#include <string_view>

namespace httpd {

// s with every "%XX" replaced by its byte; nothing when a "%" is not
// followed by two hexadecimal digits. form: "+" stands for a space (query
// strings); otherwise it stays "+" (paths).
std::optional<std::string> Unescape(std::string_view s, bool form);

// The first value of key in a query string ("a=1&b=x%20y"), form-decoded;
// nothing when the key is absent or its pair cannot be decoded.
std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key);

}  // namespace httpd

#endif  // ZARN_HTTPD_ESCAPE_H_
