// Process-wide sRGB tables, built once on first use and read-only afterwards.
#ifndef ZARN_ADJUST_LUTS_H_
#define ZARN_ADJUST_LUTS_H_

#include <cmath>
#include <cstdint>

namespace adjust::detail {

inline constexpr int kEncSteps = 4096;

struct LUTs {
  float lin8[256];
  float lin16[65536];
  // Indexed by sqrt(linear) * 4096; one spare entry so interpolation at the
  // last step needs no bounds test.
  float enc[kEncSteps + 2];
};

double srgbToLinear(double v);
double linearToSRGB(double v);

// Builds the tables on the first call (thread-safe) and returns them.
const LUTs& initLUTs();

// A 32-bit square root (no detour through double).
inline float sqrt32(float v) { return std::sqrt(v); }

inline float clamp01(float v) { return v < 0 ? 0.0f : (v > 1 ? 1.0f : v); }

// The sRGB encoding of a linear value in 0..1, interpolated in the table.
inline float encode(const LUTs& t, float v) {
  const float s = sqrt32(v) * static_cast<float>(kEncSteps);
  const auto i = static_cast<int>(s);
  if (i >= kEncSteps) return t.enc[kEncSteps];
  const float u = s - static_cast<float>(i);
  return t.enc[i] + u * (t.enc[i + 1] - t.enc[i]);
}

}  // namespace adjust::detail

#endif  // ZARN_ADJUST_LUTS_H_
