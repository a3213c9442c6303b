// Texts of failed system calls in the program's form:
// "open /a/b.png: permission denied".
#ifndef ZARN_BASE_SYSERR_H_
#define ZARN_BASE_SYSERR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The C library's text for errno e with a lower-case first letter, like
// every other message ("no such file or directory").
std::string ErrnoText(int e);

// "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int e);

}  // namespace base

#endif  // ZARN_BASE_SYSERR_H_
