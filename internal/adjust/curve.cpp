/*
 * Builds the one-dimensional curves used by the adjustments. It samples a function into a table on
 * [0, 1], bends shadows and highlights with a lift that fades out at 0.6, and raises contrast with
 * a power curve about a grey pivot. It also fits a natural cubic spline through control points on
 * a 0..255 scale, and composes a channel curve with the master curve into one table.
 */
#include "adjust/curve.h"

#include <algorithm>
#include <cmath>

namespace adjust::detail {
namespace {

// The contrast pivot: sqrt(0.18), middle grey on the square-root scale.
constexpr double kPivot = 0.4242640687119285;

// Only values below this move under the lift.
constexpr double kLiftEnd = 0.6;

template <int N>
std::vector<float> sampled(const Func& f) {
  // N + 2 entries, where the last two both hold f(1) because the input is clamped to 1. A lookup
  // at index N with a fraction of 0 can therefore read entry N + 1 without going out of range.
  std::vector<float> t(N + 2);
  for (int i = 0; i < N + 2; ++i) {
    t[i] = static_cast<float>(f(std::min(static_cast<double>(i) / N, 1.0)));
  }
  return t;
}

}  // namespace

curve::curve(const Func& f) : table_(sampled<kSteps>(f)) {}

pointLUT::pointLUT(const Func& f) : table_(sampled<kSteps>(f)) {}

// Positive values are doubled and negative ones scaled by 0.9: 0.5 gives 1.0, and -0.5 gives
// -0.45.
double liftFactor(double v) { return v > 0 ? 2 * v : 0.9 * v; }

double lift(double x, double k) {
  if (x >= kLiftEnd || k == 0) return x;
  const double u = 1 - x / kLiftEnd;
  // The result is x + k·x·u², which leaves 0 and every x at or above 0.6 unchanged. For example, x
  // = 0.3 with k = 1 gives u = 0.5 and a result of 0.375.
  return x + u * (k * x * u);
}

Func toneCurve(double shadows, double highlights) {
  const double ks = liftFactor(shadows);
  const double kh = liftFactor(-highlights);
  // The shadow lift acts on b itself. The highlight lift acts on 1 minus that, so it bends the
  // bright end. A negative highlights value gives a positive kh, which raises 1 − x and so darkens
  // the brights.
  return [ks, kh](double b) { return 1 - lift(1 - lift(b, ks), kh); };
}

Func contrastCurve(double c) {
  // c = 0 gives e = 1 and an identity curve, while c = 1 gives e of about 1.74. Both branches
  // equal the pivot at the pivot and keep 0 and 1 fixed.
  const double e = std::pow(2.0, 0.8 * c);
  return [e](double x) {
    if (x < kPivot) return kPivot * std::pow(x / kPivot, e);
    return 1 - (1 - kPivot) * std::pow((1 - x) / (1 - kPivot), e);
  };
}

Func spline(const PointList& points) {
  const size_t n = points.size();
  std::vector<double> xs(n), ys(n), m(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    xs[i] = points[i][0] / 255;
    ys[i] = points[i][1] / 255;
  }
  // The second derivatives m come from a tridiagonal solve: a forward sweep builds c and d, and
  // back-substitution runs from n − 2 down to 1. The end values stay 0. With two points, every m
  // is 0 and the curve is a straight line.
  if (n > 2) {
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const double h0 = xs[i] - xs[i - 1];
      const double h1 = xs[i + 1] - xs[i];
      const double s0 = (ys[i] - ys[i - 1]) / h0;
      const double s1 = (ys[i + 1] - ys[i]) / h1;
      const double den = 2 * (h0 + h1) - c[i - 1] * h0;
      c[i] = h1 / den;
      d[i] = (6 * (s1 - s0) - d[i - 1] * h0) / den;
    }
    for (size_t i = n - 2; i >= 1; --i) m[i] = d[i] - c[i] * m[i + 1];
  }
  return [xs = std::move(xs), ys = std::move(ys), m = std::move(m)](double x) {
    const size_t last = xs.size() - 1;
    // Inputs outside the first and last x take the end y values. Interior inputs find their
    // interval by a linear scan, and the result is clamped to 0..1.
    if (x <= xs[0]) return ys[0];
    if (x >= xs[last]) return ys[last];
    size_t i = 0;
    while (i + 1 < last && x > xs[i + 1]) ++i;
    const double h = xs[i + 1] - xs[i];
    const double a = (xs[i + 1] - x) / h;
    const double b = (x - xs[i]) / h;
    const double y =
        a * ys[i] + b * ys[i + 1] + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * (h * h) / 6;
    return std::clamp(y, 0.0, 1.0);
  };
}

pointLUT newPointLUT(const PointList& channel, const PointList& master) {
  const Func identity = [](double x) { return x; };
  // The channel curve is applied first and the master curve to its result. An identity list skips
  // its spline.
  const Func fc = identityCurve(channel) ? identity : spline(channel);
  const Func fm = identityCurve(master) ? identity : spline(master);
  return pointLUT([&](double x) { return fm(fc(x)); });
}

}  // namespace adjust::detail
