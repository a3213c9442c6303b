/*
 * Builds the colour tables once behind call_once: sRGB-to-linear tables for 8- and 16-bit samples,
 * and an encode table sampled over the square root of linear values.
 */
#include "adjust/luts.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace adjust::detail {
namespace {

std::once_flag lutOnce;
std::unique_ptr<LUTs> luts;

}  // namespace

double srgbToLinear(double v) {
  if (v <= 0.04045) return v / 12.92;
  return std::pow((v + 0.055) / 1.055, 2.4);
}

double linearToSRGB(double v) {
  if (v <= 0.0031308) return 12.92 * v;
  // The exponent 0.41666 is 1/2.4.
  return 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

const LUTs& initLUTs() {
  std::call_once(lutOnce, [] {
    auto t = std::make_unique<LUTs>();
    for (int i = 0; i < 256; ++i) t->lin8[i] = static_cast<float>(srgbToLinear(i / 255.0));
    for (int i = 0; i < 65536; ++i) t->lin16[i] = static_cast<float>(srgbToLinear(i / 65535.0));
    // The position is clamped to 1, so both spare entries hold linearToSRGB(1).
    for (int i = 0; i < kEncSteps + 2; ++i) {
      const double s = std::min(static_cast<double>(i) / kEncSteps, 1.0);
      t->enc[i] = static_cast<float>(linearToSRGB(s * s));
    }
    luts = std::move(t);
  });
  return *luts;
}

}  // namespace adjust::detail
