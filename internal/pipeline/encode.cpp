#include <chrono>
#include <ctime>
#include <cstring>
#include <map>
#include <utility>

#include "adjust/apply.h"
#include "base/gofmt.h"
#include "pipeline/detail.h"
#include "pipeline/pipeline.h"

namespace pipeline {
namespace {

using Clock = std::chrono::steady_clock;

int64_t keepFlags(const std::string& metadata) {
  if (metadata == settings::kAll) return vips::KeepAll;
  if (metadata == settings::kICC) return vips::KeepICC;
  return vips::KeepNone;
}

int64_t subsample(const std::string& value) {
  return value == settings::k444 ? vips::SubsampleOff : vips::SubsampleOn;
}

// CPU seconds of all the process's threads so far.
double processCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether Encode runs a target-quality search for this output format.
bool searches(const std::string& format, const settings::Settings& s) {
  return s.Target.Enabled && s.Mode == settings::kLossy && settings::TargetFormat(format);
}

}  // namespace

base::Result<vips::Image> DecodeOutput(std::span<const uint8_t> encoded, const std::stop_token& stop) {
  auto img = vips::Load(encoded, nullptr, stop);
  if (!img && img.error().Is(base::ErrorKind::kCanceled)) return img;
  ZARN_TRY(auto decoded, std::move(img), "decoding the encoded output failed");
  return decoded;
}

bool DecodesOutput(const Prepared& p, const settings::Settings& s) {
  return s.Mode == settings::kLossless || searches(s.OutputFormat(p.InputFormat), s);
}

namespace detail {

base::Result<Try> evaluateQuality(const std::stop_token& stop, const vips::Image& img,
                                  std::string_view format, const settings::Settings& s,
                                  Scorer& scorer, int64_t quality, StageTimes* times) {
  auto lap = [&, last = Clock::now(), lastCPU = processCPU()](Clock::duration StageTimes::*stage,
                                                               double StageTimes::*cpu) mutable {
    if (times == nullptr) return;
    const auto now = Clock::now();
    const double nowCPU = processCPU();
    times->*stage += now - last;
    times->*cpu += nowCPU - lastCPU;
    last = now;
    lastCPU = nowCPU;
  };
  ZARN_TRY(auto bytes, encode(img, format, s, quality, stop));
  lap(&StageTimes::Encode, &StageTimes::EncodeCPU);
  // An encoder that libvips cannot interrupt may have finished after a stop.
  ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
  ZARN_TRY(auto decoded, DecodeOutput(bytes, stop));
  lap(&StageTimes::Decode, &StageTimes::DecodeCPU);
  ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
  ZARN_RETURN_IF_ERROR(toMetricInto(decoded, scorer.Probe));
  lap(&StageTimes::Convert, &StageTimes::ConvertCPU);
  ZARN_RETURN_IF_ERROR(base::CheckCanceled(stop));
  ZARN_TRY(auto score, scorer.Ref.Score(scorer.Probe));
  lap(&StageTimes::Score, &StageTimes::ScoreCPU);
  return Try{score, std::move(bytes), std::move(decoded)};
}

base::Result<std::vector<uint8_t>> encode(const vips::Image& img, std::string_view format,
                                          const settings::Settings& s,
                                          std::optional<int64_t> quality, std::stop_token stop) {
  const bool lossless = s.Mode == settings::kLossless;
  const int64_t keep = keepFlags(s.Metadata);
  const int64_t* own = s.QualityField(format);
  const int64_t q = quality ? *quality : own != nullptr ? *own : 0;
  if (format == settings::kJpeg) {
    if (lossless) return base::Fail("JPEG has no lossless mode");
    return img.SaveJPEG(q, subsample(s.JPEG.Subsample), s.JPEG.Progressive, s.JPEG.Optimize,
                        keep, stop);
  }
  if (format == settings::kPng) {
    return img.SavePNG(s.PNG.Compression, s.PNG.Palette && !lossless, q, s.PNG.Colours,
                       s.PNG.Dither, keep, stop);
  }
  if (format == settings::kWebp) {
    return img.SaveWebP(lossless, q, s.WebP.Effort, s.WebP.SmartSubsample, s.WebP.AlphaQuality,
                        s.WebP.NearLossless && lossless, keep, stop);
  }
  if (format == settings::kAvif) {
    int64_t depth = s.AVIF.BitDepth;
    if (lossless) depth = img.BandFormat() != vips::FormatUChar ? 12 : 8;
    return img.SaveAVIF(lossless, q, s.AVIF.Effort, depth, subsample(s.AVIF.Subsample), keep,
                        stop);
  }
  if (format == settings::kJxl) return img.SaveJXL(lossless, q, s.JXL.Effort, keep, stop);
  return base::Failf("unknown output format {}", base::Quote(format));
}

base::Result<SearchResult> searchQualities(const std::stop_token& stop, const settings::Target& t,
                                           const Evaluate& evaluate) {
  std::map<int64_t, Try> tries;  // every decoded image here dies with the call
  auto eval = [&](int64_t q) -> base::Result<const Try*> {
    if (auto it = tries.find(q); it != tries.end()) return &it->second;
    if (stop.stop_requested()) return std::unexpected(base::Canceled());
    ZARN_TRY(auto tried, evaluate(q));
    return &tries.emplace(q, std::move(tried)).first->second;
  };
  auto finish = [&](int64_t q, bool met) {
    Try& chosen = tries.at(q);
    return SearchResult{q,
                        chosen.Score,
                        met,
                        static_cast<int64_t>(tries.size()),
                        std::move(chosen.Bytes),
                        std::move(chosen.Decoded)};
  };

  ZARN_TRY(auto top, eval(t.MaxQuality));
  if (top->Score < t.Score) return finish(t.MaxQuality, false);

  // Only hi can still be chosen: the output of every other quality is
  // dropped as soon as it is passed over; its score stays for reuse.
  auto drop = [&](int64_t q) {
    Try& passed = tries.at(q);
    passed.Bytes = {};
    passed.Decoded.Close();
  };
  int64_t lo = t.MinQuality, hi = t.MaxQuality;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    ZARN_TRY(auto tried, eval(mid));
    if (tried->Score >= t.Score) {
      drop(hi);
      hi = mid;
    } else {
      drop(mid);
      lo = mid + 1;
    }
  }
  return finish(hi, true);
}

}  // namespace detail

