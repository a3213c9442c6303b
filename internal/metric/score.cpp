#include "metric/score.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include "metric/arith.h"
#include "metric/buffer.h"
#include "metric/color.h"
#include "metric/gauss.h"
#include "metric/parallel.h"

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

// Three planes of w·h floats; every value is written before it is read.
struct plane3 {
  int64_t w = 0;
  int64_t h = 0;
  std::array<floatBuffer, 3> p;
};

plane3 newPlane3(int64_t w, int64_t h) {
  plane3 out{w, h, {}};
  for (auto& plane : out.p) plane = newFloatBuffer(static_cast<size_t>(w * h));
  return out;
}

// Linear light of the rows of an input image, blended onto bg.
struct imageRows {
  const Image& img;
  float bg;
  int64_t w;

  void operator()(int64_t y, float* const out[3]) const {
    const float* pix = img.Pix.data() + 3 * y * w;
    if (img.Alpha) {
      const float* alpha = img.Alpha->data() + y * w;
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out[c][x] = blendValue(pix[3 * x + c], alpha[x], bg);
      }
    } else {
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out[c][x] = pix[3 * x + c];
      }
    }
    for (int c = 0; c < 3; ++c) {
      float* row = out[c];
      for (int64_t x = 0; x < w; ++x) row[x] = srgbToLinear(row[x]);
    }
  }
};

// One pass per scale over the linear rows: the scale's XYB planes and, when
// another scale follows, the halved linear planes for it. Row pairs are the
// unit of work, so every linear value is made once.
template <typename LinearRows>
void xybAndHalve(int64_t w, int64_t h, const LinearRows& linearRows, plane3& xyb, plane3* half) {
  const float negCbrt = negBiasCbrt();
  parallelFor((h + 1) / 2, [&](int64_t lo, int64_t hi) {
    auto scratch = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(6 * w));
    float* const row0[3] = {scratch.get(), scratch.get() + w, scratch.get() + 2 * w};
    float* const row1[3] = {scratch.get() + 3 * w, scratch.get() + 4 * w, scratch.get() + 5 * w};
    const int64_t hw = (w + 1) / 2;
    for (int64_t oy = lo; oy < hi; ++oy) {
      const int64_t y0 = 2 * oy;
      const int64_t y1 = std::min(y0 + 1, h - 1);
      linearRows(y0, row0);
      if (y1 != y0) linearRows(y1, row1);
      const float* const* below = y1 != y0 ? row1 : row0;
      auto xybRow = [&](int64_t y, const float* const* lin) {
        float* outX = xyb.p[0].get() + y * w;
        float* outY = xyb.p[1].get() + y * w;
        float* outB = xyb.p[2].get() + y * w;
        for (int64_t x = 0; x < w; ++x) xybPixel(lin[0][x], lin[1][x], lin[2][x], negCbrt, outX[x], outY[x], outB[x]);
      };
      xybRow(y0, row0);
      if (y1 != y0) xybRow(y1, row1);
      if (half == nullptr) continue;
      for (int c = 0; c < 3; ++c) {
        float* out = half->p[static_cast<size_t>(c)].get() + oy * hw;
        const float* a = row0[c];
        const float* b = below[c];
        // The mean of each 2 × 2 block; an odd last column repeats itself.
        auto mean = [](float v00, float v01, float v10, float v11) {
          float sum = 0.0f;
          sum = add(sum, v00);
          sum = add(sum, v01);
          sum = add(sum, v10);
          sum = add(sum, v11);
          return mul(sum, 0.25f);
        };
        for (int64_t hx = 0; hx < w / 2; ++hx) out[hx] = mean(a[2 * hx], a[2 * hx + 1], b[2 * hx], b[2 * hx + 1]);
        if (w % 2 != 0) out[hw - 1] = mean(a[w - 1], a[w - 1], b[w - 1], b[w - 1]);
      }
    }
  });
}

// Rows of linear planes as they are.
struct planeRows {
  const plane3& lin;

  void operator()(int64_t y, float* const out[3]) const {
    for (size_t c = 0; c < 3; ++c) std::copy_n(lin.p[c].get() + y * lin.w, lin.w, out[c]);
  }
};

enum blurred { kMu1, kMu2, kS11, kS22, kS12, kBlurredCount };

