// 8-bit AVIF and HEIF images of one picture, decoded by libheif (which
// holds the picture itself, so it is copied once). libvips' loader asks for
// interleaved RGB(A) with libheif's default options, as this does.
#include <libheif/heif.h>

#include <cstring>

#include "vips/direct.h"

namespace {

// Copies the single top-level image of ctx into out (8-bit samples, out's
// size and bands); false when the file is anything else or fails.
// libheif's hook for giving up a decode.
int stopRequested(void* stop) { return zarn_stop_requested(static_cast<const ZarnStop*>(stop)) ? 1 : 0; }

bool decodeInto(heif_context* ctx, const ZarnStop* stop, VipsImage* out) {
  if (heif_context_get_number_of_top_level_images(ctx) != 1) return false;
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) return false;
  const int bands = vips_image_get_bands(out);
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  bool ok = heif_image_handle_get_luma_bits_per_pixel(handle) == 8 && bands == (alpha ? 4 : 3);
  heif_image* img = nullptr;
  if (ok) {
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->progress_user_data = const_cast<ZarnStop*>(stop);
    options->cancel_decoding = stopRequested;
    ok = heif_decode_image(handle, &img, heif_colorspace_RGB,
                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                           options)
             .code == heif_error_Ok;
    heif_decoding_options_free(options);
  }
  int stride = 0;
  const uint8_t* plane = ok ? heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride) : nullptr;
  ok = plane != nullptr && heif_image_get_width(img, heif_channel_interleaved) == vips_image_get_width(out) &&
       heif_image_get_height(img, heif_channel_interleaved) == vips_image_get_height(out);
  if (ok) {
    const size_t line = VIPS_IMAGE_SIZEOF_LINE(out);
    for (int y = 0; y < vips_image_get_height(out); ++y) {
      std::memcpy(VIPS_IMAGE_ADDR(out, 0, y), plane + static_cast<size_t>(stride) * static_cast<size_t>(y), line);
    }
  }
  if (img != nullptr) heif_image_release(img);
  heif_image_handle_release(handle);
  return ok;
}

bool decode(const void* data, size_t len, const ZarnStop* stop, VipsImage* out) {
  heif_context* ctx = heif_context_alloc();
  // libvips' loader refuses images beyond what its saver writes, 16384 a
  // side, however small the header says they are.
  heif_context_set_maximum_image_size_limit(ctx, 0x4000);
  const bool ok = heif_context_read_from_memory_without_copy(ctx, data, len, nullptr).code == heif_error_Ok &&
                  decodeInto(ctx, stop, out);
  heif_context_free(ctx);
  return ok;
}

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR &&
         vips_image_get_interpretation(header) == VIPS_INTERPRETATION_sRGB && (bands == 3 || bands == 4);
}

}  // namespace

extern "C" {

VipsImage* zarn_load_heif(const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  return zarn_decode_direct(data, len, stop, failed, accept, decode);
}

}  // extern "C"