base::Status Init() { return vips::Init(EncoderThreads); }

base::Error VerifyError(std::string reason) {
  base::Error e("LOSSLESS VERIFICATION FAILED: " + reason, base::ErrorKind::kVerify);
  e.SetDetail(std::move(reason));
  return e;
}

base::Result<Result> Encode(std::stop_token stop, const Prepared& p, const settings::Settings& s,
                            Options o) {
  const auto start = Clock::now();
  const std::string format = s.OutputFormat(p.InputFormat);
  const bool lossless = s.Mode == settings::kLossless;
  if (lossless && !settings::SupportsLossless(format)) {
    return base::Failf(
        "{} output has no lossless mode (input is {}; choose png, webp, avif or jxl)", format,
        p.InputFormat);
  }
  ZARN_RETURN_IF_ERROR(CheckOutputSize(s, format, p.Img.Width(), p.Img.Height()));
  Result r;
  r.InputFormat = p.InputFormat;
  r.OutputFormat = format;
  r.SrcW = p.SrcW;
  r.SrcH = p.SrcH;
  r.InputSize = p.InputSize;
  r.W = p.Img.Width();
  r.H = p.Img.Height();

  vips::Image decoded;
  bool haveDecoded = false;
  if (searches(format, s)) {
    ZARN_TRY(auto converted, detail::toMetric(p.Img));
    // The reference's share of every score, the score's working memory
    // and the probes' metric form are made once for the whole search and
    // released with it.
    detail::Scorer scorer(std::move(converted));
    ZARN_TRY(auto found, detail::searchQualities(stop, s.Target, [&](int64_t q) {
      return detail::evaluateQuality(stop, p.Img, format, s, scorer, q);
    }));
    r.Encoded = std::move(found.Bytes);
    r.Quality = found.Quality;
    r.Attempts = found.Attempts;
    r.Score = found.Score;
    r.TargetMet = found.Met;
    decoded = std::move(found.Decoded);
    haveDecoded = true;
  } else {
    ZARN_TRY(auto bytes, detail::encode(p.Img, format, s, std::nullopt, stop));
    r.Encoded = std::move(bytes);
    if (s.Mode == settings::kLossy && settings::TargetFormat(format)) {
      r.Quality = *s.QualityField(format);
    }
  }

  if (stop.stop_requested()) return std::unexpected(base::Canceled());

  const bool needDecoded = lossless || o.KeepImages || (o.Score && !r.Score);
  if (needDecoded && !haveDecoded) {
    ZARN_TRY(auto img, DecodeOutput(r.Encoded, stop));
    decoded = std::move(img);
  }
  if (lossless) {
    ZARN_RETURN_IF_ERROR(Compare(p.Img, decoded));
    r.Verified = true;
  }
  if (o.Score && !r.Score) {
    ZARN_TRY(auto score, Score(p.Img, decoded));
    r.Score = score;
  }
  if (o.KeepImages) r.Decoded = std::move(decoded);
  r.Duration = Clock::now() - start;
  return r;
}

