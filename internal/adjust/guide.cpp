/*
 * Turns a coarse grid of cell means into an edge-preserving tone base using a guided filter that
 * takes the grid as its own guide. Box blurs of the means and of their squares give a local
 * variance, which sets per-cell coefficients a and b, and those coefficients are then blurred once
 * more. finishGuide also stores, for each image column, the two grid columns to blend and the
 * blend weight. Per image row, row() fills a guideRow with the coefficients of its two grid rows
 * already blended along the columns, and at() then only blends between those two rows, so row()
 * must run before at().
 */
#include "adjust/guide.h"

#include <algorithm>

namespace adjust::detail {
namespace {

// Regularises the filter: variance well below it counts as flat.
constexpr float kEpsilon = 0.01f;

// The window of position i clipped to 0..n-1, as a sample count.
double windowCount(int64_t i, int64_t n, int64_t r) {
  // With i = 0, n = 10 and r = 3 the window covers 0..3, giving 4 samples. A radius larger than
  // the image gives n.
  return static_cast<double>(std::min(n - 1, i + r) - std::max<int64_t>(0, i - r) + 1);
}

// Running means along the rows y0..y1-1 (at most kRows), in step so that
// the rows' sums form independent chains.
constexpr int64_t kRows = 8;
// The caller passes at most kRows rows, since sum has only kRows slots.
void blurRows(const float* src, float* dst, int64_t w, int64_t y0, int64_t y1, int64_t r) {
  double sum[kRows] = {};
  const int64_t m = y1 - y0;
  const float* s = src + y0 * w;
  float* d = dst + y0 * w;
  // Priming with samples 0..r-1 means the first step adds sample r, so position 0 averages 0..r.
  for (int64_t i = 0; i < std::min(r, w); ++i) {
    for (int64_t j = 0; j < m; ++j) sum[j] += s[j * w + i];
  }
  for (int64_t i = 0; i < w; ++i) {
    if (i + r < w) {
      for (int64_t j = 0; j < m; ++j) sum[j] += s[j * w + i + r];
    }
    // Dropping sample i-r-1 leaves exactly i-r..i+r in the sum.
    if (i - r - 1 >= 0) {
      for (int64_t j = 0; j < m; ++j) sum[j] -= s[j * w + i - r - 1];
    }
    // Dividing by the clipped count rather than 2r+1 keeps edge means unbiased. For the row {0, 0,
    // 3} with r = 1 this gives 0/2, 3/3 and 3/2.
    const double count = windowCount(i, w, r);
    for (int64_t j = 0; j < m; ++j) d[j * w + i] = static_cast<float>(sum[j] / count);
  }
}

// Running means down every column at once, walking the rows in memory order.
void blurColumns(const float* src, float* dst, int64_t w, int64_t h, int64_t r) {
  // The running sums are kept in double because each one adds and subtracts many floats.
  std::vector<double> sum(static_cast<size_t>(w), 0.0);
  for (int64_t y = 0; y < std::min(r, h); ++y) {
    for (int64_t x = 0; x < w; ++x) sum[x] += src[y * w + x];
  }
  for (int64_t y = 0; y < h; ++y) {
    if (y + r < h) {
      for (int64_t x = 0; x < w; ++x) sum[x] += src[(y + r) * w + x];
    }
    if (y - r - 1 >= 0) {
      for (int64_t x = 0; x < w; ++x) sum[x] -= src[(y - r - 1) * w + x];
    }
    const double count = windowCount(y, h, r);
    for (int64_t x = 0; x < w; ++x) dst[y * w + x] = static_cast<float>(sum[x] / count);
  }
}

}  // namespace

// For 4000 x 3000, g is 384, so gw is 384 and gh is 288. For 1000 x 3, gh rounds 1.152 to 1. Each
// result is clamped to at least 1 and at most the image side.
std::pair<int64_t, int64_t> gridSize(int64_t w, int64_t h) {
  const int64_t longSide = std::max(w, h);
  const auto g = static_cast<double>(std::min(longSide, kMaxGrid));
  auto gw = static_cast<int64_t>(std::round(g * static_cast<double>(w) / static_cast<double>(longSide)));
  auto gh = static_cast<int64_t>(std::round(g * static_cast<double>(h) / static_cast<double>(longSide)));
  gw = std::min(std::max<int64_t>(gw, 1), w);
  gh = std::min(std::max<int64_t>(gh, 1), h);
  return {gw, gh};
}

// A 300 x 200 grid gives round(300 * 8 / 384) = round(6.25) = 6. A 20 x 20 grid rounds 0.4 to 0
// and is raised to 1.
int64_t guideRadius(int64_t gw, int64_t gh) {
  const auto r = static_cast<int64_t>(
      std::round(static_cast<double>(std::max(gw, gh)) * 8 / static_cast<double>(kMaxGrid)));
  return std::max<int64_t>(1, r);
}

gridSample sample(int64_t x, int64_t n, int64_t gn) {
  double c = (static_cast<double>(x) + 0.5) * static_cast<double>(gn) / static_cast<double>(n) - 0.5;
  c = std::clamp(c, 0.0, static_cast<double>(gn - 1));
  const auto i0 = static_cast<int64_t>(c);
  return {c, i0, std::min(i0 + 1, gn - 1)};
}

// The rows are blurred in bands of kRows, then the columns, into fresh buffers, so src is left
// unchanged.
std::vector<float> boxBlur(const std::vector<float>& src, int64_t w, int64_t h, int64_t r) {
  std::vector<float> tmp(src.size());
  std::vector<float> out(src.size());
  for (int64_t y = 0; y < h; y += kRows) blurRows(src.data(), tmp.data(), w, y, std::min(y + kRows, h), r);
  blurColumns(tmp.data(), out.data(), w, h, r);
  return out;
}

guide finishGuide(int64_t w, int64_t h, int64_t gw, int64_t gh, const std::vector<float>& I) {
  const int64_t r = guideRadius(gw, gh);
  std::vector<float> II(I.size());
  for (size_t i = 0; i < I.size(); ++i) II[i] = I[i] * I[i];
  const std::vector<float> meanI = boxBlur(I, gw, gh, r);
  const std::vector<float> meanII = boxBlur(II, gw, gh, r);
  std::vector<float> a(I.size());
  std::vector<float> b(I.size());
  for (size_t i = 0; i < I.size(); ++i) {
    // Rounding can make E[I^2] - E[I]^2 slightly negative, so the result is clamped at zero.
    const float var = std::max(0.0f, meanII[i] - meanI[i] * meanI[i]);
    // Flat cells get a near 0 and b near the mean, so the base becomes the local mean. Where the
    // variance is far above kEpsilon, a nears 1 and b nears 0, so the pixel's own value passes
    // through. A variance of 0.01 gives a = 0.5.
    a[i] = var / (var + kEpsilon);
    b[i] = meanI[i] - a[i] * meanI[i];
  }
  guide g;
  g.w = w;
  g.h = h;
  g.gw = gw;
  g.gh = gh;
  g.a = boxBlur(a, gw, gh, r);
  g.b = boxBlur(b, gw, gh, r);
  g.x0.resize(static_cast<size_t>(w));
  g.x1.resize(static_cast<size_t>(w));
  g.fx.resize(static_cast<size_t>(w));
  // Every row shares the column lookup, so it is built once here.
  for (int64_t x = 0; x < w; ++x) {
    const gridSample s = sample(x, w, gw);
    g.x0[x] = static_cast<int32_t>(s.i0);
    g.x1[x] = static_cast<int32_t>(s.i1);
    g.fx[x] = static_cast<float>(s.c - static_cast<double>(s.i0));
  }
  return g;
}

void guide::row(int64_t y, guideRow* r) const {
  const gridSample s = sample(y, h, gh);
  r->fy = static_cast<float>(s.c - static_cast<double>(s.i0));
  // fy is refreshed on every call. The four column-blended vectors are rebuilt only when the grid
  // rows or the guide differ, so one guideRow can be reused across guides.
  if (r->of == this && r->y0 == s.i0 && r->y1 == s.i1) return;
  r->of = this;
  r->y0 = s.i0;
  r->y1 = s.i1;
  r->topA.resize(static_cast<size_t>(w));
  r->bottomA.resize(static_cast<size_t>(w));
  r->topB.resize(static_cast<size_t>(w));
  r->bottomB.resize(static_cast<size_t>(w));
  auto along = [&](const std::vector<float>& t, int64_t gy, std::vector<float>& dst) {
    const float* line = t.data() + gy * gw;
    for (int64_t x = 0; x < w; ++x) {
      const float v0 = line[x0[x]];
      dst[x] = v0 + fx[x] * (line[x1[x]] - v0);
    }
  };
  along(a, r->y0, r->topA);
  along(a, r->y1, r->bottomA);
  along(b, r->y0, r->topB);
  along(b, r->y1, r->bottomB);
}

}  // namespace adjust::detail
