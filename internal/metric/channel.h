// The blurred statistics of one colour channel at one scale and the sums of
// its error maps, streamed a band of rows at a time: the horizontal pass
// fills a ring of rows, the vertical pass follows it band by band, and each
// finished band is summed at once. Only the planes a caller keeps are ever
// held whole.
#ifndef ZARN_METRIC_CHANNEL_H_
#define ZARN_METRIC_CHANNEL_H_

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "metric/buffer.h"

namespace metric::detail {

// The blurred statistics of a channel of images a and b: the reference's
// first (they depend on a alone), then b's and the product's.
enum blurred { kMu1, kS11, kMu2, kS22, kS12, kBlurredCount };

// Planes a caller keeps whole, per statistic; null for those it does not.
using keptPlanes = std::array<float*, kBlurredCount>;

// The sums of a channel's SSIM error and its artifact and detail-loss maps,
// and of their fourth powers.
struct channelSums {
  double ssim = 0, ssim4 = 0, artifact = 0, artifact4 = 0, detail = 0, detail4 = 0;
};

// One channel of a run of several streams: its planes a and b and the
// planes it keeps.
struct channelPlanes {
  const float* a = nullptr;
  const float* b = nullptr;
  keptPlanes kept{};
};

// The working memory of one channel's stream, for images of up to w × h.
// One stream serves one channel at a time; it is reused from scale to
// scale and from score to score.
class channelStream {
 public:
  // bandRows: rows per band, a multiple of 8; 0 chooses by the height.
  channelStream(floatArena& arena, int64_t w, int64_t h, int64_t bandRows = 0);
  // Floats of the arena that the constructor takes.
  static size_t floats(int64_t w, int64_t h, int64_t bandRows = 0);

  // Blurs the statistics first … last-1 of the w × h planes a and b
  // (at most the size given at construction). A statistic with a kept
  // plane is written there; the others live only as long as their band.
  // With sums, the channel's sums are returned: the statistics before
  // first are then read from their kept planes. Each row is summed on its
  // own and the rows in order, so the sums are the same whatever the bands
  // and the number of threads.
  channelSums run(const float* a, const float* b, int64_t w, int64_t h, int first, int last, const keptPlanes& kept,
                  bool sums);

  // run() for several channels of one size at once: streams[i] (all made
  // with the same arguments) on channels[i] (all keeping the same
  // statistics), its sums into out[i] when sums is set. The bands of all channels and statistics share the
  // workers, each taken as soon as what it reads is done. Once stop is
  // requested no further band is taken and false is returned: what the run
  // writes is then incomplete.
  static bool runTogether(std::span<channelStream> streams, std::span<const channelPlanes> channels, int64_t w,
                          int64_t h, int first, int last, bool sums, std::span<channelSums> out,
                          const std::stop_token& stop = {});

 private:
  struct layout;
  static layout layoutFor(int64_t w, int64_t h, int64_t bandRows);

  float* ringRow(int q, int64_t y, int64_t w) const;
  float* outRow(const keptPlanes& kept, int q, int64_t y, int64_t w) const;
  // Band j of statistic q: the rows it adds through the horizontal pass
  // into the ring, then the vertical steps down to its last row.
  void blurBand(int q, const channelPlanes& in, int64_t w, int64_t h, int64_t j);
  // The sums of the rows of band j, share part of parts.
  void sumRows(const channelPlanes& in, int64_t w, int64_t h, int64_t j, int64_t part, int64_t parts);

  int64_t band_ = 0;
  int64_t ringRows_ = 0;
  // Per statistic: the ring of horizontally filtered rows, two bands of
  // blurred rows, the columns' filter state, and the row pass's
  // interleaved input and output.
  std::array<float*, kBlurredCount> ring_{};
  std::array<float*, kBlurredCount> bands_{};
  std::array<double*, kBlurredCount> state_{};
  std::array<float*, kBlurredCount> ext_{};
  std::array<float*, kBlurredCount> res_{};
  // Per statistic: the rows of one band's vertical steps.
  struct stepRows {
    std::vector<const float*> tops, bottoms;
    std::vector<float*> outs;
  };
  std::array<stepRows, kBlurredCount> steps_;
  std::vector<channelSums> rowSums_;
};

}  // namespace metric::detail

#endif  // ZARN_METRIC_CHANNEL_H_
