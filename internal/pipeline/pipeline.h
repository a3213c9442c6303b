// The compression pipeline: one encoded input file in, one encoded output
// file out. Preparation decodes, turns upright, normalises colour, crops and
// resizes; encoding writes the chosen format at a fixed quality or searches
// for the lowest quality that reaches a target score; lossless output is
// decoded again and compared pixel by pixel.
//
// A cancelled call returns the cancellation error soon: libvips is asked to
// stop the decode, render or encode in flight (an AV1 or JPEG XL encoder or
// a palette quantiser already running is let finish), and the steps check
// between them.
//
// Thread safety: after Init, every function may run on many threads at once;
// none keeps state between calls. A Prepared, or an image in a Result, may
// be read by several calls at once (Encode, Adjust, Compare, the display
// renderings and the score only read what they are given), but its Close
// must not race them. Engine errors carry libvips' error text, which is one
// per process: concurrent failures can carry each other's message.
#ifndef ZARN_PIPELINE_PIPELINE_H_
#define ZARN_PIPELINE_PIPELINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adjust/params.h"
#include "base/error.h"
#include "settings/settings.h"
#include "vips/binding.h"

namespace pipeline {

// libvips worker threads per image pipeline.
inline constexpr int EncoderThreads = 4;

// A decoded, upright, colour-normalised, cropped and resized image, rendered
// into memory. It owns its image.
struct Prepared {
  vips::Image Img;
  std::string InputFormat;  // "png", "jpeg" or "webp"
  int64_t SrcW = 0;         // source size after the EXIF orientation swap
  int64_t SrcH = 0;
  int64_t InputSize = 0;    // input length in bytes

  // Releases the image; harmless when repeated.
  void Close() noexcept { Img.Close(); }
};

struct Plan {
  bool Resize = false;
  int64_t ScaledW = 0;
  int64_t ScaledH = 0;
  bool Crop = false;  // a centred crop to CropW x CropH follows ("fill")
  int64_t CropW = 0;
  int64_t CropH = 0;

