// The stop request of zarn ui. SIGINT and SIGTERM request it; after that
// they stay caught and are ignored until the process ends. The end of
// standard input (with --app) requests it too and gives both signals their
// earlier effect back, so a terminate signal that follows ends the process
// at once.
#ifndef ZARN_CLI_UI_STOP_H_
#define ZARN_CLI_UI_STOP_H_

#include <memory>
#include <stop_token>

namespace cli::detail {

class uiStop {
 public:
  // Catches SIGINT and SIGTERM from now on. One per process.
  uiStop();
  ~uiStop();
  uiStop(const uiStop&) = delete;
  uiStop& operator=(const uiStop&) = delete;

  // Fires once the stop is requested.
  std::stop_token Token() const;
  // Requests the stop and hands the signals back to their earlier handling.
  void EndOfInput();

  struct state;

 private:
  std::shared_ptr<state> st_;
};

}  // namespace cli::detail

#endif  // ZARN_CLI_UI_STOP_H_
