/*
 * Computes the negated cube root of the XYB bias once, on first use.
 */
#include "metric/color.h"

namespace metric::detail {

float negBiasCbrt() {
  static const float value = static_cast<float>(-std::cbrt(static_cast<double>(kXybBias)));
  return value;
}

}  // namespace metric::detail
