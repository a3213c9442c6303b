// Tone curves as interpolated tables: the shadows/highlights curve, the
// contrast S-curve and the point curves.
#ifndef ZARN_ADJUST_CURVE_H_
#define ZARN_ADJUST_CURVE_H_

#include <functional>
#include <vector>

#include "adjust/params.h"

namespace adjust::detail {

using Func = std::function<double(double)>;

// F sampled at 1024 steps over 0..1, with a spare entry at the end.
class curve {
 public:
  static constexpr int kSteps = 1024;

  explicit curve(const Func& f);

  // Values outside (0, 1) pass unchanged.
  float at(float x) const {
    if (x <= 0 || x >= 1) return x;
    const float s = x * static_cast<float>(kSteps);
    const auto i = static_cast<int>(s);
    const float u = s - static_cast<float>(i);
    return table_[i] + u * (table_[i + 1] - table_[i]);
  }

 private:
  std::vector<float> table_;
};

inline curve newCurve(const Func& f) { return curve(f); }

// F sampled at 4096 steps over 0..1, for the point curves on encoded values.
class pointLUT {
 public:
  static constexpr int kSteps = 4096;

  explicit pointLUT(const Func& f);

  // v >= 0; everything from 1 up maps to F(1).
  float at(float v) const {
    const float s = v * static_cast<float>(kSteps);
    if (!(s < static_cast<float>(kSteps))) return table_[kSteps];
    const auto i = static_cast<int>(s);
    const float u = s - static_cast<float>(i);
    return table_[i] + u * (table_[i + 1] - table_[i]);
  }

 private:
  std::vector<float> table_;
};

double liftFactor(double v);
double lift(double x, double k);
// b -> 1 - lift(1 - lift(b, liftFactor(s)), liftFactor(-h)).
Func toneCurve(double shadows, double highlights);
Func contrastCurve(double c);
// The natural cubic spline through the points (scaled to 0..1), clamped.
Func spline(const PointList& points);
// The channel curve, then the master curve.
pointLUT newPointLUT(const PointList& channel, const PointList& master);

}  // namespace adjust::detail

#endif  // ZARN_ADJUST_CURVE_H_
