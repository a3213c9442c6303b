/*
 * Sets or unsets an environment variable for a scope: the constructor saves any earlier value, and
 * the destructor restores it or unsets the variable.
 */
#include "base/scoped_env_testing.h"

#include <cstdlib>

namespace base::testing {
namespace {

void setOrUnset(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setOrUnset(name, value);
}

ScopedEnv::~ScopedEnv() { setOrUnset(name_.c_str(), old_ ? old_->c_str() : nullptr); }

}  // namespace base::testing
