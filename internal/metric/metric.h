// SSIMULACRA2: a perceptual quality score of a distorted image against its
// reference. 100 means identical; lower means larger visible differences,
// and very different images can score below 0.
#ifndef ZARN_METRIC_METRIC_H_
#define ZARN_METRIC_METRIC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace metric {

// An image as the metric takes it: sRGB-encoded colour, never colour managed.
struct Image {
  int64_t W = 0;
  int64_t H = 0;
  std::vector<float> Pix;                   // 3·W·H values in 0..1, R G B interleaved row by row
  std::optional<std::vector<float>> Alpha;  // W·H coverages in 0..1 (1 opaque); absent when opaque
};

// From 8-bit RGB or RGBA samples (bands 3 or 4).
base::Result<Image> FromRGB8(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands);

// From 16-bit RGB or RGBA samples, two bytes each in the machine's order.
base::Result<Image> FromRGB16(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands);

// The score of dist against ref. Both must have the same size, at least
// 8 × 8. When ref has alpha, both images are blended onto a dark and a light
// background and the lower score counts; otherwise any alpha of dist is
// blended onto mid grey. Safe to call from several threads at once. A stop
// is looked at between the passes and between the bands of the blurs; once
// it is requested the score ends there with the cancellation error.
base::Result<double> SSIMULACRA2(const Image& ref, const Image& dist, const std::stop_token& stop = {});

// A reference image made ready for scoring several distorted images against
// it, as a target search does: what depends on the reference alone (its
// colour planes at every scale, their blurred means and squares) is made on
// the first score, and the working memory is kept for the next. Each score
// equals SSIMULACRA2(ref, dist) to the bit, errors included. The reference's
// pixels are released once prepared; all memory is returned when the
// Reference is destroyed. One thread at a time may call Score. A stopped
// score ends as SSIMULACRA2's does and keeps nothing half made: a reference
// stopped while it was being prepared is prepared again by the next score.
class Reference {
 public:
  explicit Reference(Image ref);
  Reference(Reference&&) noexcept;
  Reference& operator=(Reference&&) noexcept;
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  ~Reference();

  base::Result<double> Score(const Image& dist, const std::stop_token& stop = {});

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The peak bytes that scoring w × h images needs beyond the images handed
// in: the larger of one SSIMULACRA2 call and a Reference with its probe
// (which keeps a second background for a reference with alpha). Memory
// budgets that admit scoring work read it here.
int64_t WorkingMemory(int64_t w, int64_t h, bool alpha);

}  // namespace metric

#endif  // ZARN_METRIC_METRIC_H_
