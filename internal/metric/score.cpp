#include "metric/score.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/parallel.h"

#include "metric/arith.h"
#include "metric/buffer.h"
#include "metric/channel.h"
#include "metric/color.h"
#include "metric/parallel.h"
#include "metric/simd.h"

namespace metric::detail {

namespace {

constexpr std::array<double, kWeightCount> makeWeights() {
  struct entry {
    size_t index;
    double value;
  };
  constexpr entry nonZero[] = {
      {1, 0.0007376606707406586},   {4, 0.0007793481682867309},   {7, 0.0004371155730107379},
      {9, 1.1041726426657346},      {10, 0.00066284834129271},    {11, 0.00015231632783718752},
      {13, 0.0016406437456599754},  {15, 1.8422455520539298},     {16, 11.441172603757666},
      {18, 0.0007989109436015163},  {19, 0.000176816438078653},   {21, 1.8787594979546387},
      {22, 10.94906990605142},      {24, 0.0007289346991508072},  {25, 0.9677937080626833},
      {27, 0.00014003424285435884}, {28, 0.9981766977854967},     {29, 0.00031949755934435053},
      {30, 0.0004550992113792063},  {33, 0.0013648766163243398},  {39, 7.466890328078848},
      {41, 17.445833984131262},     {42, 0.0006235601634041466},  {45, 6.683678146179332},
      {46, 0.00037724407979611296}, {47, 1.027889937768264},      {48, 225.20515300849274},
      {51, 19.213238186143016},     {52, 0.0011401524586618361},  {53, 0.001237755635509985},
      {54, 176.39317598450694},     {57, 24.43300999870476},      {58, 0.28520802612117757},
      {59, 0.0004485436923833408},  {63, 34.77906344483772},      {64, 44.835625328877896},
      {73, 0.0008680556573291698},  {79, 0.0005313191874358747},  {81, 0.00016533814161379112},
      {87, 0.0004179171803251336},  {88, 0.0017290828234722833},  {90, 0.0020827005846636437},
      {93, 8.826982764996862},      {94, 23.19243343998926},      {96, 95.1080498811086},
      {97, 0.9863978034400682},     {98, 0.9834382792465353},     {99, 0.0012286405048278493},
      {100, 171.2667255897307},     {101, 0.9807858872435379},    {105, 0.0005130064588990679},
      {107, 0.00010854057858411537},
  };
  std::array<double, kWeightCount> w{};
  for (const entry& e : nonZero) w[e.index] = e.value;
  return w;
}

plane3 newPlane3(floatArena& arena, int64_t w, int64_t h) {
  plane3 out{w, h, {}};
  for (float*& plane : out.p) plane = arena.take(static_cast<size_t>(w * h));
  return out;
}

// The per-row loops, each compiled for several instruction sets.

METRIC_HOT_LOOP void blendRow(const float* pix, const float* alpha, float bg, float* const out[3], int64_t w) {
  for (int64_t x = 0; x < w; ++x) {
    for (int c = 0; c < 3; ++c) out[c][x] = blendValue(pix[3 * x + c], alpha[x], bg);
  }
}

METRIC_HOT_LOOP void splitRow(const float* pix, float* const out[3], int64_t w) {
  for (int64_t x = 0; x < w; ++x) {
    for (int c = 0; c < 3; ++c) out[c][x] = pix[3 * x + c];
  }
}

METRIC_HOT_LOOP void linearRow(float* row, int64_t w) {
  for (int64_t x = 0; x < w; ++x) row[x] = srgbToLinear(row[x]);
}

METRIC_HOT_LOOP void xybRow(const float* const lin[3], float negCbrt, float* __restrict outX,
                            float* __restrict outY, float* __restrict outB, int64_t w) {
  // Distinct rows, declared so: the loop needs no run-time overlap checks,
  // which for six rows are too many for it to vectorise at all.
  const float* __restrict r = lin[0];
  const float* __restrict g = lin[1];
  const float* __restrict b = lin[2];
  for (int64_t x = 0; x < w; ++x) xybPixel(r[x], g[x], b[x], negCbrt, outX[x], outY[x], outB[x]);
}

// The mean of each 2 × 2 block of rows a and b; an odd last column repeats
// itself.
METRIC_HOT_LOOP void halveRow(const float* a, const float* b, float* out, int64_t w) {
  auto mean = [](float v00, float v01, float v10, float v11) {
    float sum = 0.0f;
    sum = add(sum, v00);
    sum = add(sum, v01);
    sum = add(sum, v10);
    sum = add(sum, v11);
    return mul(sum, 0.25f);
  };
  for (int64_t hx = 0; hx < w / 2; ++hx) out[hx] = mean(a[2 * hx], a[2 * hx + 1], b[2 * hx], b[2 * hx + 1]);
  if (w % 2 != 0) out[(w + 1) / 2 - 1] = mean(a[w - 1], a[w - 1], b[w - 1], b[w - 1]);
}

// Linear light of the rows of an input image, blended onto bg.
struct imageRows {
  const Image& img;
  float bg;
  int64_t w;

