// Letter-case folding for comparing output names.
#ifndef ZARN_BULK_FOLD_H_
#define ZARN_BULK_FOLD_H_

#include <string>
#include <string_view>

namespace bulk::detail {

// s with every letter in lower case (Unicode simple mapping); bytes that are
// not valid UTF-8 are kept as they are.
std::string Lower(std::string_view s);

// Whether the file system of dir (or of its nearest existing ancestor)
// finds a file under a name that differs only in letter case. Creates and
// removes a probe file there; false when none can be made.
bool IgnoresCase(const std::string& dir);

}  // namespace bulk::detail

#endif  // ZARN_BULK_FOLD_H_