// The five blurred statistics of one channel: a, b, a·a, b·b and a·b. The
// horizontal pass makes the products as it reads; the vertical pass
// overwrites the horizontal result in place.
void blurStatistics(const float* a, const float* b, int64_t w, int64_t h,
                    const std::array<float*, kBlurredCount>& out) {
  const recursiveGaussian& g = gauss();
  constexpr int64_t R = recursiveGaussian::kRows;
  const int64_t N = g.radius;
  parallelFor(h, [&](int64_t lo, int64_t hi) {
    std::vector<float> ext(static_cast<size_t>((w + 3 * N) * R), 0.0f);
    auto res = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(w * R));
    for (int64_t y0 = lo; y0 < hi; y0 += R) {
      const int64_t rows = std::min(R, hi - y0);
      for (int q = 0; q < kBlurredCount; ++q) {
        for (int64_t r = 0; r < rows; ++r) {
          const float* ra = a + (y0 + r) * w;
          const float* rb = b + (y0 + r) * w;
          float* e = ext.data() + 2 * N * R + r;
          switch (q) {
            case kMu1: for (int64_t x = 0; x < w; ++x) e[x * R] = ra[x]; break;
            case kMu2: for (int64_t x = 0; x < w; ++x) e[x * R] = rb[x]; break;
            case kS11: for (int64_t x = 0; x < w; ++x) e[x * R] = mul(ra[x], ra[x]); break;
            case kS22: for (int64_t x = 0; x < w; ++x) e[x * R] = mul(rb[x], rb[x]); break;
            default: for (int64_t x = 0; x < w; ++x) e[x * R] = mul(ra[x], rb[x]); break;
          }
        }
        g.horizontalRows(ext.data(), res.get(), w);
        for (int64_t r = 0; r < rows; ++r) {
          float* dst = out[static_cast<size_t>(q)] + (y0 + r) * w;
          for (int64_t x = 0; x < w; ++x) dst[x] = res[static_cast<size_t>(x * R + r)];
        }
      }
    }
  });
  parallelFor(w, [&](int64_t x0, int64_t x1) {
    for (float* plane : out) g.verticalInPlace(plane, w, h, x0, x1);
  });
}

struct channelSums {
  double ssim = 0, ssim4 = 0, artifact = 0, artifact4 = 0, detail = 0, detail4 = 0;
};

channelSums rowSums(const float* img1, const float* img2, const float* mu1, const float* mu2, const float* s11,
                    const float* s22, const float* s12, int64_t w) {
  channelSums t;
  for (int64_t x = 0; x < w; ++x) {
    const float m1 = mu1[x];
    const float m2 = mu2[x];
    const float d = sub(m1, m2);
    const auto numM = static_cast<float>(1.0 - static_cast<double>(d) * static_cast<double>(d));
    const float numS = add(0.0009f, 2.0f * sub(s12[x], mul(m1, m2)));
    const float denS = add(add(sub(s22[x], mul(m2, m2)), sub(s11[x], mul(m1, m1))), 0.0009f);
    const float ratio = numM * numS / denS;
    double e = 1.0 - static_cast<double>(ratio);
    e = e < 0.0 ? 0.0 : e;
    t.ssim += e;
    t.ssim4 += (e * e) * (e * e);

    const double diff1 = std::fabs(sub(img1[x], m1));
    const double diff2 = std::fabs(sub(img2[x], m2));
    const double q = (diff2 + 1.0) / (diff1 + 1.0) - 1.0;
    const double artifact = q > 0.0 ? q : 0.0;
    const double detail = -q > 0.0 ? -q : 0.0;
    t.artifact += artifact;
    t.artifact4 += (artifact * artifact) * (artifact * artifact);
    t.detail += detail;
    t.detail4 += (detail * detail) * (detail * detail);
  }
  return t;
}

double fourthRoot(double v) { return std::sqrt(std::sqrt(v)); }

// SSIM and edge statistics of one channel at one scale. Rows are summed
// on their own and then in order, so the result does not depend on how the
// rows were split over threads.
void channelStats(const float* img1, const float* img2, const std::array<float*, kBlurredCount>& blurredPlanes,
                  int64_t w, int64_t h, int c, scaleResult& out) {
  std::vector<channelSums> rows(static_cast<size_t>(h));
  parallelFor(h, [&](int64_t lo, int64_t hi) {
    for (int64_t y = lo; y < hi; ++y) {
      const int64_t o = y * w;
      rows[static_cast<size_t>(y)] =
          rowSums(img1 + o, img2 + o, blurredPlanes[kMu1] + o, blurredPlanes[kMu2] + o, blurredPlanes[kS11] + o,
                  blurredPlanes[kS22] + o, blurredPlanes[kS12] + o, w);
    }
  });
  channelSums t;
  for (const channelSums& r : rows) {
    t.ssim += r.ssim;
    t.ssim4 += r.ssim4;
    t.artifact += r.artifact;
    t.artifact4 += r.artifact4;
    t.detail += r.detail;
    t.detail4 += r.detail4;
  }
  const double one = 1.0 / static_cast<double>(w * h);
  const auto ci = static_cast<size_t>(c);
  out.ssim[2 * ci] = t.ssim * one;
  out.ssim[2 * ci + 1] = fourthRoot(t.ssim4 * one);
  out.edge[4 * ci] = t.artifact * one;
  out.edge[4 * ci + 1] = fourthRoot(t.artifact4 * one);
  out.edge[4 * ci + 2] = t.detail * one;
  out.edge[4 * ci + 3] = fourthRoot(t.detail4 * one);
}

