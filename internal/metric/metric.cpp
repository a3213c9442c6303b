/*
 * Turns interleaved 8- or 16-bit RGB/RGBA bytes into float images and scores a distorted image
 * against a reference through the detail scoring code. A reference with alpha is scored over a
 * dark and a light background and the lower result is kept. Reference caches the per-background
 * preparation and a probe arena across Score calls. WorkingMemory sizes the larger of the two
 * scoring paths.
 */
#include "metric/metric.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "metric/arith.h"
#include "metric/buffer.h"
#include "metric/score.h"

namespace metric {

namespace {

// w·h·bands·bytes, or the largest value when that does not fit.
int64_t bufferBytes(int64_t w, int64_t h, int64_t bands, int64_t bytes) {
  // Each product is checked in turn. Saturating to the int64 maximum means no real buffer size can
  // match, so fromBytes rejects it. Example: 2×2 pixels, 3 bands, 2 bytes makes 24.
  int64_t n = 0;
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, bands, &n) ||
      __builtin_mul_overflow(n, bytes, &n)) {
    return std::numeric_limits<int64_t>::max();
  }
  return n;
}

template <typename Sample>
base::Result<Image> fromSamples(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands, float scale) {
  // The byte count is checked before this, so a 32-byte buffer for 4×4 with 2 bands gets past the
  // length check and fails here.
  if (bands != 3 && bands != 4) return base::Failf("bands must be 3 or 4, got {}", bands);
  const auto n = static_cast<size_t>(w * h);
  Image img{w, h, std::vector<float>(3 * n), std::nullopt};
  if (bands == 4) img.Alpha = std::vector<float>(n);
  // memcpy reads each Sample unaligned and in the machine's byte order before it is scaled.
  const auto sample = [&](size_t i) {
    Sample v;
    std::memcpy(&v, pix.data() + i * sizeof(Sample), sizeof(Sample));
    return detail::mul(static_cast<float>(v), scale);
  };
  const auto b = static_cast<size_t>(bands);
  for (size_t i = 0; i < n; ++i) {
    // Source sample b·i+c holds channel c of pixel i. With 4 bands, pixel 1's RGB is at bytes 4..6
    // and its alpha at 7, while Pix always packs three values per pixel.
    for (size_t c = 0; c < 3; ++c) img.Pix[3 * i + c] = sample(b * i + c);
    if (bands == 4) (*img.Alpha)[i] = sample(b * i + 3);
  }
  return img;
}

template <typename Sample>
base::Result<Image> fromBytes(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands, float scale) {
  const int64_t want = bufferBytes(w, h, bands, sizeof(Sample));
  if (static_cast<int64_t>(pix.size()) != want) {
    return base::Failf("pixel buffer is {} bytes, want {}", pix.size(), want);
  }
  return fromSamples<Sample>(pix, w, h, bands, scale);
}

}  // namespace

base::Result<Image> FromRGB8(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands) {
  // The scale maps the largest 8-bit sample to about 1.
  return fromBytes<uint8_t>(pix, w, h, bands, 0.003921569f);
}

base::Result<Image> FromRGB16(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands) {
  return fromBytes<uint16_t>(pix, w, h, bands, 1.5259022e-05f);
}

base::Result<double> SSIMULACRA2(const Image& ref, const Image& dist, const std::stop_token& stop) {
  // Alpha on dist alone does not pick two backgrounds; only ref's alpha does.
  if (!ref.Alpha) return detail::score(ref, dist, 0.5f, stop);
  // Transparent areas could hide differences against one background; the
  // lower of a dark and a light one counts.
  const base::Result<double> dark = detail::score(ref, dist, 0.1f, stop);
  // An error or stop in the dark pass returns before the light pass runs.
  if (!dark) return dark;
  const base::Result<double> light = detail::score(ref, dist, 0.9f, stop);
  if (!light) return light;
  return std::min(*dark, *light);
}

struct Reference::state {
  Image ref;  // until prepared
  detail::imageShape shape;
  // One side per background: mid grey, or dark and light with alpha.
  std::vector<detail::preparedReference> sides;
  std::optional<detail::floatArena> probe;
};

// The shape is taken before ref is moved, and it outlives the pixels that are released after
// preparation.
Reference::Reference(Image ref) : state_(std::make_unique<state>()) {
  state_->shape = detail::shapeOf(ref);
  state_->ref = std::move(ref);
}

Reference::Reference(Reference&&) noexcept = default;
Reference& Reference::operator=(Reference&&) noexcept = default;
Reference::~Reference() = default;

base::Result<double> Reference::Score(const Image& dist, const std::stop_token& stop) {
  state& st = *state_;
  // Checked against the stored shape before any preparation, so a bad dist fails the same way on
  // every call and leaves nothing built.
  if (base::Status ok = detail::checkImages(st.shape, dist); !ok) return std::unexpected(ok.error());
  // An empty sides vector means not yet prepared. Building into a local vector keeps st.sides
  // empty if a stop cuts in, so the next call starts over.
  if (st.sides.empty()) {
    // Made aside and kept only once complete.
    const std::vector<float> backgrounds =
        st.ref.Alpha ? std::vector<float>{0.1f, 0.9f} : std::vector<float>{0.5f};
    std::vector<detail::preparedReference> sides;
    for (float bg : backgrounds) {
      sides.emplace_back(st.ref, bg, stop);
      if (!sides.back().complete()) return std::unexpected(base::Canceled());
    }
    // The probe is sized once from the shape and reused by every later score.
    st.probe.emplace(detail::preparedReference::probeFloats(st.shape.w, st.shape.h));
    st.sides = std::move(sides);
    // The reference pixels are dropped only after every side has been prepared.
    st.ref = Image{};
  }
  // As SSIMULACRA2: the lower of the two backgrounds' scores.
  double best = 0;
  for (size_t i = 0; i < st.sides.size(); ++i) {
    ZARN_TRY(const std::vector<detail::scaleResult> stats, st.sides[i].scaleStats(dist, *st.probe, stop));
    const double s = detail::scoreFromStats(stats);
    // The first side sets best, and any second one can only lower it.
    best = i == 0 ? s : std::min(best, s);
  }
  return best;
}

int64_t WorkingMemory(int64_t w, int64_t h, bool alpha) {
  // A non-positive size needs no memory.
  if (w <= 0 || h <= 0) return 0;
  // Beyond any image libvips makes; the plane counts would overflow.
  int64_t n = 0;
  // Capping at 2^50 pixels keeps the float counts below from overflowing.
  if (__builtin_mul_overflow(w, h, &n) || n > (int64_t{1} << 50)) return std::numeric_limits<int64_t>::max();
  const size_t sides = alpha ? 2 : 1;
  // The peak is whichever path is larger: a lone score, or the prepared sides plus one probe.
  const double floats = static_cast<double>(std::max(
      detail::scoreFloats(w, h),
      sides * detail::preparedReference::preparedFloats(w, h) + detail::preparedReference::probeFloats(w, h)));
  const double bytes = floats * static_cast<double>(sizeof(float));
  // The negated test also catches NaN. 9e18 lies below the int64 maximum, so the cast is defined.
  if (!(bytes < 9.0e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace metric
