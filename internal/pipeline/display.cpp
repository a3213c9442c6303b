#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "base/parallel.h"
#include "pipeline/detail.h"
#include "pipeline/pipeline.h"
#include "pngenc/pngenc.h"

namespace pipeline {

namespace detail {
namespace {

// The metric's own value of every possible sample, read from its converters
// once, so that a lookup gives the very float they give.
std::vector<float> sampleTable(bool sixteen) {
  const size_t n = sixteen ? 65536 : 256;
  std::vector<uint8_t> bytes(n * 3 * (sixteen ? 2 : 1));
  for (size_t v = 0; v < n; ++v) {
    for (size_t c = 0; c < 3; ++c) {
      if (sixteen) {
        const auto sample = static_cast<uint16_t>(v);
        std::memcpy(&bytes[(v * 3 + c) * 2], &sample, 2);
      } else {
        bytes[v * 3 + c] = static_cast<uint8_t>(v);
      }
    }
  }
  const auto w = static_cast<int64_t>(n);
  auto img = sixteen ? metric::FromRGB16(bytes, w, 1, 3) : metric::FromRGB8(bytes, w, 1, 3);
  std::vector<float> table;
  if (!img) return table;  // empty: convert through the metric instead
  table.resize(n);
  for (size_t v = 0; v < n; ++v) table[v] = img->Pix[v * 3];
  return table;
}

const std::vector<float>& samples(bool sixteen) {
  if (sixteen) {
    static const std::vector<float> wide = sampleTable(true);
    return wide;
  }
  static const std::vector<float> eight = sampleTable(false);
  return eight;
}

// Pixels per worker at least when the lookup is split.
constexpr int64_t kLookUpGrain = 32768;

template <typename Sample>
void lookUp(std::span<const uint8_t> pix, size_t n, size_t bands, const std::vector<float>& table,
            metric::Image& out) {
  const auto sample = [&](size_t i) {
    Sample v;
    std::memcpy(&v, pix.data() + i * sizeof(Sample), sizeof(Sample));
    return table[v];
  };
  float* rgb = out.Pix.data();
  float* alpha = bands == 4 ? out.Alpha->data() : nullptr;
  // A score waits for this: a large image's pixels are split over the
  // workers.
  base::ParallelFor(static_cast<int64_t>(n), kLookUpGrain, [&](int64_t lo, int64_t hi) {
    const auto i0 = static_cast<size_t>(lo), i1 = static_cast<size_t>(hi);
    if (alpha == nullptr) {
      for (size_t i = 3 * i0; i < 3 * i1; ++i) rgb[i] = sample(i);
      return;
    }
    for (size_t i = i0; i < i1; ++i) {
      for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = sample(bands * i + c);
      alpha[i] = sample(bands * i + 3);
    }
  });
}

// Grows v to size values, a run at a time: the first touch of fresh memory
// is what costs for a large image, and a stop is looked at between runs.
template <typename T>
base::Status growTo(std::vector<T>& v, size_t size, const std::stop_token& stop) {
  constexpr size_t kRun = (size_t{4} << 20) / sizeof(T);
  if (v.size() > size) v.resize(size);
  v.reserve(size);
  while (v.size() < size) {
    ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
    v.resize(std::min(size, v.size() + kRun));
  }
  return {};
}

}  // namespace

base::Result<std::span<const uint8_t>> samplesOf(const vips::Image& img, std::vector<uint8_t>& rendered) {
  // A decoded image is read where it lies; anything else is rendered out.
  std::span<const uint8_t> pix = img.MemoryPixels();
  if (!pix.empty()) return pix;
  ZARN_TRY(auto copy, img.Pixels());
  rendered = std::move(copy);
  return std::span<const uint8_t>(rendered);
}

base::Status toMetricInto(const vips::Image& img, metric::Image& out, const std::stop_token& stop) {
  vips::Image expanded;  // grey made colour; released on return
  const vips::Image* src = &img;
  if (img.Bands() <= 2) {
    ZARN_TRY(auto colour, img.Colourspace(img.BandFormat() != vips::FormatUChar
                                              ? vips::InterpRGB16
                                              : vips::InterpSRGB));
    expanded = std::move(colour);
    src = &expanded;
  }
  const int64_t bands = src->Bands();
  if (bands != 3 && bands != 4) return base::Failf("cannot score an image with {} channels", bands);
  std::vector<uint8_t> rendered;
  ZARN_TRY(std::span<const uint8_t> pix, samplesOf(*src, rendered));
  const int64_t format = src->BandFormat();
  if (format != vips::FormatUChar && format != vips::FormatUShort) {
    return base::Failf("cannot score sample format {}", format);
  }
  const bool sixteen = format == vips::FormatUShort;
  const int64_t w = src->Width(), h = src->Height();
  const auto n = static_cast<size_t>(w * h);
  const std::vector<float>& table = samples(sixteen);
  if (table.empty() || pix.size() != n * static_cast<size_t>(bands) * (sixteen ? 2 : 1)) {
    const int b = static_cast<int>(bands);
    ZARN_TRY(out, sixteen ? metric::FromRGB16(pix, w, h, b) : metric::FromRGB8(pix, w, h, b));
    return {};
  }
  // Buffers of the right size are overwritten in place.
  out.W = 0;
  out.H = 0;
  ZARN_RETURN_IF_ERROR(growTo(out.Pix, 3 * n, stop));
  if (bands == 4) {
    if (!out.Alpha) out.Alpha.emplace();
    ZARN_RETURN_IF_ERROR(growTo(*out.Alpha, n, stop));
  } else {
    out.Alpha.reset();
  }
  out.W = w;
  out.H = h;
  if (sixteen) {
    lookUp<uint16_t>(pix, n, static_cast<size_t>(bands), table, out);
  } else {
    lookUp<uint8_t>(pix, n, static_cast<size_t>(bands), table, out);
  }
  return {};
}

base::Result<metric::Image> toMetric(const vips::Image& img, const std::stop_token& stop) {
  metric::Image out;
  ZARN_RETURN_IF_ERROR(toMetricInto(img, out, stop));
  return out;
}

}  // namespace detail

namespace {

// Whether libvips' PNG saver would write img's samples as they are: 8-bit
// sRGB or grey, 16-bit RGB or grey, 1 to 4 bands.
bool plainPNGLayout(const vips::Image& img) {
  const int64_t bands = img.Bands(), format = img.BandFormat(), interp = img.Interpretation();
  if (bands < 1 || bands > 4) return false;
  const bool grey = bands <= 2;
  if (format == vips::FormatUChar) return interp == (grey ? vips::InterpBW : vips::InterpSRGB);
  if (format == vips::FormatUShort) return interp == (grey ? vips::InterpGrey16 : vips::InterpRGB16);
  return false;
}

}  // namespace

base::Result<std::vector<uint8_t>> DisplayPNG(const vips::Image& img, const std::stop_token& stop) {
  // The same pixels as libvips' saver at compression 1 gives, several times
  // faster; any other layout goes through libvips' conversions.
  if (!plainPNGLayout(img)) return img.SavePNG(1, false, 100, 256, 0, vips::KeepICC);
  std::vector<uint8_t> rendered;
  ZARN_TRY(std::span<const uint8_t> pix, detail::samplesOf(img, rendered));
  return pngenc::EncodeFast({.Pix = pix,
                             .Width = img.Width(),
                             .Height = img.Height(),
                             .Bands = static_cast<int>(img.Bands()),
                             .Depth = img.BandFormat() == vips::FormatUShort ? 16 : 8,
                             .ICC = img.ICC()},
                            stop);
}

base::Result<std::vector<uint8_t>> DisplayJPEG(const vips::Image& img, int64_t quality) {
  return img.SaveJPEG(quality, vips::SubsampleOff, false, false, vips::KeepICC);
}

base::Result<double> Score(const vips::Image& ref, const vips::Image& dist, const std::stop_token& stop) {
  ZARN_TRY(auto r, detail::toMetric(ref, stop));
  ZARN_TRY(auto d, detail::toMetric(dist, stop));
  return metric::SSIMULACRA2(r, d, stop);
}

ScoreReference::ScoreReference(std::unique_ptr<detail::Scorer> s) : s_(std::move(s)) {}
ScoreReference::ScoreReference(ScoreReference&&) noexcept = default;
ScoreReference& ScoreReference::operator=(ScoreReference&&) noexcept = default;
ScoreReference::~ScoreReference() = default;

base::Result<ScoreReference> ScoreReference::Make(const vips::Image& ref) {
  ZARN_TRY(auto r, detail::toMetric(ref));
  return ScoreReference(std::make_unique<detail::Scorer>(std::move(r)));
}

base::Result<double> ScoreReference::Score(const vips::Image& dist, const std::stop_token& stop) {
  ZARN_RETURN_IF_ERROR(detail::toMetricInto(dist, s_->Probe, stop));
  return s_->Ref.Score(s_->Probe, stop);
}

int64_t ScoreReference::HeldBytes(int64_t w, int64_t h, bool alpha) {
  const int64_t working = metric::WorkingMemory(w, h, alpha);
  // The probe's metric form: three colour floats a pixel, and its alpha.
  const double probe = static_cast<double>(w) * static_cast<double>(h) * (alpha ? 4 : 3) * sizeof(float);
  const double total = static_cast<double>(working) + probe;
  return total < 9.0e18 ? static_cast<int64_t>(total) : std::numeric_limits<int64_t>::max();
}

base::Result<std::vector<uint8_t>> DiffPNG(const vips::Image& ref, const vips::Image& dist,
                                           double gain, const std::stop_token& stop) {
  ZARN_TRY(auto r, detail::toMetric(ref, stop));
  ZARN_TRY(auto d, detail::toMetric(dist, stop));
  if (r.W != d.W || r.H != d.H) return base::Fail("size mismatch");
  const size_t n = static_cast<size_t>(r.W) * static_cast<size_t>(r.H);
  std::vector<uint8_t> out;
  ZARN_RETURN_IF_ERROR(detail::growTo(out, n * 4, stop));
  const float* a = r.Pix.data();
  const float* b = d.Pix.data();
  // The stop is looked at every 2^20 pixels.
  constexpr size_t kStopMask = (size_t{1} << 20) - 1;
  for (size_t i = 0; i < n; ++i) {
    if ((i & kStopMask) == 0) ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
    for (size_t c = 0; c < 3; ++c) {
      const float diff = std::fabs(a[i * 3 + c] - b[i * 3 + c]);
      const double v = std::round(static_cast<double>(diff) * gain * 255.0);
      // Written so that a NaN (0 times an infinite gain) gives 0, not 255.
      out[i * 4 + c] = v > 0 ? static_cast<uint8_t>(std::min(255.0, v)) : 0;
    }
    out[i * 4 + 3] = 255;
  }
  return pngenc::EncodeFast({.Pix = out, .Width = r.W, .Height = r.H, .Bands = 4}, stop);
}

}  // namespace pipeline