  void operator()(int64_t y, float* const out[3]) const {
    const float* pix = img.Pix.data() + 3 * y * w;
    if (img.Alpha) {
      blendRow(pix, img.Alpha->data() + y * w, bg, out, w);
    } else {
      splitRow(pix, out, w);
    }
    for (int c = 0; c < 3; ++c) linearRow(out[c], w);
  }
};

// One pass per scale over the linear rows: the scale's XYB planes and, when
// another scale follows, the halved linear planes for it. Row pairs are the
// unit of work, so every linear value is made once. Once stop is requested
// the row pairs not yet started are left out.
template <typename LinearRows>
void xybAndHalve(int64_t w, int64_t h, const LinearRows& linearRows, const plane3& xyb, const plane3* half,
                 const std::stop_token& stop) {
  const float negCbrt = negBiasCbrt();
  parallelForSamples((h + 1) / 2, 2 * w, [&](int64_t lo, int64_t hi) {
    auto scratch = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(6 * w));
    float* const row0[3] = {scratch.get(), scratch.get() + w, scratch.get() + 2 * w};
    float* const row1[3] = {scratch.get() + 3 * w, scratch.get() + 4 * w, scratch.get() + 5 * w};
    const int64_t hw = (w + 1) / 2;
    for (int64_t oy = lo; oy < hi && !stop.stop_requested(); ++oy) {
      const int64_t y0 = 2 * oy;
      const int64_t y1 = std::min(y0 + 1, h - 1);
      linearRows(y0, row0);
      if (y1 != y0) linearRows(y1, row1);
      const float* const* below = y1 != y0 ? row1 : row0;
      auto toXyb = [&](int64_t y, const float* const* lin) {
        xybRow(lin, negCbrt, xyb.p[0] + y * w, xyb.p[1] + y * w, xyb.p[2] + y * w, w);
      };
      toXyb(y0, row0);
      if (y1 != y0) toXyb(y1, row1);
      if (half == nullptr) continue;
      for (size_t c = 0; c < 3; ++c) halveRow(row0[c], below[c], half->p[c] + oy * hw, w);
    }
  });
}

// Rows of linear planes as they are.
struct planeRows {
  const plane3& lin;

