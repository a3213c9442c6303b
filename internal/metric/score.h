// The stages of the score, open to the module's tests and benchmark.
#ifndef ZARN_METRIC_SCORE_H_
#define ZARN_METRIC_SCORE_H_

#include <array>
#include <vector>

#include "base/error.h"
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

// Floats of every plane one score of a w × h image takes at once (its
// arena): the XYB images, the blurred statistics of the three channels and
// the halved linear images of the smaller scales.
size_t workingFloats(int64_t w, int64_t h);

// The statistics of every scale computed, both images blended onto bg.
base::Result<std::vector<scaleResult>> scaleStats(const Image& ref, const Image& dist, float bg);

// The weighted sum of the statistics, mapped to the score.
double scoreFromStats(const std::vector<scaleResult>& scales);

// scoreFromStats(scaleStats(ref, dist, bg)).
base::Result<double> score(const Image& ref, const Image& dist, float bg);

}  // namespace metric::detail

#endif  // ZARN_METRIC_SCORE_H_
