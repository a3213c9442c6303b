/*
 * Builds the images and files the binding's tests run on, from libvips operations and from a few
 * byte-level edits of encoded files. Each image-building helper ends by handing its libvips image
 * to detail::wrap and unwrapping with Must, so any failed step throws and fails the calling test.
 * Counted and Held insert a custom generate callback between libvips and the pixels:
 * countingGenerate tallies computed pixels into a ReadCounter and requests its stop past a
 * threshold, while heldGenerate parks a worker thread on a Hold until it is released. The
 * ReadCounter or Hold passed in must outlive the image, because the callbacks keep only a raw
 * pointer to it.
 */
#include "vips/testimages.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <iterator>

#include "vips/detail.h"

namespace vips::test {
namespace {

// A fresh copy of img whose fields can be changed without touching img.
VipsImage* copyOf(const Image& img) {
  VipsImage* out = nullptr;
  // vips_copy gives a new image object over the same pixels, so later metadata changes on it leave
  // img untouched; on failure nullptr is returned.
  if (vips_copy(ImageAccess::Ref(img), &out, nullptr) != 0) return nullptr;
  return out;
}

// Writes the low `bytes` bytes of v most significant first; at() throws if the field runs past the
// end of the file.
void putBE(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    file.at(at + i) = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
  }
}

// Bitwise CRC-32 as PNG chunks use it: a reflected register starting all ones, with the result
// inverted.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Not computing pixels itself: it prepares the same rectangle on the input region (seq, from
// vips_start_one) and points the output at it.
int countingGenerate(VipsRegion* out, void* seq, void* /*a*/, void* b, gboolean* /*stop*/) {
  auto* in = static_cast<VipsRegion*>(seq);
  auto* counter = static_cast<ReadCounter*>(b);
  const VipsRect* r = &out->valid;
  if (vips_region_prepare(in, r) != 0) return -1;
  if (vips_region_region(out, in, r, r->left, r->top) != 0) return -1;
  const std::int64_t n = std::int64_t{r->width} * r->height;
  // fetch_add returns the earlier total, so the sum is the new total. With After = 16384 and
  // strips of 1024 × 16, the first strip makes exactly 16384, which is not more, and the second
  // strip requests the stop.
  if (counter->Pixels.fetch_add(n) + n > counter->After) counter->Stop.request_stop();
  return 0;
}

}  // namespace

void StartVips() {
  auto ok = Init(4);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
}

Image Pattern(int width, int height, int bands, std::int64_t format, std::int64_t interpretation) {
  const bool wide = format == FormatUShort;
  const bool alpha = bands == 2 || bands == 4;
  std::vector<std::uint8_t> buf;
  buf.reserve(static_cast<std::size_t>(width) * height * bands * (wide ? 2 : 1));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int b = 0; b < bands; ++b) {
        unsigned v = static_cast<unsigned>(x * 37 + y * 101 + b * 59 + x * y * 3);
        // The alpha band is zero wherever (x + y) % 3 == 0, while the colour bands keep their
        // pattern values.
        if (alpha && b == bands - 1) v = (x + y) % 3 == 0 ? 0 : 40 + v % 200;
        if (wide) {
          auto s = static_cast<std::uint16_t>(v * 257 + x * 11 + b);
          // Scaling would lift a zero alpha off zero, so transparent pixels are forced back to 0.
          if (alpha && b == bands - 1 && v == 0) s = 0;
          // The 16-bit sample is stored in the machine's own byte order, as libvips expects for
          // memory images.
          const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
          buf.insert(buf.end(), p, p + 2);
        } else {
          buf.push_back(static_cast<std::uint8_t>(v % 256));
        }
      }
    }
  }
  VipsImage* raw = vips_image_new_from_memory_copy(buf.data(), buf.size(), width, height, bands,
                                                   static_cast<VipsBandFormat>(format));
  if (raw == nullptr) throw std::runtime_error("pattern: new_from_memory_copy");
  VipsImage* out = nullptr;
  // The copy only re-tags the interpretation; pixels are unchanged. raw is unreferenced whether or
  // not it succeeds.
  int rc = vips_copy(raw, &out, "interpretation", static_cast<VipsInterpretation>(interpretation),
                     nullptr);
  g_object_unref(raw);
  return Must(detail::wrap(rc == 0 ? out : nullptr, "pattern"));
}

Image RGB(int width, int height) { return Pattern(width, height, 3, FormatUChar, InterpSRGB); }

