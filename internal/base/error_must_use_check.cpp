// Not built into any target: the ErrorMustUse tests compile it once per
// case, with one way of dropping an outcome switched on, and expect the
// compiler to refuse it. With no case switched on it must compile.
#include "base/error.h"

namespace {

base::Status step() { return {}; }
base::Result<int> count() { return 1; }

base::Status caller() {
#if defined(DROP_STATUS)
  step();
#elif defined(DROP_RESULT)
  count();
#elif defined(DROP_LAMBDA_STATUS)
  [] { return step(); }();
#elif defined(UNUSED_STATUS)
  auto st = step();
#endif
  (void)step();  // a deliberate discard is still allowed
  ZARN_TRY(int n, count());
  ZARN_RETURN_IF_ERROR(n > 0 ? step() : base::Status(base::Fail("none")), "counting");
  return {};
}

}  // namespace

int main() { return caller() ? 0 : 1; }