  void operator()(int64_t y, float* const out[3]) const {
    for (size_t c = 0; c < 3; ++c) std::copy_n(lin.p[c] + y * lin.w, lin.w, out[c]);
  }
};

// The sums of a channel's maps over its n samples into out.
void storeSums(const channelSums& t, int64_t n, int c, scaleResult& out) {
  auto fourthRoot = [](double v) { return std::sqrt(std::sqrt(v)); };
  const double one = 1.0 / static_cast<double>(n);
  const auto ci = static_cast<size_t>(c);
  out.ssim[2 * ci] = t.ssim * one;
  out.ssim[2 * ci + 1] = fourthRoot(t.ssim4 * one);
  out.edge[4 * ci] = t.artifact * one;
  out.edge[4 * ci + 1] = fourthRoot(t.artifact4 * one);
  out.edge[4 * ci + 2] = t.detail * one;
  out.edge[4 * ci + 3] = fourthRoot(t.detail4 * one);
}

// A stream per channel, each sized for w × h, from arena.
std::vector<channelStream> newStreams(floatArena& arena, int64_t w, int64_t h) {
  std::vector<channelStream> streams;
  for (int c = 0; c < 3; ++c) streams.emplace_back(arena, w, h);
  return streams;
}

constexpr int kMaxScales = 6;

// Floats the halved linear planes of k images take (two generations: the
// one being read and the one being made, sized for the second and the
// third scale).
size_t halvesFloats(int64_t w, int64_t h, size_t k) {
  const int64_t w1 = (w + 1) / 2, h1 = (h + 1) / 2;
  const int64_t w2 = (w1 + 1) / 2, h2 = (h1 + 1) / 2;
  return 3 * k * (arenaSlice(static_cast<size_t>(w1 * h1)) + arenaSlice(static_cast<size_t>(w2 * h2)));
}

// Walks the scales of K images of one size, blended onto bg: for every
// scale, the images' XYB planes go to xybOut(s, k, w, h) and then
// visit(s, xyb) runs; the linear planes are halved for the next scale on
// the way. The halved planes come from arena (halvesFloats(w, h, K)).
// visit returns false when it was stopped. Returns false, with the walk
// left unfinished, once stop is requested.
template <size_t K, typename XybOut, typename Visit>
bool walkScales(const std::array<const Image*, K>& imgs, float bg, floatArena& arena, const XybOut& xybOut,
                const Visit& visit, const std::stop_token& stop) {
  int64_t w = imgs[0]->W;
  int64_t h = imgs[0]->H;
  const int64_t w1 = (w + 1) / 2, h1 = (h + 1) / 2;
  const int64_t w2 = (w1 + 1) / 2, h2 = (h1 + 1) / 2;
  // Scale s + 1 goes to generation 0 when s + 1 is odd.
  std::array<std::array<plane3, K>, 2> gens{};
  for (size_t k = 0; k < K; ++k) {
    gens[0][k] = newPlane3(arena, w1, h1);
    gens[1][k] = newPlane3(arena, w2, h2);
  }
  // The current scale's linear images (read from the inputs at scale 0).
  std::array<plane3, K> lin{};
  for (int s = 0; s < kMaxScales; ++s) {
    // A further scale is made while this one is at least 8 × 8.
    const bool more = s + 1 < kMaxScales && w >= 8 && h >= 8;
    std::array<plane3, K> xyb{};
    for (size_t k = 0; k < K; ++k) {
      xyb[k] = xybOut(s, k, w, h);
      plane3 half{(w + 1) / 2, (h + 1) / 2, gens[static_cast<size_t>(s % 2)][k].p};
      if (s == 0) {
        xybAndHalve(w, h, imageRows{*imgs[k], bg, w}, xyb[k], more ? &half : nullptr, stop);
      } else {
        xybAndHalve(w, h, planeRows{lin[k]}, xyb[k], more ? &half : nullptr, stop);
      }
      if (stop.stop_requested()) return false;
      lin[k] = half;
    }
    if (!visit(s, xyb)) return false;
    if (!more) break;
    w = lin[0].w;
    h = lin[0].h;
  }
  return true;
}

// The sizes of the scales of a w × h image.
std::vector<std::pair<int64_t, int64_t>> scaleSizes(int64_t w, int64_t h) {
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (int s = 0; s < kMaxScales; ++s) {
    sizes.emplace_back(w, h);
    if (w < 8 || h < 8) break;
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  return sizes;
}

}  // namespace

const std::array<double, kWeightCount> weights = makeWeights();

imageShape shapeOf(const Image& img) {
  return {img.W, img.H, img.Pix.size(), img.Alpha ? std::optional<size_t>(img.Alpha->size()) : std::nullopt};
}

base::Status checkImages(const imageShape& ref, const Image& dist) {
  if (ref.w != dist.W || ref.h != dist.H) {
    return base::Failf("size mismatch: {}x{} vs {}x{}", ref.w, ref.h, dist.W, dist.H);
  }
  if (ref.w < 8 || ref.h < 8) return base::Fail("images must be at least 8×8");
  int64_t n = 0;
  int64_t values = 0;
  const bool overflow = __builtin_mul_overflow(ref.w, ref.h, &n) || __builtin_mul_overflow(n, int64_t{3}, &values);
  if (overflow || ref.pix != static_cast<size_t>(values) || dist.Pix.size() != static_cast<size_t>(values)) {
    return base::Fail("pixel buffer length does not match dimensions");
  }
  if ((ref.alpha && *ref.alpha != static_cast<size_t>(n)) || (dist.Alpha && dist.Alpha->size() != static_cast<size_t>(n))) {
    return base::Fail("alpha length does not match dimensions");
  }
  return {};
}

base::Result<std::vector<scaleResult>> scaleStats(const Image& ref, const Image& dist, float bg,
                                                  const std::stop_token& stop) {
  ZARN_RETURN_IF_ERROR(checkImages(shapeOf(ref), dist));

  // The XYB images are sized for the first scale and reused by the smaller
  // ones; the blurred statistics exist a band at a time.
  floatArena arena(scoreFloats(ref.W, ref.H));
  const std::array<plane3, 2> xybFull = {newPlane3(arena, ref.W, ref.H), newPlane3(arena, ref.W, ref.H)};
  std::vector<channelStream> streams = newStreams(arena, ref.W, ref.H);
  std::vector<scaleResult> scales;
  const bool done = walkScales<2>(
      {&ref, &dist}, bg, arena, [&](int, size_t k, int64_t w, int64_t h) { return plane3{w, h, xybFull[k].p}; },
      [&](int, const std::array<plane3, 2>& xyb) {
        const int64_t w = xyb[0].w, h = xyb[0].h;
        std::array<channelPlanes, 3> planes;
        for (size_t c = 0; c < 3; ++c) planes[c] = {xyb[0].p[c], xyb[1].p[c], {}};
        std::array<channelSums, 3> sums;
        if (!channelStream::runTogether(streams, planes, w, h, kMu1, kBlurredCount, true, sums, stop)) return false;
        scaleResult result;
        for (int c = 0; c < 3; ++c) storeSums(sums[static_cast<size_t>(c)], w * h, c, result);
        scales.push_back(result);
        return true;
      },
      stop);
  if (!done) return std::unexpected(base::Canceled());
  return scales;
}

size_t scoreFloats(int64_t w, int64_t h) {
  return 6 * arenaSlice(static_cast<size_t>(w * h)) + halvesFloats(w, h, 2) + 3 * channelStream::floats(w, h);
}

size_t preparedReference::preparedFloats(int64_t w, int64_t h) {
  size_t floats = 0;
  for (const auto& [sw, sh] : scaleSizes(w, h)) {
    floats += (3 + 3 * kReferenceStats) * arenaSlice(static_cast<size_t>(sw * sh));
  }
  return floats;
}

preparedReference::preparedReference(const Image& ref, float bg, const std::stop_token& stop)
    : w_(ref.W), h_(ref.H), bg_(bg) {
  const auto sizes = scaleSizes(ref.W, ref.H);
  arena_.emplace(preparedFloats(ref.W, ref.H));
  for (const auto& [w, h] : sizes) {
    const auto n = static_cast<size_t>(w * h);
    scale sc;
    sc.xyb = newPlane3(*arena_, w, h);
    for (auto& planes : sc.blurred) {
      for (float*& plane : planes) plane = arena_->take(n);
    }
    scales_.push_back(sc);
  }
  floatArena work(halvesFloats(ref.W, ref.H, 1) + 3 * channelStream::floats(ref.W, ref.H));
  std::vector<channelStream> streams = newStreams(work, ref.W, ref.H);
  complete_ = walkScales<1>(
      {&ref}, bg, work, [&](int s, size_t, int64_t, int64_t) { return scales_[static_cast<size_t>(s)].xyb; },
      [&](int s, const std::array<plane3, 1>& xyb) {
        const scale& sc = scales_[static_cast<size_t>(s)];
        std::array<channelPlanes, 3> planes;
        for (size_t c = 0; c < 3; ++c) {
          const float* a = xyb[0].p[c];
          planes[c] = {a, a, {sc.blurred[c][0], sc.blurred[c][1], nullptr, nullptr, nullptr}};
        }
        return channelStream::runTogether(streams, planes, xyb[0].w, xyb[0].h, kMu1, kMu2, false, {}, stop);
      },
      stop);
}

size_t preparedReference::probeFloats(int64_t w, int64_t h) {
  return 3 * arenaSlice(static_cast<size_t>(w * h)) + halvesFloats(w, h, 1) + 3 * channelStream::floats(w, h);
}

base::Result<std::vector<scaleResult>> preparedReference::scaleStats(const Image& dist, floatArena& arena,
                                                                     const std::stop_token& stop) const {
  arena.reset();
  const plane3 xybFull = newPlane3(arena, w_, h_);
  std::vector<channelStream> streams = newStreams(arena, w_, h_);
  std::vector<scaleResult> out;
  const bool done = walkScales<1>(
      {&dist}, bg_, arena, [&](int, size_t, int64_t w, int64_t h) { return plane3{w, h, xybFull.p}; },
      [&](int s, const std::array<plane3, 1>& xyb) {
        const scale& sc = scales_[static_cast<size_t>(s)];
        const int64_t w = xyb[0].w, h = xyb[0].h;
        std::array<channelPlanes, 3> planes;
        for (size_t c = 0; c < 3; ++c) {
          planes[c] = {sc.xyb.p[c], xyb[0].p[c], {sc.blurred[c][0], sc.blurred[c][1], nullptr, nullptr, nullptr}};
        }
        std::array<channelSums, 3> sums;
        if (!channelStream::runTogether(streams, planes, w, h, kMu2, kBlurredCount, true, sums, stop)) return false;
        scaleResult result;
        for (int c = 0; c < 3; ++c) storeSums(sums[static_cast<size_t>(c)], w * h, c, result);
        out.push_back(result);
        return true;
      },
      stop);
  if (!done) return std::unexpected(base::Canceled());
  return out;
}

double scoreFromStats(const std::vector<scaleResult>& scales) {
  double sum = 0;
  size_t i = 0;
  for (size_t c = 0; c < 3; ++c) {
    for (const scaleResult& s : scales) {
      for (size_t n = 0; n < 2; ++n) {
        sum += weights[i] * std::fabs(s.ssim[2 * c + n]);
        sum += weights[i + 1] * std::fabs(s.edge[4 * c + n]);
        sum += weights[i + 2] * std::fabs(s.edge[4 * c + n + 2]);
        i += 3;
      }
    }
  }
  const double x = sum * 0.9562382616834844;
  const double x2 = x * x;
  const double y = 2.326765642916932 * x - 0.020884521182843837 * x2 + 6.248496625763138e-05 * (x2 * x);
  if (y > 0) return 100 - 10 * std::pow(y, 0.6276336467831387);
  return 100;
}

base::Result<double> score(const Image& ref, const Image& dist, float bg, const std::stop_token& stop) {
  ZARN_TRY(std::vector<scaleResult> scales, scaleStats(ref, dist, bg, stop));
  return scoreFromStats(scales);
}

}  // namespace metric::detail
