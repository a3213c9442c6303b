// Test helper: an environment variable set for one scope.
#ifndef ZARN_BASE_SCOPED_ENV_TESTING_H_
#define ZARN_BASE_SCOPED_ENV_TESTING_H_

#include <optional>
#include <string>

namespace base::testing {

// Sets the variable name to value (unsets it when value is null) and puts
// back what was there when destroyed. The environment is the process's:
// not for tests that run threads reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace base::testing

#endif  // ZARN_BASE_SCOPED_ENV_TESTING_H_