  friend bool operator==(const Plan&, const Plan&) = default;
};

struct Options {
  bool KeepImages = false;  // hand the prepared and decoded images back
  bool Score = false;       // compute the output's SSIMULACRA2 score
};

struct Result {
  std::string InputFormat;
  std::string OutputFormat;
  int64_t SrcW = 0;
  int64_t SrcH = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t InputSize = 0;
  std::vector<uint8_t> Encoded;
  bool Verified = false;
  std::chrono::nanoseconds Duration{0};
  int64_t Quality = 0;  // 0 when no quality applies
  std::optional<double> Score;
  std::optional<bool> TargetMet;  // set when a target search ran
  int64_t Attempts = 0;           // distinct qualities the search encoded
  std::optional<vips::Image> Prepared;  // only with KeepImages, from Process*
  std::optional<vips::Image> Decoded;   // only with KeepImages
};

// Starts the engine (libvips with EncoderThreads workers); once per process.
base::Status Init();

// --- preparation ---

// The most pixels an input's header may declare, and an output may have
// (16383 × 16383): a larger input is refused before decoding, as a
// decompression bomb would take minutes and gigabytes, and a larger output
// before any pixel work, as an upscale would. Real photos stay well below it.
inline constexpr int64_t MaxPixels = int64_t{16383} * 16383;

// Fails with "image too large: W × H pixels (the limit is 268 megapixels)"
// when an input of this size declares more than MaxPixels.
base::Status CheckInputSize(int64_t width, int64_t height);

// What an input file is, as its first bytes show it.
struct Input {
  std::string Loader;  // libvips' loader class, e.g. "VipsForeignLoadPngBuffer"
  std::string Format;  // "png", "jpeg" or "webp"
};

// The loader libvips picks for a user's file, from its first bytes alone,
// and the input format it stands for. Nothing parses the file: a loader
// outside the input table fails at once with "unsupported input format
// (<loader>); supported: PNG, JPEG, WebP" (kind kUnsupported), since some
// codecs abort the whole process on a malformed header. Every path that
// reads a user's file asks this before any header read or decode; its other
// errors are vips::FindLoader's.
base::Result<Input> CheckInput(std::span<const uint8_t> input);

// Fails when the format's encoder cannot write an output of this size under
// s's mode (settings::CheckOutputSize's error), or with "output too large:
// W × H pixels (the limit is 268 megapixels)" beyond MaxPixels.
base::Status CheckOutputSize(const settings::Settings& s, std::string_view format, int64_t width,
                             int64_t height);

// The input format of encoded bytes, from CheckInput and their header alone;
// a stop before the header read gives the cancellation.
base::Result<std::string> InputFormat(std::span<const uint8_t> input, std::stop_token stop = {});

// The resize plan of a w x h image (both at least 1) for validated settings.
Plan PlanResize(int64_t w, int64_t h, const settings::Resize& r);

// Fails, before any file is read, when the settings alone give every output
// the same size (fit "exact" or "fill" with upscaling) and one of the output
// formats cannot hold it; the error is CheckOutputSize's.
base::Status CheckFixedOutputSize(const settings::Settings& s,
                                  const std::vector<std::string>& formats);

base::Result<Prepared> PrepareCropped(std::stop_token stop, std::span<const uint8_t> input,
                                      const settings::Settings& s,
                                      const std::optional<adjust::Crop>& crop);
base::Result<Prepared> Prepare(std::stop_token stop, std::span<const uint8_t> input,
                               const settings::Settings& s);

// Bytes that compressing this input needs; never fails. When the call will
// score the output (o.Score, or a target-quality search under s), the
// scoring's working memory is counted too. A stop makes it skip the header
// read and count what it would for an unreadable file.
int64_t EstimateMemory(std::span<const uint8_t> input, const settings::Settings& s,
                       Options o = {}, std::stop_token stop = {});

// --- encoding ---

// The error of a failed lossless verification: kind kVerify, message
// "LOSSLESS VERIFICATION FAILED: <reason>", Detail() the reason.
base::Error VerifyError(std::string reason);

// Compresses a prepared image; the caller keeps p.
base::Result<Result> Encode(std::stop_token stop, const Prepared& p, const settings::Settings& s,
                            Options o);

// Whether Encode decodes its output under these settings whatever its
// options say: to verify a lossless output or to score the qualities of a
// target search. Otherwise only KeepImages or Score makes it decode.
bool DecodesOutput(const Prepared& p, const settings::Settings& s);

// Decodes the system's own encoded output, as Encode does; a stop ends the
// decode.
base::Result<vips::Image> DecodeOutput(std::span<const uint8_t> encoded, const std::stop_token& stop = {});

// Prepares (no crop) and encodes a whole file.
base::Result<Result> Process(std::stop_token stop, std::span<const uint8_t> input,
                             const settings::Settings& s, Options o);

// Process with adjustments: the crop during preparation, the rest on the
// pixels before encoding.
base::Result<Result> ProcessEdited(std::stop_token stop, std::span<const uint8_t> input,
                                   const settings::Settings& s, const adjust::Params& params,
                                   Options o);

// The adjusted copy of p, or nothing when the parameters leave the pixels
// unchanged. p stays the caller's.
base::Result<std::optional<Prepared>> Adjust(std::stop_token stop, const Prepared& p,
                                             const adjust::Params& params);

// Nothing when got holds want's pixels, else a VerifyError.
base::Status Compare(const vips::Image& want, const vips::Image& got);

// --- renderings for display ---

// Fast lossless PNG keeping only the ICC profile. A stop ends the encoding
// of a plain 8- or 16-bit image with the cancellation error.
base::Result<std::vector<uint8_t>> DisplayPNG(const vips::Image& img, const std::stop_token& stop = {});
// Baseline JPEG without chroma subsampling, keeping only the ICC profile.
base::Result<std::vector<uint8_t>> DisplayJPEG(const vips::Image& img, int64_t quality);
// SSIMULACRA2 of dist against ref. A stop ends the score between its steps
// and inside the metric's passes, with the cancellation error.
base::Result<double> Score(const vips::Image& ref, const vips::Image& dist, const std::stop_token& stop = {});
namespace detail {
struct Scorer;
}

// Scores images against one reference image, each score equal to Score(ref,
// dist) to the bit, errors included: what depends on the reference alone is
// made on the first score and kept, with the buffers that the next score
// reuses. Holds no image handle. One thread at a time may call Score.
class ScoreReference {
 public:
  // Converts ref; a failure is the error that Score(ref, ...) gives.
  static base::Result<ScoreReference> Make(const vips::Image& ref);

  ScoreReference(ScoreReference&&) noexcept;
  ScoreReference& operator=(ScoreReference&&) noexcept;
  ~ScoreReference();

  // A stop ends the score as it ends Score's; the reference stays usable.
  base::Result<double> Score(const vips::Image& dist, const std::stop_token& stop = {});

  // The most bytes a reference of a w x h image (with alpha or not) holds
  // once it has scored.
  static int64_t HeldBytes(int64_t w, int64_t h, bool alpha);

 private:
  explicit ScoreReference(std::unique_ptr<detail::Scorer> s);
  std::unique_ptr<detail::Scorer> s_;
};

// The per-channel difference, amplified by gain, as an opaque RGBA PNG. A
// stop ends it, the encoding included, with the cancellation error.
base::Result<std::vector<uint8_t>> DiffPNG(const vips::Image& ref, const vips::Image& dist,
                                           double gain, const std::stop_token& stop = {});

}  // namespace pipeline

#endif  // ZARN_PIPELINE_PIPELINE_H_