base::Result<std::optional<Prepared>> Adjust(std::stop_token stop, const Prepared& p,
                                             const adjust::Params& params) {
  const adjust::Params pixels = params.Pixels();
  if (pixels.IsZero()) return std::optional<Prepared>();
  const int64_t format = p.Img.BandFormat();
  if (format != vips::FormatUChar && format != vips::FormatUShort) {
    return base::Failf("adjust: unsupported pixel format {}", format);
  }
  ZARN_TRY(auto bytes, p.Img.Pixels());
  adjust::Image in{p.Img.Width(), p.Img.Height(), p.Img.Bands(), {}, {}};
  if (format == vips::FormatUChar) {
    in.Pix8 = std::move(bytes);
  } else {
    in.Pix16.resize(bytes.size() / 2);
    std::memcpy(in.Pix16.data(), bytes.data(), in.Pix16.size() * 2);
  }
  ZARN_TRY(auto out, adjust::Apply(stop, in, pixels));

  const bool sixteen = format == vips::FormatUShort;
  const bool grey = out.Bands <= 2;
  const int64_t interp = grey ? (sixteen ? vips::InterpGrey16 : vips::InterpBW)
                              : (sixteen ? vips::InterpRGB16 : vips::InterpSRGB);
  std::span<const uint8_t> raw =
      sixteen ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.Pix16.data()),
                                         out.Pix16.size() * 2)
              : std::span<const uint8_t>(out.Pix8);
  ZARN_TRY(auto img, vips::FromPixelsLike(raw, out.W, out.H, out.Bands, format, interp, p.Img,
                                          out.Bands != p.Img.Bands()));
  return std::optional<Prepared>(
      Prepared{std::move(img), p.InputFormat, p.SrcW, p.SrcH, p.InputSize});
}

namespace {

// Encodes a prepared image this call owns and keeps or releases it.
base::Result<Result> encodeOwned(const std::stop_token& stop, Prepared prepared,
                                 const settings::Settings& s, Options o, Clock::time_point start) {
  auto r = Encode(stop, prepared, s, o);
  if (!r) {
    prepared.Close();
    return r;
  }
  if (o.KeepImages) {
    r->Prepared = std::move(prepared.Img);
  } else {
    prepared.Close();
  }
  r->Duration = Clock::now() - start;
  return r;
}

}  // namespace

base::Result<Result> Process(std::stop_token stop, std::span<const uint8_t> input,
                             const settings::Settings& s, Options o) {
  const auto start = Clock::now();
  ZARN_TRY(auto prepared, Prepare(stop, input, s));
  return encodeOwned(stop, std::move(prepared), s, o, start);
}

base::Result<Result> ProcessEdited(std::stop_token stop, std::span<const uint8_t> input,
                                   const settings::Settings& s, const adjust::Params& params,
                                   Options o) {
  if (params.IsZero()) return Process(std::move(stop), input, s, o);
  const auto start = Clock::now();
  ZARN_TRY(auto prepared, PrepareCropped(stop, input, s, params.Crop));
  auto adjusted = Adjust(stop, prepared, params);
  if (!adjusted) {
    prepared.Close();
    return std::unexpected(std::move(adjusted.error()));
  }
  if (adjusted->has_value()) {
    prepared.Close();
    prepared = std::move(**adjusted);
  }
  return encodeOwned(stop, std::move(prepared), s, o, start);
}

}  // namespace pipeline
