#include "base/text.h"

namespace base {

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t from = s.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  size_t to = s.find_last_not_of(kSpace);
  return s.substr(from, to - from + 1);
}

}  // namespace base