// The blurred statistics of one channel, sized for the first scale and
// reused by the smaller ones.
struct channelPlanes {
  std::array<floatBuffer, kBlurredCount> storage;

  explicit channelPlanes(size_t n) {
    for (floatBuffer& b : storage) b = newFloatBuffer(n);
  }
  std::array<float*, kBlurredCount> planes() const {
    std::array<float*, kBlurredCount> out{};
    for (size_t q = 0; q < storage.size(); ++q) out[q] = storage[q].get();
    return out;
  }
};

void processChannel(const plane3& xyb1, const plane3& xyb2, int c, const channelPlanes& work, scaleResult& out) {
  const std::array<float*, kBlurredCount> planes = work.planes();
  const float* a = xyb1.p[static_cast<size_t>(c)].get();
  const float* b = xyb2.p[static_cast<size_t>(c)].get();
  blurStatistics(a, b, xyb1.w, xyb1.h, planes);
  channelStats(a, b, planes, xyb1.w, xyb1.h, c, out);
}

base::Status checkImages(const Image& ref, const Image& dist) {
  if (ref.W != dist.W || ref.H != dist.H) {
    return base::Failf("size mismatch: {}x{} vs {}x{}", ref.W, ref.H, dist.W, dist.H);
  }
  if (ref.W < 8 || ref.H < 8) return base::Fail("images must be at least 8×8");
  int64_t n = 0;
  int64_t values = 0;
  const bool overflow = __builtin_mul_overflow(ref.W, ref.H, &n) || __builtin_mul_overflow(n, int64_t{3}, &values);
  if (overflow || ref.Pix.size() != static_cast<size_t>(values) || dist.Pix.size() != static_cast<size_t>(values)) {
    return base::Fail("pixel buffer length does not match dimensions");
  }
  for (const Image* img : {&ref, &dist}) {
    if (img->Alpha && img->Alpha->size() != static_cast<size_t>(n)) {
      return base::Fail("alpha length does not match dimensions");
    }
  }
  return {};
}

}  // namespace

const std::array<double, kWeightCount> weights = makeWeights();

base::Result<std::vector<scaleResult>> scaleStats(const Image& ref, const Image& dist, float bg) {
  if (base::Status ok = checkImages(ref, dist); !ok) return std::unexpected(ok.error());

  std::vector<scaleResult> scales;
  plane3 lin1;
  plane3 lin2;
  int64_t w = ref.W;
  int64_t h = ref.H;
  std::vector<channelPlanes> work;
  constexpr int kMaxScales = 6;
  for (int s = 0; s < kMaxScales; ++s) {
    // A further scale is made while this one is at least 8 × 8.
    const bool more = s + 1 < kMaxScales && w >= 8 && h >= 8;
    plane3 xyb1 = newPlane3(w, h);
    plane3 xyb2 = newPlane3(w, h);
    plane3 half1;
    plane3 half2;
    if (more) {
      half1 = newPlane3((w + 1) / 2, (h + 1) / 2);
      half2 = newPlane3((w + 1) / 2, (h + 1) / 2);
    }
    if (s == 0) {
      xybAndHalve(w, h, imageRows{ref, bg, w}, xyb1, more ? &half1 : nullptr);
      xybAndHalve(w, h, imageRows{dist, bg, w}, xyb2, more ? &half2 : nullptr);
    } else {
      xybAndHalve(w, h, planeRows{lin1}, xyb1, more ? &half1 : nullptr);
      xybAndHalve(w, h, planeRows{lin2}, xyb2, more ? &half2 : nullptr);
    }
    lin1 = std::move(half1);
    lin2 = std::move(half2);
    if (work.empty()) {
      for (int c = 0; c < 3; ++c) work.emplace_back(static_cast<size_t>(w * h));
    }

    scaleResult result;
    {
      auto channel = [&](int c) { processChannel(xyb1, xyb2, c, work[static_cast<size_t>(c)], result); };
      std::vector<std::jthread> channels;
      channels.reserve(3);
      for (int c = 0; c < 3; ++c) {
        try {
          channels.emplace_back(channel, c);
        } catch (const std::system_error&) {
          channel(c);
        }
      }
    }
    scales.push_back(result);
    if (!more) break;
    w = lin1.w;
    h = lin1.h;
  }
  return scales;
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

base::Result<double> score(const Image& ref, const Image& dist, float bg) {
  base::Result<std::vector<scaleResult>> scales = scaleStats(ref, dist, bg);
  if (!scales) return std::unexpected(scales.error());
  return scoreFromStats(*scales);
}

}  // namespace metric::detail
