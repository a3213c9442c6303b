// The libvips binding: start-up, decoding, image operations and encoders.
// This is the only place that talks to libvips; the rest of the program sees
// images as move-only handles and pixels as plain byte buffers.
//
// Every operation leaves its input open and returns a new handle that owns
// its own reference. Failures are errors reading "<operation>: <libvips text>".
//
// The operations that make libvips compute pixels (the decoders, Materialize
// and the encoders) take an optional stop token: once a stop is requested,
// libvips' evaluation of that call's images ends at its next check and the
// call fails with the cancellation error (base::Canceled). A library call
// that libvips cannot interrupt (the AV1 and JPEG XL encoders and the PNG
// palette quantiser, once they have the pixels; the strips a PNG encoder
// holds) runs to its end first. Images the call was given are never
// flagged, so other threads reading them carry on.
//
// Thread safety: after Init, any thread may call any function here. One
// Image may be read by several threads at once (its accessors, operations,
// Pixels, Fields and encoders only read it); Close, moving from it or
// destroying it must not race those readers, so holders that share one
// image agree on who closes it and when. libvips keeps one error text per
// process, and its worker threads add to it too, so no call's words can be
// told apart from another's: each failure takes the text right after its
// call, and when operations fail on several threads at the same time, one
// error may carry the words of both while the other names only the step
// that failed.
#ifndef ZARN_VIPS_BINDING_H_
#define ZARN_VIPS_BINDING_H_

#include <cstdint>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

struct _VipsImage;

namespace vips {

// Values of libvips enumerations (checked against libvips' headers when the
// module is built).
inline constexpr std::int64_t FormatUChar = 0;   // 8-bit unsigned samples
inline constexpr std::int64_t FormatUShort = 2;  // 16-bit unsigned samples
inline constexpr std::int64_t InterpBW = 1;      // grey
inline constexpr std::int64_t InterpCMYK = 15;
inline constexpr std::int64_t InterpSRGB = 22;
inline constexpr std::int64_t InterpRGB16 = 25;
inline constexpr std::int64_t InterpGrey16 = 26;
inline constexpr std::int64_t KeepNone = 0;      // strip all metadata
inline constexpr std::int64_t KeepICC = 8;       // keep only the ICC profile
inline constexpr std::int64_t KeepAll = 31;      // keep everything
inline constexpr std::int64_t SubsampleOn = 1;   // chroma 4:2:0
inline constexpr std::int64_t SubsampleOff = 2;  // chroma 4:4:4

// An owned reference to one libvips image, or nothing once closed. Move-only;
// holders that share one image share the handle (for example through a
// std::shared_ptr<Image>) and exactly one of them closes it. A handle that is
// destroyed while still open releases its reference.
class Image {
 public:
  Image() noexcept = default;  // an absent handle; Close does nothing
  ~Image();
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Releases the reference. Harmless on an absent or closed handle.
  void Close() noexcept;
  // Whether the handle holds a reference (is neither absent nor closed).
  explicit operator bool() const noexcept { return ref_ != nullptr; }

  // Accessors; the handle must be open.
  std::int64_t Width() const;
  std::int64_t Height() const;
  std::int64_t Bands() const;
  std::int64_t BandFormat() const;
  std::int64_t Interpretation() const;
  bool HasAlpha() const;
  bool HasICC() const;
  // The attached ICC profile, valid while this handle stays open; empty
  // without one.
  std::span<const std::uint8_t> ICC() const;

  // Operations, each giving a new image; evaluated lazily by libvips except
  // Materialize, which renders the whole pipeline into memory.
  base::Result<Image> AutoRotate() const;
  // Lanczos3 with separate horizontal and vertical scales. Images with alpha
  // are premultiplied around the resize and keep their band format.
  base::Result<Image> Resize(double hscale, double vscale) const;
  base::Result<Image> Cast(std::int64_t band_format) const;
  base::Result<Image> Crop(std::int64_t left, std::int64_t top, std::int64_t width,
                           std::int64_t height) const;
  // Through the embedded profile to sRGB; 8-bit input stays 8-bit, any other
  // band format gives 16 bits.
  base::Result<Image> ICCToSRGB() const;
  base::Result<Image> Colourspace(std::int64_t interpretation) const;
  base::Result<Image> Materialize(std::stop_token stop = {}) const;

  // The rendered samples: rows top to bottom, bands interleaved, each sample
  // as wide as the band format, in the machine's byte order.
  base::Result<std::vector<std::uint8_t>> Pixels() const;
  // The same samples without a copy, for an image held whole in memory (a
  // decoded or materialised one); valid while this handle stays open. Empty
  // for an image that libvips would have to render first: use Pixels.
  std::span<const std::uint8_t> MemoryPixels() const;

