/*
 * Turns an encoded PNG, JPEG or WebP buffer into an upright, sRGB-normalised image, cropped and
 * resized for encoding, and estimates the memory that compressing it takes. CheckInput maps the
 * sniffed loader to a format. PlanResize turns the upright size and the resize settings into a
 * Plan, and decodeReduction picks a JPEG shrink or WebP scale from that plan. PrepareCropped
 * checks sizes from the header alone, then decodes, rotates, converts colour, crops and resizes,
 * passing each result through step, which closes the previous image and checks cancellation.
 * EstimateMemory reuses the header, plan and reduction to count bytes without decoding pixels.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "metric/metric.h"
#include "pipeline/detail.h"
#include "pipeline/pipeline.h"

namespace pipeline {
namespace {

// libvips refuses images with a side above ten million pixels.
constexpr int64_t kMaxSide = 10'000'000;

// std::less<> lets formatOf search with a string_view without building a string; the plain and
// Uhdr JPEG loaders both give jpeg.
const std::map<std::string, std::string, std::less<>>& loaders() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"VipsForeignLoadJpegBuffer", settings::kJpeg},
      {"VipsForeignLoadUhdrBuffer", settings::kJpeg},
      {"VipsForeignLoadPngBuffer", settings::kPng},
      {"VipsForeignLoadWebpBuffer", settings::kWebp},
  };
  return table;
}

}  // namespace

namespace detail {

base::Result<std::string> formatOf(std::string_view loader) {
  auto it = loaders().find(loader);
  if (it == loaders().end()) {
    return std::unexpected(base::Error(
        fmt::format("unsupported input format ({}); supported: PNG, JPEG, WebP", loader),
        base::ErrorKind::kUnsupported));
  }
  return it->second;
}

}  // namespace detail

namespace {

// Whether compressing to this output format scores the output.
bool scoresOutput(std::string_view format, const settings::Settings& s, const Options& o) {
  // The Score option always scores; otherwise only a target search does, and only in lossy mode
  // for a format settings::TargetFormat accepts, so a target in lossless mode scores nothing.
  return o.Score || (s.Target.Enabled && s.Mode == settings::kLossy && settings::TargetFormat(format));
}

// EXIF orientations 5 to 8 include a quarter turn, so the stored width and height trade places
// once the image is upright.
bool swapsSides(int64_t orientation) { return orientation >= 5 && orientation <= 8; }

// std::round takes halves away from zero, so 37.5 gives 38; a NaN also fails this comparison and
// saturates.
int64_t roundHalfAway(double v) {
  // Saturate rather than overflow: such sizes are refused before use.
  if (!(v < 9.0e18)) return std::numeric_limits<int64_t>::max() / 4;
  return static_cast<int64_t>(std::round(v));
}

// Replaces the current image with the outcome of an operation; on success
// checks the cancellation, which releases the new image.
base::Status step(vips::Image& current, base::Result<vips::Image> next,
                  const std::stop_token& stop) {
  // The caller built next from current before this call, so current is closed only after the
  // operation was made; when next holds an error, current stays closed and that error is returned.
  current.Close();
  ZARN_TRY(current, std::move(next));
  if (stop.stop_requested()) {
    current.Close();
    return std::unexpected(base::Canceled());
  }
  return {};
}

}  // namespace

namespace detail {

namespace {

// What an encoder needs beyond the image copies that EstimateMemory's
// formula counts: a part once per call (thread stacks and encoder state, at
// least 16 MiB) and bytes per output pixel at each effort, from the format's
// lowest effort up; a higher effort never counts less. Measured with
// bench/memory_bench as the growth of the peak resident set of whole
// compressions of a photograph-like 8-bit RGB image at 3 and 12 megapixels
// (lossless JPEG XL also at 36), a fifth added, less the 27 bytes a pixel
// that the formula counts for such an image at its own size. Alpha and
// 16-bit samples add no more than the formula adds for them.
struct encoderNeed {
  std::string_view format;
  bool lossless = false;
  int64_t fixedMiB = 0;
  // Indexed by effort minus the format's lowest effort; a row written as {} counts only its fixed
  // part at every effort.
  std::array<int64_t, 10> perPixel{};
};

constexpr encoderNeed kEncoderNeeds[] = {
    {settings::kJpeg, false, 19, {}},
    {settings::kPng, false, 21, {}},
    {settings::kPng, true, 16, {}},
    {settings::kWebp, false, 20, {}},
    {settings::kWebp, true, 16, {23, 27, 28, 28, 28, 38, 54}},
    {settings::kAvif, false, 59, {0, 0, 0, 0, 0, 0, 2, 2, 2, 7}},
    {settings::kAvif, true, 80, {8, 8, 8, 8, 24, 24, 24, 24, 24, 24}},
    {settings::kJxl, false, 23, {27, 28, 28, 28, 29, 29, 29, 310, 331}},
    {settings::kJxl, true, 100, {53, 53, 53, 53, 53, 53, 74, 74, 168}},
};

}  // namespace

// Takes the first row whose format and lossless flag match. A format with no effort field uses
// entry 0, an effort outside the array is clamped to its ends, and a format with no row needs 0. A
// row of 16 MiB with 54 bytes at the chosen entry gives 16 × 1048576 + 54 × 6e6 bytes for 6e6
// pixels.
double encoderMemory(const settings::Settings& s, std::string_view format, double pixels) {
  const bool lossless = s.Mode == settings::kLossless;
  for (const encoderNeed& n : kEncoderNeeds) {
    if (n.format != format || n.lossless != lossless) continue;
    const int64_t* effort = s.EffortField(format);
    const int64_t at = effort != nullptr ? *effort - settings::EffortRange(format).Lo : 0;
    const auto i = static_cast<size_t>(std::clamp<int64_t>(at, 0, std::ssize(n.perPixel) - 1));
    return static_cast<double>(n.fixedMiB) * 1048576 + static_cast<double>(n.perPixel[i]) * pixels;
  }
  return 0;
}

// Plan sides are at least 1: a 10000 × 1 image fitted to 100 × 100 gets a height of 0.01, which
// rounds to 0 and is raised to 1.
int64_t roundPlan(double v) { return std::max<int64_t>(1, roundHalfAway(v)); }

// The factor is half the smaller source-to-plan ratio, so the decode stays at least twice the
// planned size on the side that shrinks least. For 4000 × 3000 planned to 800 × 600 it is 2.5:
// JPEG takes shrink 2, the largest of 8, 4 and 2 not above it, and WebP takes scale 0.4. Other
// loaders, and factors below 2, get the default Reduction.
Reduction decodeReduction(std::string_view loader, int64_t w, int64_t h, const Plan& plan) {
  if (!plan.Resize || w <= plan.ScaledW || h <= plan.ScaledH) return {};
  double factor = 0.5 * std::min(static_cast<double>(w) / static_cast<double>(plan.ScaledW),
                                 static_cast<double>(h) / static_cast<double>(plan.ScaledH));
  if (loader == "VipsForeignLoadJpegBuffer") {
    for (int64_t shrink : {8, 4, 2}) {
      if (static_cast<double>(shrink) <= factor) return {shrink, 1};
    }
    return {};
  }
  if (loader == "VipsForeignLoadWebpBuffer" && factor >= 2) return {1, 1 / factor};
  return {};
}

}  // namespace detail

namespace {

// width × height > MaxPixels, without overflowing on huge sides.
bool tooManyPixels(int64_t width, int64_t height) {
  // For positive sides, width > MaxPixels / height under integer division holds exactly when width
  // × height > MaxPixels; a height of 0 or less never counts as too many.
  return height > 0 && width > MaxPixels / height;
}

}  // namespace

base::Status CheckInputSize(int64_t width, int64_t height) {
  if (!tooManyPixels(width, height)) return {};
  return base::Failf("image too large: {} × {} pixels (the limit is {} megapixels)", width, height,
                     MaxPixels / 1'000'000);
}

base::Status CheckOutputSize(const settings::Settings& s, std::string_view format, int64_t width,
                             int64_t height) {
  ZARN_RETURN_IF_ERROR(settings::CheckOutputSize(format, s.Mode, width, height));
  if (!tooManyPixels(width, height)) return {};
  return base::Failf("output too large: {} × {} pixels (the limit is {} megapixels)", width, height,
                     MaxPixels / 1'000'000);
}

// Only finds the loader from the bytes, so an unrecognised file or an unsupported loader fails
// before any caller reaches ReadHeader.
base::Result<Input> CheckInput(std::span<const uint8_t> input) {
  ZARN_TRY(std::string loader, vips::FindLoader(input));
  ZARN_TRY(std::string format, detail::formatOf(loader));
  return Input{std::move(loader), std::move(format)};
}

// Also reads the header, so an unreadable header fails here; an animated input still passes,
// because only PrepareCropped checks pages.
base::Result<std::string> InputFormat(std::span<const uint8_t> input, std::stop_token stop) {
  ZARN_TRY(Input in, CheckInput(input));
  ZARN_RETURN_IF_ERROR(vips::ReadHeader(input, nullptr, std::move(stop)));
  return std::move(in.Format);
}

Plan PlanResize(int64_t w, int64_t h, const settings::Resize& r) {
  Plan plan{false, w, h, false, w, h};
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  const double bw = static_cast<double>(r.Width), bh = static_cast<double>(r.Height);
  // Fit takes the smallest ratio over the nonzero box sides, so 4000 × 3000 in 800 × 800 scales by
  // 0.2 to 800 × 600. A box side of 0 does not constrain, and without Upscale a scale above 1
  // leaves the image unchanged.
  if (r.Fit == settings::kFit) {
    double scale = std::numeric_limits<double>::infinity();
    if (r.Width > 0) scale = std::min(scale, bw / dw);
    if (r.Height > 0) scale = std::min(scale, bh / dh);
    if (scale > 1 && !r.Upscale) return plan;
    plan.ScaledW = detail::roundPlan(dw * scale);
    plan.ScaledH = detail::roundPlan(dh * scale);
    if (r.Width > 0) plan.ScaledW = std::min(plan.ScaledW, r.Width);
    if (r.Height > 0) plan.ScaledH = std::min(plan.ScaledH, r.Height);
    plan.CropW = plan.ScaledW;
    plan.CropH = plan.ScaledH;
    plan.Resize = plan.ScaledW != w || plan.ScaledH != h;
  } else if (r.Fit == settings::kFill) {
    // Fill takes the larger ratio so the image covers the box: 4000 × 3000 in 800 × 800 scales by
    // 0.2667 to 1067 × 800 and is then cropped to 800 × 800.
    double scale = std::max(bw / dw, bh / dh);
    bool lowered = false;
    if (scale > 1 && !r.Upscale) {
      scale = 1;
      lowered = true;
    }
    plan.ScaledW = detail::roundPlan(dw * scale);
    plan.ScaledH = detail::roundPlan(dh * scale);
    // When the image is scaled, raising each side to the box keeps rounding from leaving it short.
    // When the scale is lowered, the image keeps its size and the crop only trims sides beyond the
    // box, so 500 × 1000 in 800 × 600 becomes 500 × 600 with no resize.
    if (!lowered) {
      plan.ScaledW = std::max(plan.ScaledW, r.Width);
      plan.ScaledH = std::max(plan.ScaledH, r.Height);
    }
    plan.CropW = std::min(r.Width, plan.ScaledW);
    plan.CropH = std::min(r.Height, plan.ScaledH);
    plan.Crop = plan.CropW != plan.ScaledW || plan.CropH != plan.ScaledH;
    plan.Resize = plan.ScaledW != w || plan.ScaledH != h;
  } else if (r.Fit == settings::kExact) {
    // Exact ignores aspect. Without Upscale, an image short of the box on either side stays as it
    // is, so 1000 × 500 in 800 × 600 is untouched while 1600 × 800 becomes 800 × 600.
    if (!r.Upscale && (w < r.Width || h < r.Height)) return plan;
    plan.ScaledW = plan.CropW = r.Width;
    plan.ScaledH = plan.CropH = r.Height;
    plan.Resize = plan.ScaledW != w || plan.ScaledH != h;
  }
  return plan;
}

base::Status CheckFixedOutputSize(const settings::Settings& s,
                                  const std::vector<std::string>& formats) {
  const settings::Resize& r = s.Resize;
  // Only these plans end at the box whatever the image's size.
  if (!r.Upscale || (r.Fit != settings::kExact && r.Fit != settings::kFill)) return {};
  for (const std::string& format : formats) {
    ZARN_RETURN_IF_ERROR(CheckOutputSize(s, format, r.Width, r.Height));
  }
  return {};
}

base::Result<Prepared> PrepareCropped(std::stop_token stop, std::span<const uint8_t> input,
                                      const settings::Settings& s,
                                      const std::optional<adjust::Crop>& crop) {
  ZARN_TRY(Input in, CheckInput(input));
  ZARN_TRY(auto header, vips::ReadHeader(input, nullptr, stop));
  if (header.Pages > 1) return base::Fail("animated images are not supported");

  int64_t srcW = header.Width, srcH = header.Height;
  // Sides are made upright because AutoRotate later turns the decode the same way, and the crop,
  // plan and size limits all use upright sides.
  if (swapsSides(header.Orientation)) std::swap(srcW, srcH);
  ZARN_RETURN_IF_ERROR(CheckInputSize(srcW, srcH));
  const bool cropping = !adjust::IsZero(crop);
  const adjust::PixelRect rect =
      cropping ? adjust::Rect(crop, srcW, srcH) : adjust::PixelRect{0, 0, srcW, srcH};

  const Plan plan = PlanResize(rect.W, rect.H, s.Resize);
  // This is checked before decoding, so an exact 20000000 × 10 request fails without any pixel
  // work.
  if (plan.ScaledW > kMaxSide || plan.ScaledH > kMaxSide) {
    return base::Failf("resize to {}x{} is larger than the image library allows", plan.ScaledW,
                       plan.ScaledH);
  }
  // Known before any pixel work: an output the encoder refuses fails now.
  ZARN_RETURN_IF_ERROR(CheckOutputSize(s, s.OutputFormat(in.Format), plan.CropW, plan.CropH));
  const detail::Reduction red = detail::decodeReduction(in.Loader, rect.W, rect.H, plan);

  ZARN_TRY(auto decoded, vips::LoadReduced(input, red.Shrink, red.Scale, stop));
  vips::Image cur = std::move(decoded);

  ZARN_RETURN_IF_ERROR(step(cur, cur.AutoRotate(), stop));

  // CMYK always becomes sRGB, through its profile when it has one. Other images go through their
  // profile only when metadata is stripped; otherwise they keep their pixels and profile as
  // stored.
  if (cur.Interpretation() == vips::InterpCMYK) {
    auto next = cur.HasICC() ? cur.ICCToSRGB() : cur.Colourspace(vips::InterpSRGB);
    ZARN_RETURN_IF_ERROR(step(cur, std::move(next), stop));
  } else if (s.Metadata == settings::kStrip && cur.HasICC()) {
    ZARN_RETURN_IF_ERROR(step(cur, cur.ICCToSRGB(), stop));
  }

  // rect is in full-size pixels but the decode may be reduced, so rect is scaled by the
  // decoded-to-source ratio. For example, a 400 × 300 source decoded at shrink 2 to 200 × 150
  // turns a left of 100 and a width of 200 into 50 and 100. The clamps keep the origin inside the
  // image and each side between 1 and what remains past the origin.
  if (cropping) {
    const int64_t cw = cur.Width(), ch = cur.Height();
    const double sx = static_cast<double>(cw) / static_cast<double>(srcW);
    const double sy = static_cast<double>(ch) / static_cast<double>(srcH);
    const int64_t left = std::min(roundHalfAway(static_cast<double>(rect.L) * sx), cw - 1);
    const int64_t top = std::min(roundHalfAway(static_cast<double>(rect.T) * sy), ch - 1);
    const int64_t width =
        std::max<int64_t>(1, std::min(roundHalfAway(static_cast<double>(rect.W) * sx), cw - left));
    const int64_t height =
        std::max<int64_t>(1, std::min(roundHalfAway(static_cast<double>(rect.H) * sy), ch - top));
    ZARN_RETURN_IF_ERROR(step(cur, cur.Crop(left, top, width, height), stop));
  }

  // This also resizes when no resize was planned but a reduced decode or the crop mapping left a
  // size other than the rectangle's.
  if (plan.Resize || cur.Width() != rect.W || cur.Height() != rect.H) {
    const double hs = static_cast<double>(plan.ScaledW) / static_cast<double>(cur.Width());
    const double vs = static_cast<double>(plan.ScaledH) / static_cast<double>(cur.Height());
    // The resize and its trim are one step: one cancellation check after both.
    ZARN_RETURN_IF_ERROR(step(cur, cur.Resize(hs, vs), std::stop_token()));
    if (cur.Width() > plan.ScaledW || cur.Height() > plan.ScaledH) {
      auto trimmed = cur.Crop(0, 0, std::min(cur.Width(), plan.ScaledW),
                              std::min(cur.Height(), plan.ScaledH));
      ZARN_RETURN_IF_ERROR(step(cur, std::move(trimmed), stop));
    } else if (stop.stop_requested()) {
      cur.Close();
      return std::unexpected(base::Canceled());
    }
  }

  if (plan.Crop) {
    // The offsets split the surplus and round down, so 1067 wide cropped to 800 starts at column
    // 133, and 50 × 100 cropped to 50 × 60 starts at row 20.
    const int64_t left = (cur.Width() - plan.CropW) / 2;
    const int64_t top = (cur.Height() - plan.CropH) / 2;
    auto filled = cur.Crop(left, top, std::min(cur.Width(), plan.CropW),
                           std::min(cur.Height(), plan.CropH));
    ZARN_RETURN_IF_ERROR(step(cur, std::move(filled), stop));
  }

  ZARN_RETURN_IF_ERROR(step(cur, cur.Materialize(stop), stop));

  return Prepared{std::move(cur), std::move(in.Format), srcW, srcH,
                  static_cast<int64_t>(input.size())};
}

base::Result<Prepared> Prepare(std::stop_token stop, std::span<const uint8_t> input,
                               const settings::Settings& s) {
  return PrepareCropped(std::move(stop), input, s, std::nullopt);
}

// Never fails: an input that CheckInput or ReadHeader refuses counts as twice its length.
// Otherwise it follows PrepareCropped's plan and reduction without decoding. It counts twice the
// input, three decoded images, six output images, four more decoded images with alpha, the
// encoder's need and, when scored, the metric's memory. A 3000 × 2000 RGB image with no resize
// counts 3 × 18e6 + 6 × 18e6 plus the input and encoder parts.
int64_t EstimateMemory(std::span<const uint8_t> input, const settings::Settings& s, Options o,
                       std::stop_token stop) {
  const double inputLen = static_cast<double>(input.size());
  auto in = CheckInput(input);
  if (!in) return static_cast<int64_t>(2 * inputLen);
  auto header = vips::ReadHeader(input, nullptr, std::move(stop));
  if (!header) return static_cast<int64_t>(2 * inputLen);
  int64_t w = header->Width, h = header->Height;
  if (swapsSides(header->Orientation)) std::swap(w, h);
  const Plan plan = PlanResize(std::max<int64_t>(w, 1), std::max<int64_t>(h, 1), s.Resize);
  const detail::Reduction red = detail::decodeReduction(in->Loader, w, h, plan);
  // 3000 × 2000 fitted to 750 × 750 gives factor 2, so a JPEG counts a 1500 × 1000 decode.
  const double dw = static_cast<double>(w) / static_cast<double>(red.Shrink) * red.Scale;
  const double dh = static_cast<double>(h) / static_cast<double>(red.Shrink) * red.Scale;
  const double bytes = header->BandFormat != vips::FormatUChar ? 2 : 1;
  const double bands = static_cast<double>(std::max<int64_t>(header->Bands, 3));
  const double decoded = dw * dh * bands * bytes;
  const double pixels = static_cast<double>(plan.CropW) * static_cast<double>(plan.CropH);
  const double output = pixels * bands * bytes;
  double estimate = 2 * inputLen + 3 * decoded + 6 * output;
  const bool alpha = header->Bands == 2 || header->Bands == 4;
  if (alpha) estimate += 4 * decoded;
  const std::string format = s.OutputFormat(in->Format);
  estimate += detail::encoderMemory(s, format, pixels);
  if (scoresOutput(format, s, o)) {
    // The metric's planes, the reference and the output in metric form
    // (three floats a pixel, four with alpha) and up to three decoded copies
    // of the output: the search's best try, the try being scored and the
    // pixels read out of it.
    const double metricImage = pixels * (alpha ? 16 : 12);
    estimate += static_cast<double>(metric::WorkingMemory(plan.CropW, plan.CropH, alpha)) +
                2 * metricImage + 3 * output;
  }
  // A huge or NaN estimate saturates instead of overflowing the cast.
  if (!(estimate < 9.0e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(estimate);
}

}  // namespace pipeline
