// The stages of the score, open to the module's tests and benchmark.
#ifndef ZARN_METRIC_SCORE_H_
#define ZARN_METRIC_SCORE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "metric/buffer.h"
#include "metric/metric.h"

namespace metric::detail {

// Statistics of one scale. For channel c: ssim[2c] is the mean and
// ssim[2c+1] the 4-norm of the SSIM error; edge[4c], edge[4c+1] the mean
// and 4-norm of the artifact map, edge[4c+2], edge[4c+3] those of the
// detail-loss map.
struct scaleResult {
  std::array<double, 6> ssim{};
  std::array<double, 12> edge{};
};

inline constexpr size_t kWeightCount = 108;
extern const std::array<double, kWeightCount> weights;

// Three planes of w·h floats in an arena; every value is written before it
// is read.
struct plane3 {
  int64_t w = 0;
  int64_t h = 0;
  std::array<float*, 3> p{};
};

// What the checks of a score read of the reference.
struct imageShape {
  int64_t w = 0;
  int64_t h = 0;
  size_t pix = 0;
  std::optional<size_t> alpha;
};
imageShape shapeOf(const Image& img);

// The input checks of a score, in the order their errors take precedence.
base::Status checkImages(const imageShape& ref, const Image& dist);

// Floats of the arena one score of a w × h image takes (scaleStats): the
// XYB images, a stream per channel and the halved images of the smaller
// scales.
size_t scoreFloats(int64_t w, int64_t h);

// The statistics of every scale computed, both images blended onto bg; the
// cancellation error once stop is requested (looked at between the passes
// and the bands of the blurs).
base::Result<std::vector<scaleResult>> scaleStats(const Image& ref, const Image& dist, float bg,
                                                  const std::stop_token& stop = {});

// The reference side of a score against one background, made once: the
// reference's XYB planes and its blurred mean and square at every scale.
// The statistics it gives equal scaleStats(ref, dist, bg) to the bit.
// Read-only once made.
class preparedReference {
 public:
  // ref has passed checkImages. Once stop is requested the making ends
  // early and the reference is not complete: it must not be used.
  preparedReference(const Image& ref, float bg, const std::stop_token& stop = {});

  bool complete() const { return complete_; }

  // Floats of the probe arena that scaleStats takes for a w × h image.
  static size_t probeFloats(int64_t w, int64_t h);
  // Floats a reference of a w × h image keeps (one background).
  static size_t preparedFloats(int64_t w, int64_t h);
  // The statistics of dist (checked against the reference), with the
  // working planes taken from arena, which is reset first; the
  // cancellation error once stop is requested.
  base::Result<std::vector<scaleResult>> scaleStats(const Image& dist, floatArena& arena,
                                                    const std::stop_token& stop = {}) const;

 private:
  // Blurred statistics kept per channel: the mean and the square.
  static constexpr size_t kReferenceStats = 2;
  struct scale {
    plane3 xyb;
    std::array<std::array<float*, kReferenceStats>, 3> blurred{};
  };
  int64_t w_ = 0;
  int64_t h_ = 0;
  float bg_ = 0;
  bool complete_ = false;
  std::optional<floatArena> arena_;
  std::vector<scale> scales_;
};

// The weighted sum of the statistics, mapped to the score.
double scoreFromStats(const std::vector<scaleResult>& scales);

// scoreFromStats(scaleStats(ref, dist, bg, stop)).
base::Result<double> score(const Image& ref, const Image& dist, float bg, const std::stop_token& stop = {});

}  // namespace metric::detail

#endif  // ZARN_METRIC_SCORE_H_