  // Every metadata field as text; blobs read "<N bytes>". Unreadable fields
  // are left out.
  std::map<std::string, std::string> Fields() const;

  // Encoders; the result is the encoded file.
  base::Result<std::vector<std::uint8_t>> SaveJPEG(std::int64_t quality, std::int64_t subsample,
                                                   bool progressive, bool optimize,
                                                   std::int64_t keep,
                                                   std::stop_token stop = {}) const;
  base::Result<std::vector<std::uint8_t>> SavePNG(std::int64_t compression, bool palette,
                                                  std::int64_t quality, std::int64_t colours,
                                                  double dither, std::int64_t keep,
                                                  std::stop_token stop = {}) const;
  base::Result<std::vector<std::uint8_t>> SaveWebP(bool lossless, std::int64_t quality,
                                                   std::int64_t effort, bool smart_subsample,
                                                   std::int64_t alpha_quality, bool near_lossless,
                                                   std::int64_t keep,
                                                   std::stop_token stop = {}) const;
  base::Result<std::vector<std::uint8_t>> SaveAVIF(bool lossless, std::int64_t quality,
                                                   std::int64_t effort, std::int64_t bit_depth,
                                                   std::int64_t subsample, std::int64_t keep,
                                                   std::stop_token stop = {}) const;
  base::Result<std::vector<std::uint8_t>> SaveJXL(bool lossless, std::int64_t quality,
                                                  std::int64_t effort, std::int64_t keep,
                                                  std::stop_token stop = {}) const;

 private:
  friend struct ImageAccess;
  explicit Image(_VipsImage* ref) noexcept;

  _VipsImage* ref_ = nullptr;
};

// Result of a header probe.
struct Header {
  std::string Loader;      // libvips class name, e.g. "VipsForeignLoadPngBuffer"
  std::int64_t Width = 0;  // as stored, before orientation
  std::int64_t Height = 0;
  std::int64_t Orientation = 1;  // EXIF orientation 1 to 8
  std::int64_t Pages = 1;
  std::int64_t Bands = 0;
  std::int64_t BandFormat = 0;
};

// Starts libvips once per process with the given worker concurrency; later
// calls return the first call's outcome whatever their argument.
base::Status Init(int concurrency);

struct VersionInfo {
  int Major = 0;
  int Minor = 0;
  int Micro = 0;
};
VersionInfo Version();

// Whether the running WebP saver has the "exact" option, which keeps the
// colour under fully transparent pixels in lossless WebP. Known after Init.
bool WebPExact();

// The class name of the loader libvips picks for the bytes, found from their
// first bytes alone: no codec reads them, so this is safe on any file.
// Fails with "empty file" or "not a recognised image file".
base::Result<std::string> FindLoader(std::span<const std::uint8_t> data);

// Decodes the whole image into memory. When a loader recognises the bytes its
// class name goes to *loader, even when the decode then fails. A damaged file
// may decode here in part, leaving libvips' complaint in the process's error
// text for the next failure to carry: files from users go through LoadInput.
base::Result<Image> Load(std::span<const std::uint8_t> data, std::string* loader = nullptr,
                         std::stop_token stop = {});

// Load for files a user hands in: a cut-off or corrupt file (libvips'
// fail_on "error") fails instead of decoding partly grey; files with mere
// warnings still load. The system's own encoded output goes through Load.
base::Result<Image> LoadInput(std::span<const std::uint8_t> data, std::string* loader = nullptr,
                              std::stop_token stop = {});

// Reads size, orientation, pages and sample layout without decoding pixels.
// On failure *loader gets the loader's name when one recognised the bytes.
// A stop before the read gives the cancellation, as for the decodes.
base::Result<Header> ReadHeader(std::span<const std::uint8_t> data, std::string* loader = nullptr,
                                std::stop_token stop = {});

// Decodes an input file at a reduced size: shrink 2 or more goes to the JPEG
// loader as "shrink", otherwise a scale in (0, 1) goes to the WebP loader as
// "scale". Damaged files fail as in LoadInput.
base::Result<Image> LoadReduced(std::span<const std::uint8_t> data, std::int64_t shrink,
                                double scale, std::stop_token stop = {});

// An image made from pixel bytes, carrying the model's resolution and
// metadata (without the ICC profile when drop_icc is set) and no field the
// model lacks, such as an orientation that its EXIF block still records.
base::Result<Image> FromPixelsLike(std::span<const std::uint8_t> pixels, std::int64_t width,
                                   std::int64_t height, std::int64_t bands,
                                   std::int64_t band_format, std::int64_t interpretation,
                                   const Image& model, bool drop_icc);

// Number of image handles currently holding a reference, process-wide.
std::int64_t LiveImages();

}  // namespace vips

#endif  // ZARN_VIPS_BINDING_H_
