/*
 * Tests ScopedEnv against the real process environment. Each case fixes a starting state for one
 * variable, sets it for a scope and nests a second ScopedEnv inside. It then checks that each
 * destructor puts back what its scope found, and unsets the variable at the end.
 */
#include "base/scoped_env_testing.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base::testing {
namespace {

constexpr const char* kName = "ZARN_SCOPED_ENV_TEST";

// The variable's value, or nullopt when unset, so an empty value stays distinct from absence.
std::optional<std::string> get() {
  const char* v = std::getenv(kName);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, SetsForTheScopeAndPutsBack) {
  struct Case {
    const char* before;  // null: unset
    const char* inside;
  };
  const Case cases[] = {
      {nullptr, "v"}, {nullptr, ""}, {nullptr, nullptr}, {"old", "new"}, {"old", nullptr}, {"", "x"},
  };
  for (const Case& c : cases) {
    if (c.before != nullptr) {
      ::setenv(kName, c.before, 1);
    } else {
      ::unsetenv(kName);
    }
    const std::optional<std::string> before = get();
    {
      ScopedEnv env(kName, c.inside);
      EXPECT_EQ(get(), c.inside != nullptr ? std::optional<std::string>(c.inside) : std::nullopt);
      {
        ScopedEnv inner(kName, "inner");
        EXPECT_EQ(get(), "inner");
      }
      EXPECT_EQ(get(), c.inside != nullptr ? std::optional<std::string>(c.inside) : std::nullopt) << "nested";
    }
    EXPECT_EQ(get(), before);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace base::testing