Image Flat(int width, int height) {
  VipsImage* black = nullptr;
  // vips_black computes its pixels on demand, which is why a huge Flat image costs nothing until
  // read.
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) throw std::runtime_error("black");
  VipsImage* out = nullptr;
  int rc = vips_copy(black, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(black);
  return Must(detail::wrap(rc == 0 ? out : nullptr, "flat"));
}

Image Noise(int width, int height) {
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, width, height, "sigma", 40.0, "mean", 128.0, nullptr) != 0) {
    throw std::runtime_error("gaussnoise");
  }
  // One noise image joined three times gives three identical bands.
  VipsImage* bands[3] = {noise, noise, noise};
  VipsImage* rgb = nullptr;
  VipsImage* cast = nullptr;
  VipsImage* out = nullptr;
  int rc = vips_bandjoin(bands, &rgb, 3, nullptr);
  g_object_unref(noise);
  // Each stage runs only if the previous one succeeded, and drops its input once the next image
  // exists; a failure hands wrap nullptr.
  if (rc == 0) {
    rc = vips_cast(rgb, &cast, VIPS_FORMAT_UCHAR, nullptr);
    g_object_unref(rgb);
  }
  if (rc == 0) {
    rc = vips_copy(cast, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(cast);
  }
  return Must(detail::wrap(rc == 0 ? out : nullptr, "noise"));
}

Image Counted(const Image& img, ReadCounter& counter) {
  VipsImage* in = ImageAccess::Ref(img);
  VipsImage* out = vips_image_new();
  // The thin-strip demand hint, with vips_start_one and vips_stop_one, gives each thread its own
  // region on in, passed as seq to countingGenerate.
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0 ||
      vips_image_generate(out, vips_start_one, countingGenerate, vips_stop_one, in, &counter) != 0) {
    g_object_unref(out);
    throw std::runtime_error("counted: generate");
  }
  // The output reads its input through the region: keep the input alive.
  g_object_ref(in);
  // Ties the extra reference to out, so in is released when out is.
  vips_object_local(out, in);
  return Must(detail::wrap(out, "counted"));
}

// Outside the anonymous namespace so that Hold can befriend it by name.
int heldGenerate(VipsRegion* /*out*/, void* /*seq*/, void* /*a*/, void* b, gboolean* /*stop*/) {
  auto* hold = static_cast<Hold*>(b);
  // exchange lets exactly one call record the error and fulfil enter_; fulfilling a promise twice
  // would throw.
  if (!hold->began_.exchange(true)) {
    vips_error("held", "%s", "the held call's reason");
    hold->enter_.set_value();
  }
  // Every call, the first included, blocks until Release and then fails.
  hold->released_.wait();
  return -1;
}

Image Held(int width, int height, Hold& hold) {
  VipsImage* out = vips_image_new();
  vips_image_init_fields(out, width, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
      vips_image_generate(out, nullptr, heldGenerate, nullptr, nullptr, &hold) != 0) {
    g_object_unref(out);
    throw std::runtime_error("held: generate");
  }
  return Must(detail::wrap(out, "held"));
}

Image WithInt(const Image& img, const char* name, int value) {
  VipsImage* out = copyOf(img);
  if (out != nullptr) vips_image_set_int(out, name, value);
  return Must(detail::wrap(out, "set int"));
}

Image WithString(const Image& img, const char* name, const char* value) {
  VipsImage* out = copyOf(img);
  if (out != nullptr) vips_image_set_string(out, name, value);
  return Must(detail::wrap(out, "set string"));
}

Image WithResolution(const Image& img, double xres, double yres) {
  VipsImage* out = nullptr;
  if (vips_copy(ImageAccess::Ref(img), &out, "xres", xres, "yres", yres, nullptr) != 0) {
    out = nullptr;
  }
  return Must(detail::wrap(out, "set resolution"));
}

Image ThroughProfile(const Image& img, const char* profile, int depth) {
  VipsImage* out = nullptr;
  if (vips_icc_transform(ImageAccess::Ref(img), &out, profile, "input_profile", "srgb", "depth",
                         depth, nullptr) != 0) {
    out = nullptr;
  }
  return Must(detail::wrap(out, "icc transform"));
}

std::vector<std::uint8_t> OrientedJPEG(int width, int height, int orientation) {
  Image img = WithInt(RGB(width, height), "orientation", orientation);
  return Must(img.SaveJPEG(90, SubsampleOff, false, false, KeepAll));
}

