// The failure of an engine start, or of an unpacking, as the user sees it.
#ifndef TAVIN_SERVER_ERROR_H_
#define TAVIN_SERVER_ERROR_H_

#include <string>

namespace tavin {

struct ServerError {
  std::string message;     // shown to the user as it is
  bool portInUse = false;  // the engine ended because its port was taken
};

}  // namespace tavin

#endif  // TAVIN_SERVER_ERROR_H_
