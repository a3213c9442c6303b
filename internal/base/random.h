// Identifiers a client must not be able to guess.
#ifndef ZARN_BASE_RANDOM_H_
#define ZARN_BASE_RANDOM_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// n bytes from the kernel's random source as 2n lower-case hex digits.
// Fails rather than return fewer random bytes than asked for.
Result<std::string> RandomHex(size_t n);

}  // namespace base

#endif  // ZARN_BASE_RANDOM_H_
