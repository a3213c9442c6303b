#include "alert_text.h"

#include <glib.h>

#include <algorithm>

namespace tavin {

namespace {

// What an alert shows unboxed: a few lines of a few hundred characters.
constexpr size_t kShortLines = 6;
constexpr size_t kShortChars = 400;

bool isShort(const std::string& text) {
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return lines <= kShortLines &&
         static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) <= kShortChars;
}

}  // namespace

AlertText layOutAlertText(const std::string& detail) {
  if (isShort(detail)) return {detail, ""};
  const size_t blank = detail.find("\n\n");
  if (blank != std::string::npos && isShort(detail.substr(0, blank))) {
    return {detail.substr(0, blank), detail.substr(blank + 2)};
  }
  return {"", detail};
}

}  // namespace tavin
