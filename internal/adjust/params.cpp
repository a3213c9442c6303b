/*
 * Checks and inspects adjustment records. Params::Validate tests the eight sliders, then the crop,
 * then the rgb, r, g and b curves, and returns the first failure. The IsZero functions report
 * whether a record asks for any work, with an absent crop or curve counting as none. Crop::Rect
 * turns a fractional crop into a pixel rectangle that is at least one pixel each way.
 */
#include "adjust/params.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/gofmt.h"

namespace adjust {
namespace {

constexpr int kMaxCurvePoints = 16;

// A crop edge may overshoot the image by this much (float noise from the page);
// Rect clamps it back.
constexpr double kCropBound = 1.000000001;

// Clamps v to lo..hi, taking NaN as lo, so the result always fits an integer.
double clampTo(double v, double lo, double hi) {
  // NaN makes both comparisons false, so it needs its own test: clampTo(NaN, 0, 9) gives 0.
  if (std::isnan(v) || v < lo) return lo;
  return v > hi ? hi : v;
}

}  // namespace

namespace detail {

bool identityCurve(const PointList& points) {
  if (points.empty()) return true;
  // An empty list means no curve. Otherwise both ends must be exact, so {(0, 0), (250, 250)} is
  // not the identity even though every point lies on the diagonal.
  if (points.front() != Point{0, 0} || points.back() != Point{255, 255}) return false;
  return std::all_of(points.begin(), points.end(), [](const Point& p) { return p[0] == p[1]; });
}

base::Status validCurve(const PointList& points) {
  if (points.empty()) return {};
  // The count is checked before any point, so a single out-of-range point reports the count.
  if (points.size() < 2 || points.size() > kMaxCurvePoints) {
    return base::Failf("needs 2 to {} points", kMaxCurvePoints);
  }
  auto inRange = [](double v) { return v >= 0 && v <= 255; };
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    // Range comes before order for each point, so {(10, 0), (5, 300)} reports the range.
    if (!inRange(p[0]) || !inRange(p[1])) return base::Fail("points must be between 0 and 255");
    // Written as a negated greater-than so that equal inputs fail: {(0, 0), (0, 255)} is rejected.
    if (i > 0 && !(p[0] > points[i - 1][0])) return base::Fail("point inputs must increase");
  }
  return {};
}

bool channelsSet(const Curves& curves) {
  return !identityCurve(curves.R) || !identityCurve(curves.G) || !identityCurve(curves.B);
}

bool channelsSet(const std::optional<Curves>& curves) { return curves && channelsSet(*curves); }

}  // namespace detail

bool Curves::IsZero() const {
  return detail::identityCurve(RGB) && !detail::channelsSet(*this);
}

bool IsZero(const std::optional<Curves>& curves) { return !curves || curves->IsZero(); }

base::Status Crop::Validate() const {
  for (double v : {X, Y, W, H}) {
    if (!std::isfinite(v)) return base::Fail("adjust: crop values must be numbers");
  }
  // The overshoot allowance lets X = 0.5 with W = 0.500000001 pass, while W = 0.500000002 fails.
  if (X < 0 || Y < 0 || W <= 0 || H <= 0 || X + W > kCropBound || Y + H > kCropBound) {
    return base::Fail("adjust: crop must lie inside the image");
  }
  return {};
}

bool Crop::IsZero() const { return X == 0 && Y == 0 && W == 1 && H == 1; }

PixelRect Crop::Rect(int64_t w, int64_t h) const {
  if (IsZero()) return {0, 0, w, h};
  const double fw = static_cast<double>(w);
  const double fh = static_cast<double>(h);
  // Clamped in floating point first, so no conversion can overflow.
  const double l = clampTo(std::round(X * fw), 0, fw - 1);
  const double t = clampTo(std::round(Y * fh), 0, fh - 1);
  // Example: X = 0.9999 and W = 0.0001 on w = 10. l rounds to 10 and is clamped to 9, and r rounds
  // to 10, so the width is 1; the floor l + 1 keeps every rect non-empty.
  const double r = clampTo(std::round((X + W) * fw), l + 1, fw);
  const double b = clampTo(std::round((Y + H) * fh), t + 1, fh);
  const auto li = static_cast<int64_t>(l);
  const auto ti = static_cast<int64_t>(t);
  return {li, ti, static_cast<int64_t>(r) - li, static_cast<int64_t>(b) - ti};
}

bool IsZero(const std::optional<Crop>& crop) { return !crop || crop->IsZero(); }

base::Status Validate(const std::optional<Crop>& crop) {
  if (!crop) return {};
  return crop->Validate();
}

PixelRect Rect(const std::optional<Crop>& crop, int64_t w, int64_t h) {
  if (!crop) return {0, 0, w, h};
  return crop->Rect(w, h);
}

base::Status Params::Validate() const {
  struct Range {
    std::string_view key;
    double value;
    double limit;
  };
  const Range ranges[] = {
      {"temperature", Temperature, 100}, {"tint", Tint, 100},
      {"exposure", Exposure, 3},         {"contrast", Contrast, 100},
      {"highlights", Highlights, 100},   {"shadows", Shadows, 100},
      {"vibrance", Vibrance, 100},       {"saturation", Saturation, 100},
  };
  for (const Range& r : ranges) {
    // Written so that NaN fails too.
    if (!(r.value >= -r.limit && r.value <= r.limit)) {
      return base::Failf("adjust: {} must be between {} and {}", r.key, base::FormatG(-r.limit),
                         base::FormatG(r.limit));
    }
  }
  // The crop is checked only after every slider passes, and before any curve.
  ZARN_RETURN_IF_ERROR(adjust::Validate(Crop));
  if (Curves) {
    const std::pair<std::string_view, const PointList*> lists[] = {
        {"rgb", &Curves->RGB}, {"r", &Curves->R}, {"g", &Curves->G}, {"b", &Curves->B}};
    for (const auto& [key, list] : lists) {
      // Each message is prefixed with its curve's key, as in "adjust: r curve: needs 2 to 16
      // points".
      ZARN_RETURN_IF_ERROR(detail::validCurve(*list), fmt::format("adjust: {} curve", key));
    }
  }
  return {};
}

bool Params::IsZero() const {
  return Temperature == 0 && Tint == 0 && Exposure == 0 && Contrast == 0 && Highlights == 0 &&
         Shadows == 0 && Vibrance == 0 && Saturation == 0 && adjust::IsZero(Curves) &&
         adjust::IsZero(Crop);
}

Params Params::Pixels() const {
  Params p = *this;
  p.Crop.reset();
  return p;
}

bool Params::Colourises() const {
  // The master curve is left out because it treats all three channels alike, so a grey pixel stays
  // grey.
  return Temperature != 0 || Tint != 0 || detail::channelsSet(Curves);
}

}  // namespace adjust
