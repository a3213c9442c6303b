// Recursive (IIR) Gaussian blur: three second-order cosine terms run forward
// over rows and down columns, at a constant cost per sample.
#ifndef ZARN_METRIC_GAUSS_H_
#define ZARN_METRIC_GAUSS_H_

#include <array>
#include <cstdint>
#include <span>

namespace metric::detail {

using mat3 = std::array<std::array<double, 3>, 3>;

// Inverse of a 3 × 3 matrix: the adjugate divided by the determinant.
mat3 inv3x3(const mat3& m);

struct recursiveGaussian {
  int radius = 0;                 // N: an impulse spreads over N-1 samples each side
  std::array<float, 3> n2{};      // input gain of the terms k = 1, 3, 5
  std::array<float, 3> d1{};      // feedback of the terms
  // Four consecutive outputs of one term at once: [term][lane].
  std::array<std::array<float, 4>, 3> mulIn{};
  std::array<std::array<float, 4>, 3> mulPrev{};
  std::array<std::array<float, 4>, 3> mulPrev2{};

  // Blurs the w × h plane in into out, with tmp (w·h floats) in between.
  void blurPlane(const float* in, float* tmp, float* out, int64_t w, int64_t h) const;
  // One row; in and out have the same length.
  void horizontal(std::span<const float> in, std::span<float> out) const;
  // Columns x0 … x1-1 of a w × h plane.
  void vertical(const float* in, float* out, int64_t w, int64_t h, int64_t x0, int64_t x1) const;
  // Consecutive steps of the vertical pass over columns x0 … x1-1: step i
  // adds the input rows tops[i] and bottoms[i] (null outside the plane)
  // and writes outs[i] (null before row 0). state holds the columns'
  // filter state from one call to the next: six rows of doubles stride
  // apart, all 0 before the first step.
  void verticalRows(const float* const* tops, const float* const* bottoms, float* const* outs, int64_t rows,
                    double* state, int64_t stride, int64_t x0, int64_t x1) const;

  // Rows filtered together by the horizontal pass (one per vector lane).
  static constexpr int kRows = 8;
  // Filters kRows rows at once. ext holds the rows interleaved
  // (ext[k·kRows + r] is sample k - 2N of row r) with 2N zeros in front and
  // at least N behind; out receives w interleaved outputs per row.
  void horizontalRows(const float* ext, float* out, int64_t w) const;
};

recursiveGaussian newRecursiveGaussian(double sigma);

// The metric's blur, sigma 1.5, built once.
const recursiveGaussian& gauss();

}  // namespace metric::detail

#endif  // ZARN_METRIC_GAUSS_H_
