// File-system helpers of the batch engine: error texts in the program's form
// ("open /a/b.png: permission denied") and lexical path cleaning.
#ifndef ZARN_BULK_FSUTIL_H_
#define ZARN_BULK_FSUTIL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace bulk::detail {

// The system's text for errno e with a lower-case first letter.
std::string ErrnoText(int e);

// "<op> <path>: <errno text>".
base::Error PathError(std::string_view op, std::string_view path, int e);

// The shortest lexically equal path: one slash between elements, no "."
// elements, ".." resolved where possible, no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// p made absolute against the working folder, then cleaned.
base::Result<std::string> AbsPath(std::string_view p);

}  // namespace bulk::detail

#endif  // ZARN_BULK_FSUTIL_H_
