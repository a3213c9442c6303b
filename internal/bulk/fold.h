// Letter-case folding for comparing output names.
#ifndef ZARN_BULK_FOLD_H_
#define ZARN_BULK_FOLD_H_

#include <string>
#include <string_view>

namespace bulk::detail {

// s with every letter in lower case (Unicode simple mapping); bytes that are
// not valid UTF-8 are kept as they are.
std::string Lower(std::string_view s);

}  // namespace bulk::detail

#endif  // ZARN_BULK_FOLD_H_
