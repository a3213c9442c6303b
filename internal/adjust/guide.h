// The smooth, edge-preserving tone base for shadows and highlights: a
// self-guided filter on the square root of the luminance, computed on a
// coarse grid and spread back to every pixel by bilinear interpolation of its
// coefficients.
#ifndef ZARN_ADJUST_GUIDE_H_
#define ZARN_ADJUST_GUIDE_H_

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "adjust/luts.h"
#include "base/parallel.h"
#include "base/threads.h"

namespace adjust::detail {

inline constexpr int64_t kMaxGrid = 384;

// Where one image row sits between two grid rows, with the coefficients of
// both grid rows already interpolated along the image columns. Consecutive
// image rows share their grid rows, so that part is redone only when they
// change.
struct guide;
struct guideRow {
  const guide* of = nullptr;  // the guide the cached columns come from
  int64_t y0 = -1;
  int64_t y1 = -1;
  float fy = 0;
  std::vector<float> topA;
  std::vector<float> bottomA;
  std::vector<float> topB;
  std::vector<float> bottomB;
};

// A position between grid cells: c, its lower cell i0 and the next one i1.
struct gridSample {
  double c = 0;
  int64_t i0 = 0;
  int64_t i1 = 0;
};

struct guide {
  int64_t w = 0;
  int64_t h = 0;
  int64_t gw = 0;
  int64_t gh = 0;
  std::vector<float> a;
  std::vector<float> b;
  std::vector<int32_t> x0;
  std::vector<int32_t> x1;
  std::vector<float> fx;

  void row(int64_t y, guideRow* r) const;

  // The base at column x of row r for a pixel whose own value is p.
  float at(const guideRow& r, int64_t x, float p) const {
    const float ca = r.topA[x] + r.fy * (r.bottomA[x] - r.topA[x]);
    const float cb = r.topB[x] + r.fy * (r.bottomB[x] - r.topB[x]);
    return ca * p + cb;
  }
};

// Grid of at most 384 cells along the long side, keeping the aspect ratio.
std::pair<int64_t, int64_t> gridSize(int64_t w, int64_t h);
// The filter radius in cells: 8 on a full-size grid.
int64_t guideRadius(int64_t gw, int64_t gh);
gridSample sample(int64_t x, int64_t n, int64_t gn);
// Mean over a (2r+1) square window clipped at the edges.
std::vector<float> boxBlur(const std::vector<float>& src, int64_t w, int64_t h, int64_t r);
// The filter on the grid of cell means I (gw x gh), and the column lookup.
guide finishGuide(int64_t w, int64_t h, int64_t gw, int64_t gh, const std::vector<float>& I);

// Mean of sqrt(luminance) over each cell, the grid rows strided over workers.
template <typename Px>
std::vector<float> cellMeans(int64_t w, int64_t h, int64_t gw, int64_t gh, const Px& px) {
  std::vector<float> means(static_cast<size_t>(gw * gh));
  std::vector<int32_t> cellOf(static_cast<size_t>(w));
  std::vector<int64_t> cols(static_cast<size_t>(gw));
  for (int64_t cx = 0; cx < gw; ++cx) {
    const int64_t xa = cx * w / gw;
    const int64_t xb = (cx + 1) * w / gw;
    cols[cx] = xb - xa;
    for (int64_t x = xa; x < xb; ++x) cellOf[x] = static_cast<int32_t>(cx);
  }
  const int64_t workers = std::min(base::UsableProcessors(), gh);
  base::RunWorkers(workers, [&](int64_t k) {
    std::vector<double> sums(static_cast<size_t>(gw));
    for (int64_t gy = k; gy < gh; gy += workers) {
      std::fill(sums.begin(), sums.end(), 0.0);
      const int64_t ya = gy * h / gh;
      const int64_t yb = (gy + 1) * h / gh;
      for (int64_t y = ya; y < yb; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          const auto [r, g, b] = px(x, y);
          const float lum = 0.2126f * r + 0.7152f * g + 0.0722f * b;
          sums[cellOf[x]] += sqrt32(lum > 0 ? lum : 0.0f);
        }
      }
      for (int64_t cx = 0; cx < gw; ++cx) {
        const auto n = static_cast<double>(cols[cx] * (yb - ya));
        means[gy * gw + cx] = static_cast<float>(sums[cx] / n);
      }
    }
  });
  return means;
}

// The tone base of a w x h image whose linear pixels px(x, y) gives.
template <typename Px>
guide buildGuide(int64_t w, int64_t h, const Px& px) {
  const auto [gw, gh] = gridSize(w, h);
  return finishGuide(w, h, gw, gh, cellMeans(w, h, gw, gh, px));
}

}  // namespace adjust::detail

#endif  // ZARN_ADJUST_GUIDE_H_
