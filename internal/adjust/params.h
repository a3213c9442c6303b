// Colour and tone adjustment parameters: eight slider values, optional point
// curves and an optional crop, with their validation and the tests that tell
// whether a record asks for any work.
#ifndef ZARN_ADJUST_PARAMS_H_
#define ZARN_ADJUST_PARAMS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace adjust {

// One curve point: input x and output y on the encoded scale 0 to 255.
using Point = std::array<double, 2>;
using PointList = std::vector<Point>;

// Point curves: the master curve for all three channels, then one per channel.
struct Curves {
  PointList RGB{};
  PointList R{};
  PointList G{};
  PointList B{};

  // True when the curves change nothing.
  bool IsZero() const;
};

// A pixel rectangle: left, top, width, height.
struct PixelRect {
  int64_t L = 0;
  int64_t T = 0;
  int64_t W = 0;
  int64_t H = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A crop as fractions of the upright image; (0, 0, 1, 1) is the whole image.
struct Crop {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;

  base::Status Validate() const;
  bool IsZero() const;
  // The crop's pixels in a w x h image (w, h >= 1): at least 1 x 1, inside.
  PixelRect Rect(int64_t w, int64_t h) const;
};

// The same operations on a crop or curves that may be absent (absent means
// none: valid, zero, the whole image).
bool IsZero(const std::optional<Curves>& curves);
bool IsZero(const std::optional<Crop>& crop);
base::Status Validate(const std::optional<Crop>& crop);
PixelRect Rect(const std::optional<Crop>& crop, int64_t w, int64_t h);

struct Params {
  double Temperature = 0;
  double Tint = 0;
  double Exposure = 0;
  double Contrast = 0;
  double Highlights = 0;
  double Shadows = 0;
  double Vibrance = 0;
  double Saturation = 0;
  std::optional<adjust::Curves> Curves{};
  std::optional<adjust::Crop> Crop{};

  // The first problem of the record, or none.
  base::Status Validate() const;
  // True when nothing at all is asked, crop included.
  bool IsZero() const;
  // The record without its crop: the pixel adjustments alone.
  Params Pixels() const;
  // True when a grey image has to come out in colour.
  bool Colourises() const;
};

namespace detail {

bool identityCurve(const PointList& points);
base::Status validCurve(const PointList& points);
// At least one of the red, green and blue curves changes something.
bool channelsSet(const Curves& curves);
bool channelsSet(const std::optional<Curves>& curves);

}  // namespace detail

}  // namespace adjust

#endif  // ZARN_ADJUST_PARAMS_H_
