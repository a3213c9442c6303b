// Dispatch on the first argument of zarn.
#ifndef ZARN_CMD_ZARN_DISPATCH_H_
#define ZARN_CMD_ZARN_DISPATCH_H_

#include <span>
#include <string>

namespace entry {

// args are the arguments after the program name; returns the exit code.
int Dispatch(std::span<const std::string> args);

}  // namespace entry

#endif  // ZARN_CMD_ZARN_DISPATCH_H_
