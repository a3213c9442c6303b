/*
 * Builds the coefficients of the recursive Gaussian from sigma and runs its two passes: the row
 * pass filters eight interleaved rows at once, and the column pass steps down the rows with
 * per-column state. Both passes come from one included source compiled for several x86 levels, and
 * the best level the processor supports is picked once, on first use. blurPlane ties the passes
 * together: workers blur blocks of eight rows of in into tmp, and then workers split by column
 * range blur tmp into out.
 */
#include "metric/gauss.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "metric/arith.h"
#include "metric/parallel.h"
#include "metric/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace metric::detail {

mat3 inv3x3(const mat3& m) {
  mat3 adj{};
  adj[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  adj[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
  adj[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  adj[1][0] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  adj[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
  adj[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
  adj[2][0] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  adj[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
  adj[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  // The determinant is expanded along m's first row using the adjugate's first column; a singular
  // m makes this divisor zero.
  const double det = m[0][0] * adj[0][0] + m[0][1] * adj[1][0] + m[0][2] * adj[2][0];
  for (auto& row : adj)
    for (double& v : row) v /= det;
  return adj;
}

recursiveGaussian newRecursiveGaussian(double sigma) {
  recursiveGaussian g;
  // For the metric's sigma 1.5 this gives round(5.174) = 5.
  const double n = std::round(3.2795 * sigma + 0.2546);
  g.radius = static_cast<int>(n);

  // The three terms use the odd multiples 1, 3 and 5 of pi/(2N) as their frequencies.
  const double w1 = std::numbers::pi / (2 * n);
  const double w[3] = {w1, 3 * w1, 5 * w1};
  const double p1 = 1 / std::tan(w[0] / 2);
  const double p3 = -1 / std::tan(w[1] / 2);
  const double p5 = 1 / std::tan(w[2] / 2);
  const double r1 = p1 * p1 / std::sin(w[0]);
  const double r3 = -p3 * p3 / std::sin(w[1]);
  const double r5 = p5 * p5 / std::sin(w[2]);
  double rho[3];
  // rho[k] is the Gaussian's frequency response exp(-σ²ω²/2) at w[k], scaled by 1/N.
  for (int k = 0; k < 3; ++k) rho[k] = std::exp(-0.5 * sigma * sigma * w[k] * w[k]) / n;
  const double d13 = p1 * r3 - r1 * p3;
  const double d35 = p3 * r5 - r3 * p5;
  const double d51 = p5 * r1 - r5 * p1;
  const double zeta15 = d35 / d13;
  const double zeta35 = d51 / d13;

  const mat3 a = {{{p1, p3, p5}, {r1, r3, r5}, {zeta15, zeta35, 1}}};
  const mat3 inv = inv3x3(a);
  const double gamma[3] = {1, n * n - sigma * sigma, zeta15 * rho[0] + zeta35 * rho[1] + rho[2]};
  double beta[3];
  // beta solves a·beta = gamma through the explicit inverse and weighs the three cosine terms.
  for (int i = 0; i < 3; ++i) beta[i] = inv[i][0] * gamma[0] + inv[i][1] * gamma[1] + inv[i][2] * gamma[2];

  for (int k = 0; k < 3; ++k) {
    // With d1 = -2cos(w), lane 0 of the tables below is the plain step out = n2·s - d1·prev -
    // prev2.
    const double n2 = -beta[k] * std::cos(w[k] * (n + 1));
    const double d1 = -2 * std::cos(w[k]);
    const double d2 = d1 * d1;
    g.n2[k] = static_cast<float>(n2);
    g.d1[k] = static_cast<float>(d1);
    // Lanes 1 to 3 unroll the recurrence so that four consecutive outputs come from the block's
    // inputs and the two outputs before it; for example, lane 1 expands o1 = n2·s1 - d1·o0 - prev,
    // giving prev the coefficient d1² - 1 and prev2 the coefficient d1.
    const double in[4] = {n2, -d1 * n2, d2 * n2 - n2, -d2 * d1 * n2 + 2 * d1 * n2};
    const double prev[4] = {-d1, d2 - 1, -d2 * d1 + 2 * d1, d2 * d2 - 3 * d2 + 1};
    const double prev2[4] = {-1, d1, -d2 + 1, d2 * d1 - 2 * d1};
    for (int l = 0; l < 4; ++l) {
      g.mulIn[k][l] = static_cast<float>(in[l]);
      g.mulPrev[k][l] = static_cast<float>(prev[l]);
      g.mulPrev2[k][l] = static_cast<float>(prev2[l]);
    }
  }
  return g;
}

const recursiveGaussian& gauss() {
  // Built on the first call and shared by every later one.
  static const recursiveGaussian g = newRecursiveGaussian(1.5);
  return g;
}

namespace {

// The row pass's vector helpers are inlined and never cross a call, so the
// note on how vectors are passed without AVX does not apply (GCC reports it
// at the end of the file, hence for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

static_assert(recursiveGaussian::kRows == 8, "the row pass puts one row in each of eight lanes");

#if defined(__x86_64__) && defined(__linux__) && !defined(METRIC_NO_CLONES)
// Several instruction-set versions of the passes are compiled only on x86-64 Linux, and not when
// METRIC_NO_CLONES is defined; otherwise only the base version exists.
#define METRIC_PASS_VARIANTS 1
#endif

#ifdef METRIC_PASS_VARIANTS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4,prefer-vector-width=512")
namespace passesV4 {
#define METRIC_PASS_ISA 4
#include "metric/gauss_simd.inc"
#undef METRIC_PASS_ISA
}  // namespace passesV4
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace passesV3 {
#define METRIC_PASS_ISA 3
#include "metric/gauss_simd.inc"
#undef METRIC_PASS_ISA
}  // namespace passesV3
#pragma GCC pop_options
#endif

namespace passesBase {
#define METRIC_PASS_ISA 0
#include "metric/gauss_simd.inc"
#undef METRIC_PASS_ISA
}  // namespace passesBase

struct passFns {
  void (*rows)(const recursiveGaussian&, const float*, float*, int64_t);
  void (*columns)(const recursiveGaussian&, const float* const*, const float* const*, float* const*, int64_t, double*,
                  int64_t, int64_t, int64_t);
};

// The best versions of the passes this processor runs, chosen once.
passFns pickPasses() {
#ifdef METRIC_PASS_VARIANTS
  // __builtin_cpu_init fills in the data that __builtin_cpu_supports reads, and this may run
  // before static constructors have done so.
  __builtin_cpu_init();
  // Levels are tried from the highest down, so a v4 processor gets the 512-bit version.
  if (__builtin_cpu_supports("x86-64-v4")) return {passesV4::run, passesV4::columns};
  if (__builtin_cpu_supports("x86-64-v3")) return {passesV3::run, passesV3::columns};
#endif
  return {passesBase::run, passesBase::columns};
}

const passFns& passes() {
  // The choice is made on the first call and kept, so every pass afterwards uses the same pair of
  // pointers.
  static const passFns fns = pickPasses();
  return fns;
}

void horizontalRowBlock(const recursiveGaussian& g, const float* ext, float* out, int64_t w) {
  passes().rows(g, ext, out, w);
}

// The vertical recurrence over columns x0 … x1-1.
void verticalKernel(const recursiveGaussian& g, const float* in, float* out, int64_t w, int64_t h, int64_t x0,
                    int64_t x1) {
  const int64_t N = g.radius;
  const auto steps = static_cast<size_t>(h + N - 1);
  std::vector<const float*> tops(steps), bottoms(steps);
  std::vector<float*> outs(steps);
  // Step i handles output row y = i + 1 - N: it adds input rows y-N-1 and y+N-1, which are null
  // outside the plane, and writes row y only once y >= 0, so the first N-1 steps only build up
  // state. For N = 5 and h = 3 there are 7 steps, with y running from -4 to 2.
  for (int64_t y = 1 - N; y < h; ++y) {
    const auto i = static_cast<size_t>(y + N - 1);
    tops[i] = y - N - 1 >= 0 ? in + (y - N - 1) * w : nullptr;
    bottoms[i] = y + N - 1 < h ? in + (y + N - 1) * w : nullptr;
    outs[i] = y >= 0 ? out + y * w : nullptr;
  }
  // Filter state: 32-bit values held in 64 bits, as in the row pass.
  std::vector<double> state(static_cast<size_t>(6 * w), 0.0);
  g.verticalRows(tops.data(), bottoms.data(), outs.data(), static_cast<int64_t>(steps), state.data(), w, x0, x1);
}

}  // namespace

void recursiveGaussian::verticalRows(const float* const* tops, const float* const* bottoms, float* const* outs,
                                      int64_t rows, double* state, int64_t stride, int64_t x0, int64_t x1) const {
  passes().columns(*this, tops, bottoms, outs, rows, state, stride, x0, x1);
}

void recursiveGaussian::horizontalRows(const float* ext, float* out, int64_t w) const {
  horizontalRowBlock(*this, ext, out, w);
}

void recursiveGaussian::horizontal(std::span<const float> in, std::span<float> out) const {
  // The row goes into lane 0 of the row pass; the other lanes stay 0.
  const auto w = static_cast<int64_t>(in.size());
  // The 3N slots of padding per lane are the 2N leading zeros and the N trailing ones that
  // horizontalRows needs; sample x sits at slot x + 2N.
  std::vector<float> ext(static_cast<size_t>((w + 3 * radius) * kRows), 0.0f);
  std::vector<float> res(static_cast<size_t>(w * kRows));
  for (int64_t x = 0; x < w; ++x) ext[static_cast<size_t>((x + 2 * radius) * kRows)] = in[static_cast<size_t>(x)];
  horizontalRows(ext.data(), res.data(), w);
  // Only lane 0 is read back, since the other seven lanes filter zeros.
  for (int64_t x = 0; x < w; ++x) out[static_cast<size_t>(x)] = res[static_cast<size_t>(x * kRows)];
}

void recursiveGaussian::vertical(const float* in, float* out, int64_t w, int64_t h, int64_t x0, int64_t x1) const {
  verticalKernel(*this, in, out, w, h, x0, x1);
}

void recursiveGaussian::blurPlane(const float* in, float* tmp, float* out, int64_t w, int64_t h) const {
  const int64_t N = radius;
  parallelFor(h, [&](int64_t lo, int64_t hi) {
    // Each worker allocates its own interleaved buffers once and reuses them for all of its
    // blocks.
    std::vector<float> ext(static_cast<size_t>((w + 3 * N) * kRows), 0.0f);
    std::vector<float> res(static_cast<size_t>(w * kRows));
    for (int64_t y0 = lo; y0 < hi; y0 += kRows) {
      // The last block may hold fewer than eight rows; the lanes left over keep the previous
      // block's data, and their outputs are never copied out.
      const int64_t rows = std::min<int64_t>(kRows, hi - y0);
      for (int64_t r = 0; r < rows; ++r) {
        const float* src = in + (y0 + r) * w;
        // Only slots 2N … 2N+w-1 of each lane are written, so the leading and trailing zeros
        // survive from block to block.
        for (int64_t x = 0; x < w; ++x) ext[static_cast<size_t>((x + 2 * N) * kRows + r)] = src[x];
      }
      horizontalRows(ext.data(), res.data(), w);
      for (int64_t r = 0; r < rows; ++r) {
        float* dst = tmp + (y0 + r) * w;
        for (int64_t x = 0; x < w; ++x) dst[x] = res[static_cast<size_t>(x * kRows + r)];
      }
    }
  });
  // The column pass reads every row of tmp, so it runs after the row pass; its workers take
  // disjoint column ranges of out.
  parallelFor(w, [&](int64_t x0, int64_t x1) { vertical(tmp, out, w, h, x0, x1); });
}

}  // namespace metric::detail
