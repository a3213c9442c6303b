#include "metric/channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/threads.h"

#include "metric/arith.h"
#include "metric/band_schedule.h"
#include "metric/gauss.h"
#include "metric/simd.h"

namespace metric::detail {

namespace {

constexpr int64_t R = recursiveGaussian::kRows;

using f8 = float __attribute__((vector_size(32)));
static_assert(R == 8, "the transposes move blocks of 8 × 8");

// Transposes the 8 × 8 block v[i][j] in place, with shuffles only.
[[gnu::always_inline]] inline void transpose8(f8 (&v)[8]) {
  f8 a[8], b[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    a[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    b[i] = __builtin_shufflevector(a[i], a[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    b[i + 1] = __builtin_shufflevector(a[i], a[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    b[i + 2] = __builtin_shufflevector(a[i + 1], a[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    b[i + 3] = __builtin_shufflevector(a[i + 1], a[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = __builtin_shufflevector(b[i], b[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[i + 4] = __builtin_shufflevector(b[i], b[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Sample x of a, b or their products (by q), as the horizontal pass reads it.
[[gnu::always_inline]] inline float statistic(int q, const float* ra, const float* rb, int64_t x) {
  switch (q) {
    case kMu1: return ra[x];
    case kMu2: return rb[x];
    case kS11: return mul(ra[x], ra[x]);
    case kS22: return mul(rb[x], rb[x]);
    default: return mul(ra[x], rb[x]);
  }
}

// The same for samples x … x+7 (written to out: vectors are not returned,
// so the helper has no vector calling convention to differ between builds).
[[gnu::always_inline]] inline void statistic8(int q, const float* ra, const float* rb, int64_t x, f8& out) {
  f8 va, vb;
  std::memcpy(&va, ra + x, sizeof va);
  std::memcpy(&vb, rb + x, sizeof vb);
  switch (q) {
    case kMu1: out = va; break;
    case kMu2: out = vb; break;
    case kS11: out = va * va; break;
    case kS22: out = vb * vb; break;
    default: out = va * vb; break;
  }
}

// Rows y0 … y0+rows-1 of a, b or their products into the interleaved rows
// of the horizontal pass (e[x·8 + r] is sample x of row r).
METRIC_HOT_LOOP void gatherRows(int q, const float* a, const float* b, int64_t y0, int64_t rows, float* e,
                                int64_t w) {
  int64_t x = 0;
  if (rows == R) {
    for (; x + R <= w; x += R) {
      f8 v[8];
      for (int64_t r = 0; r < R; ++r) statistic8(q, a + (y0 + r) * w, b + (y0 + r) * w, x, v[r]);
      transpose8(v);
      std::memcpy(e + x * R, v, sizeof v);
    }
  }
  for (int64_t r = 0; r < rows; ++r) {
    const float* ra = a + (y0 + r) * w;
    const float* rb = b + (y0 + r) * w;
    for (int64_t i = x; i < w; ++i) e[i * R + r] = statistic(q, ra, rb, i);
  }
}

// The interleaved horizontal result back into the rows dst[0 … rows-1].
METRIC_HOT_LOOP void scatterRows(const float* res, float* const* dst, int64_t rows, int64_t w) {
  int64_t x = 0;
  if (rows == R) {
    for (; x + R <= w; x += R) {
      f8 v[8];
      std::memcpy(v, res + x * R, sizeof v);
      transpose8(v);
      for (int64_t r = 0; r < R; ++r) std::memcpy(dst[r] + x, &v[r], sizeof v[r]);
    }
  }
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t i = x; i < w; ++i) dst[r][i] = res[i * R + r];
  }
}

// The sums of one row. The per-pixel terms of a run of pixels are computed
// first (a loop that vectorises) and then added in pixel order, so the
// sums are the same to the bit as adding pixel by pixel.
METRIC_HOT_LOOP channelSums rowSums(const float* img1, const float* img2, const float* mu1, const float* mu2,
                                    const float* s11, const float* s22, const float* s12, int64_t w) {
  constexpr int64_t kRun = 256;
  enum { kE, kE4, kArt, kArt4, kDet, kDet4, kTerms };
  double terms[kTerms][kRun];
  channelSums t;
  for (int64_t x0 = 0; x0 < w; x0 += kRun) {
    const int64_t n = std::min(kRun, w - x0);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t x = x0 + i;
      const float m1 = mu1[x];
      const float m2 = mu2[x];
      const float d = sub(m1, m2);
      const auto numM = static_cast<float>(1.0 - static_cast<double>(d) * static_cast<double>(d));
      const float numS = add(0.0009f, 2.0f * sub(s12[x], mul(m1, m2)));
      const float denS = add(add(sub(s22[x], mul(m2, m2)), sub(s11[x], mul(m1, m1))), 0.0009f);
      const float ratio = numM * numS / denS;
      double e = 1.0 - static_cast<double>(ratio);
      e = e < 0.0 ? 0.0 : e;
      terms[kE][i] = e;
      terms[kE4][i] = (e * e) * (e * e);

      const double diff1 = std::fabs(sub(img1[x], m1));
      const double diff2 = std::fabs(sub(img2[x], m2));
      const double q = (diff2 + 1.0) / (diff1 + 1.0) - 1.0;
      const double artifact = q > 0.0 ? q : 0.0;
      const double detail = -q > 0.0 ? -q : 0.0;
      terms[kArt][i] = artifact;
      terms[kArt4][i] = (artifact * artifact) * (artifact * artifact);
      terms[kDet][i] = detail;
      terms[kDet4][i] = (detail * detail) * (detail * detail);
    }
    for (int64_t i = 0; i < n; ++i) {
      t.ssim += terms[kE][i];
      t.ssim4 += terms[kE4][i];
      t.artifact += terms[kArt][i];
      t.artifact4 += terms[kArt4][i];
      t.detail += terms[kDet][i];
      t.detail4 += terms[kDet4][i];
    }
  }
  return t;
}

// Pixels of a run's blurs per worker at least, and of a band's sums per
// share.
constexpr int64_t kSamplesPerWorker = 16384;
constexpr int64_t kSumSamples = 32768;

}  // namespace

struct channelStream::layout {
  int64_t band = 0;      // rows per band
  int64_t ringRows = 0;  // horizontally filtered rows kept: a band and 2N rows above it
  size_t ring = 0, bands = 0, state = 0, ext = 0, res = 0;

  size_t total() const {
    return kBlurredCount *
           (arenaSlice(ring) + arenaSlice(bands) + arenaSlice(state) + arenaSlice(ext) + arenaSlice(res));
  }
};

channelStream::layout channelStream::layoutFor(int64_t w, int64_t h, int64_t bandRows) {
  const int64_t N = gauss().radius;
  layout l;
  // Bands short against the height keep the buffers small and a band's
  // rows in the cache of the thread that blurs them; long enough that the
  // hand-overs between threads stay few.
  l.band = bandRows > 0 ? bandRows : std::clamp<int64_t>((h / 32 + R - 1) / R * R, 16, 32);
  l.ringRows = l.band + 2 * N;
  l.ring = static_cast<size_t>(l.ringRows * w);
  l.bands = static_cast<size_t>(2 * l.band * w);  // one band being blurred, the one before being summed
  l.state = static_cast<size_t>(2 * 6 * w);       // six doubles per column
  l.ext = static_cast<size_t>((w + 3 * N) * R);
  l.res = static_cast<size_t>(w * R);
  return l;
}

size_t channelStream::floats(int64_t w, int64_t h, int64_t bandRows) { return layoutFor(w, h, bandRows).total(); }

channelStream::channelStream(floatArena& arena, int64_t w, int64_t h, int64_t bandRows) {
  const layout l = layoutFor(w, h, bandRows);
  band_ = l.band;
  ringRows_ = l.ringRows;
  for (size_t q = 0; q < kBlurredCount; ++q) {
    ring_[q] = arena.take(l.ring);
    bands_[q] = arena.take(l.bands);
    state_[q] = reinterpret_cast<double*>(arena.take(l.state));
    ext_[q] = arena.take(l.ext);
    res_[q] = arena.take(l.res);
  }
  // A band's steps, the first band's with the N-1 before row 0.
  const auto steps = static_cast<size_t>(band_ + gauss().radius);
  for (stepRows& s : steps_) {
    s.tops.resize(steps);
    s.bottoms.resize(steps);
    s.outs.resize(steps);
  }
  rowSums_.resize(static_cast<size_t>(h));
}

float* channelStream::ringRow(int q, int64_t y, int64_t w) const {
  return ring_[static_cast<size_t>(q)] + (y % ringRows_) * w;
}

float* channelStream::outRow(const keptPlanes& kept, int q, int64_t y, int64_t w) const {
  float* plane = kept[static_cast<size_t>(q)];
  return plane != nullptr ? plane + y * w : bands_[static_cast<size_t>(q)] + (y % (2 * band_)) * w;
}

void channelStream::blurBand(int q, const channelPlanes& in, int64_t w, int64_t h, int64_t j) {
  const recursiveGaussian& g = gauss();
  const int64_t N = g.radius;
  const int64_t B = band_;
  const auto qi = static_cast<size_t>(q);
  float* ext = ext_[qi];
  if (j == 0) {
    // By the thread that uses them (the first touch of fresh memory is
    // the slow one). The row pass reads 2N zeros in front of every row
    // and N behind it, and the lanes of rows a group lacks must hold
    // ordinary numbers.
    std::fill_n(state_[qi], 6 * w, 0.0);
    std::fill_n(ext, (w + 3 * N) * R, 0.0f);
  }
  // Band j holds the blurred rows jB … (j+1)B-1, which read the filtered
  // rows up to (j+1)B+N-2; the ring keeps those and the 2N rows above.
  auto filteredFor = [&](int64_t band) { return band < 0 ? 0 : std::min((band + 1) * B + N - 1, h); };
  const int64_t f1 = filteredFor(j);
  for (int64_t gy = filteredFor(j - 1); gy < f1; gy += R) {
    const int64_t rows = std::min(R, f1 - gy);
    gatherRows(q, in.a, in.b, gy, rows, ext + 2 * N * R, w);
    g.horizontalRows(ext, res_[qi], w);
    float* dst[R];
    for (int64_t r = 0; r < rows; ++r) dst[r] = ringRow(q, gy + r, w);
    scatterRows(res_[qi], dst, rows, w);
  }
  const int64_t y0 = j == 0 ? 1 - N : j * B;
  const int64_t y1 = std::min((j + 1) * B, h);
  stepRows& steps = steps_[qi];
  for (int64_t y = y0; y < y1; ++y) {
    const auto i = static_cast<size_t>(y - y0);
    steps.tops[i] = y - N - 1 >= 0 ? ringRow(q, y - N - 1, w) : nullptr;
    steps.bottoms[i] = y + N - 1 < h ? ringRow(q, y + N - 1, w) : nullptr;
    steps.outs[i] = y >= 0 ? outRow(in.kept, q, y, w) : nullptr;
  }
  g.verticalRows(steps.tops.data(), steps.bottoms.data(), steps.outs.data(), y1 - y0, state_[qi], w, 0, w);
}

void channelStream::sumRows(const channelPlanes& in, int64_t w, int64_t h, int64_t j, int64_t part,
                            int64_t parts) {
  const int64_t y0 = j * band_;
  const int64_t n = std::min(y0 + band_, h) - y0;
  const keptPlanes& kept = in.kept;
  for (int64_t y = y0 + n * part / parts; y < y0 + n * (part + 1) / parts; ++y) {
    const int64_t o = y * w;
    rowSums_[static_cast<size_t>(y)] =
        rowSums(in.a + o, in.b + o, outRow(kept, kMu1, y, w), outRow(kept, kMu2, y, w), outRow(kept, kS11, y, w),
                outRow(kept, kS22, y, w), outRow(kept, kS12, y, w), w);
  }
}

channelSums channelStream::run(const float* a, const float* b, int64_t w, int64_t h, int first, int last,
                               const keptPlanes& kept, bool sums) {
  const channelPlanes planes{a, b, kept};
  channelSums out;
  runTogether(std::span<channelStream>(this, 1), std::span<const channelPlanes>(&planes, 1), w, h, first, last,
              sums, std::span<channelSums>(&out, 1));
  return out;
}

bool channelStream::runTogether(std::span<channelStream> streams, std::span<const channelPlanes> channels,
                                int64_t w, int64_t h, int first, int last, bool sums, std::span<channelSums> out,
                                const std::stop_token& stop) {
  const auto C = static_cast<int64_t>(streams.size());
  const int64_t stats = last - first;
  const int64_t B = streams[0].band_;
  const int64_t bands = (h + B - 1) / B;
  const int64_t sumParts = sums ? std::clamp<int64_t>(B * w / kSumSamples, 1, B) : 0;
  // A statistic's blurred rows that are not kept go to two bands of rows
  // in turn (the same for every channel).
  std::vector<bool> reusesRows(static_cast<size_t>(stats));
  for (int64_t i = 0; i < stats; ++i) {
    reusesRows[static_cast<size_t>(i)] = sums && channels[0].kept[static_cast<size_t>(first + i)] == nullptr;
  }
  bandSchedule schedule(C, stats, bands, sumParts, std::move(reusesRows));
  // A statistic's band stays on one thread, its rows going from the
  // horizontal pass to the vertical one in that processor's cache, and the
  // next band of it goes to the same thread where it can.
  // A stop ends the run between bands: every worker finishes the band it
  // holds and takes no other.
  auto work = [&](int64_t) {
    int64_t chain = -1;
    bandSchedule::task t;
    while (!stop.stop_requested() && schedule.claim(t, chain)) {
      const auto c = static_cast<size_t>(t.channel);
      if (t.sum) {
        streams[c].sumRows(channels[c], w, h, t.band, t.part, sumParts);
      } else {
        streams[c].blurBand(first + static_cast<int>(t.stat), channels[c], w, h, t.band);
      }
      schedule.done(t);
    }
  };
  const int64_t workers =
      std::min({base::UsableProcessors(), C * stats, std::max<int64_t>(w * h * C * stats / kSamplesPerWorker, 1)});
  base::RunWorkers(workers, work);
  if (stop.stop_requested()) return false;

  if (!sums) return true;
  for (int64_t c = 0; c < C; ++c) {
    channelSums t;
    for (int64_t y = 0; y < h; ++y) {
      const channelSums& r = streams[static_cast<size_t>(c)].rowSums_[static_cast<size_t>(y)];
      t.ssim += r.ssim;
      t.ssim4 += r.ssim4;
      t.artifact += r.artifact;
      t.artifact4 += r.artifact4;
      t.detail += r.detail;
      t.detail4 += r.detail4;
    }
    out[static_cast<size_t>(c)] = t;
  }
  return true;
}

}  // namespace metric::detail