std::vector<std::uint8_t> WithDeclaredSize(std::vector<std::uint8_t> file, std::uint32_t width,
                                           std::uint32_t height) {
  static constexpr std::uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // More than 33 bytes guarantees the IHDR CRC field, bytes 29 to 32, exists.
  if (file.size() > 33 && std::equal(std::begin(kPNG), std::end(kPNG), file.begin())) {
    // The IHDR chunk comes first: length, type, width, height, 5 bytes, CRC.
    putBE(file, 16, width, 4);
    putBE(file, 20, height, 4);
    // The CRC covers the chunk type and its 13 data bytes: 17 bytes from offset 12.
    putBE(file, 29, crc32(file.data() + 12, 17), 4);
    return file;
  }
  // JPEG: walk the markers to the first start of frame (SOF0 to SOF2).
  std::size_t at = 2;
  // The scan starts after the 2-byte start-of-image marker. at + 9 < size keeps every read below,
  // up to at + 8, in range; a byte that is not 0xFF ends the scan and the function throws.
  while (at + 9 < file.size() && file[at] == 0xFF) {
    const std::uint8_t marker = file[at + 1];
    if (marker >= 0xC0 && marker <= 0xC2) {
      // A frame header is marker, length, precision byte, then height and width, so they sit at at
      // + 5 and at + 7.
      putBE(file, at + 5, height, 2);
      putBE(file, at + 7, width, 2);
      return file;
    }
    // A segment's length counts its own two bytes but not the marker's.
    at += 2 + ((std::size_t{file[at + 2]} << 8) | file[at + 3]);
  }
  throw std::runtime_error("WithDeclaredSize: neither a PNG nor a JPEG with a frame header");
}

std::vector<std::uint8_t> WarningJPEG() {
  return WithDeclaredSize(Must(RGB(8, 8).SaveJPEG(90, SubsampleOn, false, false, KeepNone)), 8, 64);
}

std::vector<std::uint8_t> ShortPNG() {
  return WithDeclaredSize(Must(RGB(8, 8).SavePNG(6, false, 100, 256, 0, KeepNone)), 8, 64);
}

std::vector<std::uint8_t> AnimatedWebP(int width, int height, int frames) {
  std::vector<Image> owned;
  std::vector<VipsImage*> refs;
  for (int i = 0; i < frames; ++i) {
    // Frame i crops the pattern starting i columns in, so every frame differs; owned keeps the
    // images alive while refs borrows their pointers.
    owned.push_back(RGB(width + i, height).Crop(i, 0, width, height).value());
    refs.push_back(ImageAccess::Ref(owned.back()));
  }
  VipsImage* joined = nullptr;
  // Stacks the frames vertically, one column wide; page-height then splits the strip back into
  // frames for the saver.
  if (vips_arrayjoin(refs.data(), &joined, frames, "across", 1, nullptr) != 0) joined = nullptr;
  Image strip = Must(detail::wrap(joined, "arrayjoin"));
  Image paged = WithInt(strip, "page-height", height);
  return Must(paged.SaveWebP(true, 100, 4, false, 100, false, KeepAll));
}

std::vector<std::uint8_t> AbortingAVIF() {
  static constexpr char kBase64[] =
      "AAAAIGZ0eXBhdmlmAAAAAAABAAEAAAABAAABGgAATaUAAAAoaWluZgAAAAAAAQAAABppbmZlAgAAAAABAABhdjAxQ29sb3IA"
      "AAAAamlwcnAAAABLaXBjbwAAABRpc3BlAAAAAAAAAwAAAAIAAAAAEHBpeGkAAAAAAwoKCgAAAAxhdjFDgQRMAAA=";
  gsize len = 0;
  // The decoded bytes are copied into the vector and the glib buffer freed.
  guchar* bytes = g_base64_decode(kBase64, &len);
  std::vector<std::uint8_t> file(bytes, bytes + len);
  g_free(bytes);
  return file;
}

int SampleAt(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
  // Indexes row-major with one byte per sample; at() throws for a position outside the buffer.
  return pixels.at(static_cast<std::size_t>(y) * width + x);
}

std::size_t ICCLength(const Image& img) {
  const void* data = nullptr;
  std::size_t len = 0;
  // vips_image_get_typeof returns 0 when the field is absent.
  if (vips_image_get_typeof(ImageAccess::Ref(img), VIPS_META_ICC_NAME) == 0) return 0;
  if (vips_image_get_blob(ImageAccess::Ref(img), VIPS_META_ICC_NAME, &data, &len) != 0) return 0;
  return len;
}

}  // namespace vips::test
