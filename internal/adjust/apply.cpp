/*
 * Renders a validated parameter set onto an 8- or 16-bit image of one to four bands. Apply checks
 * the parameters, the image size and the buffer length. It then builds a plan and an output buffer
 * and hands both to render. render reads each pixel into linear RGB through the depth's table and
 * the plan's gains, and it builds the tone guide first when the plan asks for one. It then renders
 * rows in parallel: each row is cut into blocks that the plan adjusts together, putChannel encodes
 * each channel back to samples, and alpha is copied across unchanged.
 */
#include "adjust/apply.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>

#include "adjust/guide.h"
#include "adjust/luts.h"
#include "adjust/plan.h"
#include "base/parallel.h"

namespace adjust {
namespace detail {
namespace {

// Linear r, g, b of a pixel after the gains.
template <typename T>
struct pixelReader {
  const T* pix;
  const float* lin;
  int64_t w;
  int64_t bands;
  bool grey;
  float gr;
  float gg;
  float gb;

  // Samples index lin by their raw value, so the table must have an entry for every value of T. A
  // grey pixel uses its first sample for all three channels, so only the gains can tint it.
  rgb operator()(int64_t x, int64_t y) const {
    const T* s = pix + (y * w + x) * bands;
    if (grey) {
      const float v = lin[s[0]];
      return {v * gr, v * gg, v * gb};
    }
    return {gr * lin[s[0]], gg * lin[s[1]], gb * lin[s[2]]};
  }
};

// Output samples from one channel of a block (linear values in 0..1): the
// sRGB encoding, the channel's point curve, then value * maxv rounded half up.
template <typename T>
void putChannel(const LUTs& luts, const float* c, int n, const std::optional<pointLUT>& table,
                float maxv, T* out, int64_t stride) {
  constexpr int N = pixelBlock::kSize;
  constexpr auto steps = static_cast<float>(kEncSteps);
  int j[N];
  float u[N];
  float e0[N];
  float e1[N];
  float e[N];
  // c is at most 1, so j is at most 4096 and u is 0 there; entries 4096 and
  // 4097 both hold the top value, so no lane needs a bounds test.
  for (int i = 0; i < N; ++i) {
    // The encoding table is indexed on the square root of the linear value, and u is the fraction
    // between two neighbouring entries. For example, c = 0.25 with 4096 steps gives s = 2048, so j
    // = 2048 and u = 0.
    const float s = sqrt32(c[i]) * steps;
    j[i] = static_cast<int>(s);
    u[i] = s - static_cast<float>(j[i]);
  }
  // These loops run over all N lanes, not just the first n. Only the curve and the stores below
  // stop at n, so the results in lanes past n are dropped.
  for (int i = 0; i < N; ++i) {
    e0[i] = luts.enc[j[i]];
    e1[i] = luts.enc[j[i] + 1];
  }
  for (int i = 0; i < N; ++i) e[i] = e0[i] + u[i] * (e1[i] - e0[i]);
  if (table) {
    for (int i = 0; i < n; ++i) e[i] = table->at(e[i]);
  }
  // Adding 0.5 before truncating rounds half up, because the values here are not negative: e = 0.5
  // with maxv = 255 gives 128.0, which is stored as 128.
  for (int i = 0; i < n; ++i) out[i * stride] = static_cast<T>(e[i] * maxv + 0.5f);
}

template <typename T>
base::Status render(const std::stop_token& ctx, const Image& in, const plan& pl,
                    const LUTs& luts, std::vector<T>& out, int64_t outBands) {
  const T* src;
  const float* lin;
  if constexpr (std::is_same_v<T, uint16_t>) {
    src = in.Pix16.data();
    lin = luts.lin16;
  } else {
    src = in.Pix8.data();
    lin = luts.lin8;
  }
  const int64_t W = in.W;
  const int64_t bands = in.Bands;
  const bool alpha = bands == 2 || bands == 4;
  const pixelReader<T> px{src, lin, W, bands, bands <= 2, pl.gr, pl.gg, pl.gb};

  std::optional<guide> gd;
  // The guide is built from the gained linear pixels of the whole image before any row starts,
  // because every worker reads it. Cancellation is checked once the guide is done.
  if (pl.tone) {
    gd = buildGuide(W, in.H, px);
    if (auto st = base::CheckCanceled(ctx); !st) return st;
  }
  const guide* g = gd ? &*gd : nullptr;
  const auto maxv = static_cast<float>(std::is_same_v<T, uint16_t> ? 65535 : 255);

  // At least 16 rows per worker.
  base::ParallelFor(in.H, 16, [&](int64_t y0, int64_t y1) {
    constexpr int N = pixelBlock::kSize;
    pixelBlock k{};
    guideRow row;
    for (int64_t y = y0; y < y1; ++y) {
      if (g) g->row(y, &row);
      for (int64_t x0 = 0; x0 < W; x0 += N) {
        const int n = static_cast<int>(std::min<int64_t>(N, W - x0));
        for (int i = 0; i < n; ++i) {
          const rgb c = px(x0 + i, y);
          k.r[i] = c.r;
          k.g[i] = c.g;
          k.b[i] = c.b;
        }
        pl.pixels(k, n, g, row, x0);
        // Output offsets use outBands, which is larger than the input band count when a grey image
        // is colourised, so input and output offsets differ.
        T* o = out.data() + (y * W + x0) * outBands;
        // A grey result is its first channel, with the red table, which then
        // holds the master curve alone.
        putChannel(luts, k.r, n, pl.cr, maxv, o, outBands);
        if (pl.colour) {
          putChannel(luts, k.g, n, pl.cg, maxv, o + 1, outBands);
          putChannel(luts, k.b, n, pl.cb, maxv, o + 2, outBands);
        }
        if (alpha) {
          // Alpha is the last band in both input and output, so a grey-alpha pixel widened to four
          // bands keeps alpha in last place. It is copied sample for sample, past the plan and the
          // tables.
          const T* a = src + (y * W + x0) * bands + bands - 1;
          for (int i = 0; i < n; ++i) o[i * outBands + outBands - 1] = a[i * bands];
        }
      }
    }
  });
  return base::CheckCanceled(ctx);
}

}  // namespace
}  // namespace detail

base::Result<Image> Apply(std::stop_token ctx, const Image& in, const Params& p) {
  ZARN_RETURN_IF_ERROR(p.Validate());
  if (in.W <= 0 || in.H <= 0 || in.Bands < 1 || in.Bands > 4) {
    return base::Failf("adjust: unsupported image ({}x{}, {} bands)", in.W, in.H, in.Bands);
  }
  int64_t n = 0;
  const size_t have = in.sixteen() ? in.Pix16.size() : in.Pix8.size();
  // An overflow in width times height, or in that product times bands, is reported as a mismatch.
  // So is any product that differs from the buffer length. After this check, render indexes pixels
  // without bounds tests.
  if (__builtin_mul_overflow(in.W, in.H, &n) || __builtin_mul_overflow(n, in.Bands, &n) ||
      static_cast<uint64_t>(n) != have) {
    return base::Fail("adjust: pixel buffer does not match the image size");
  }
  const detail::LUTs& luts = detail::initLUTs();
  const bool greyIn = in.Bands <= 2;
  const detail::plan pl = detail::newPlan(p, greyIn);
  // Only grey input gains bands: when the plan colours it, 1 band becomes 3 and 2 bands become 4.
  const int64_t outBands = in.Bands + (greyIn && pl.colour ? 2 : 0);

  Image out;
  out.W = in.W;
  out.H = in.H;
  out.Bands = outBands;
  try {
    const auto size = static_cast<size_t>(in.W * in.H * outBands);
    base::Status st;
    if (in.sixteen()) {
      out.Pix16.assign(size, 0);
      st = detail::render(ctx, in, pl, luts, out.Pix16, outBands);
    } else {
      out.Pix8.assign(size, 0);
      st = detail::render(ctx, in, pl, luts, out.Pix8, outBands);
    }
    if (!st) return std::unexpected(st.error());
  } catch (const std::bad_alloc&) {
    return base::Fail("adjust: out of memory");
  }
  return out;
}

}  // namespace adjust
