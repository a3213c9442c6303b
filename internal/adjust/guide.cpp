#include "adjust/guide.h"

#include <algorithm>

namespace adjust::detail {
namespace {

// Regularises the filter: variance well below it counts as flat.
constexpr float kEpsilon = 0.01f;

// Running mean along one line of n values, read and written with a stride.
void blurLine(const float* src, float* dst, int64_t n, int64_t stride, int64_t r) {
  double sum = 0;
  for (int64_t i = 0; i < std::min(r, n); ++i) sum += src[i * stride];
  for (int64_t i = 0; i < n; ++i) {
    if (i + r < n) sum += src[(i + r) * stride];
    if (i - r - 1 >= 0) sum -= src[(i - r - 1) * stride];
    const auto count = static_cast<double>(std::min(n - 1, i + r) - std::max<int64_t>(0, i - r) + 1);
    dst[i * stride] = static_cast<float>(sum / count);
  }
}

}  // namespace

std::pair<int64_t, int64_t> gridSize(int64_t w, int64_t h) {
  const int64_t longSide = std::max(w, h);
  const auto g = static_cast<double>(std::min(longSide, kMaxGrid));
  auto gw = static_cast<int64_t>(std::round(g * static_cast<double>(w) / static_cast<double>(longSide)));
  auto gh = static_cast<int64_t>(std::round(g * static_cast<double>(h) / static_cast<double>(longSide)));
  gw = std::min(std::max<int64_t>(gw, 1), w);
  gh = std::min(std::max<int64_t>(gh, 1), h);
  return {gw, gh};
}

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

std::vector<float> boxBlur(const std::vector<float>& src, int64_t w, int64_t h, int64_t r) {
  std::vector<float> tmp(src.size());
  std::vector<float> out(src.size());
  for (int64_t y = 0; y < h; ++y) blurLine(src.data() + y * w, tmp.data() + y * w, w, 1, r);
  for (int64_t x = 0; x < w; ++x) blurLine(tmp.data() + x, out.data() + x, h, w, r);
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
    const float var = std::max(0.0f, meanII[i] - meanI[i] * meanI[i]);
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
