// RGB and grey JPEG images, decoded by libjpeg, which libvips' loader
// leaves at its defaults as this does.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "vips/direct.h"

namespace {

// libjpeg reports errors through a jump back into the decode. A warning (a
// damaged file) ends the decode too: such a file is left to libvips'
// loader, whose handling of damage callers rely on.
struct decoder {
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  const ZarnStop* stop;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) { std::longjmp(static_cast<decoder*>(info->client_data)->jump, 1); }
void onMessage(j_common_ptr info, int level) {
  if (level < 0) onError(info);
}
void onOutput(j_common_ptr) {}

// libjpeg reports its progress row by row, and also while it reads every
// scan of a progressive file before the first row comes out: a stop ends
// the decode there as an error would.
void onProgress(j_common_ptr info) {
  if (zarn_stop_requested(static_cast<decoder*>(info->client_data)->stop)) onError(info);
}

// Decodes into out with d, which the caller owns so that nothing the jump
// skips over lives in this function's frame.
bool decodeWith(decoder* d, const void* data, size_t len, const ZarnStop* stop, VipsImage* out) {
  d->info.err = jpeg_std_error(&d->err);
  d->err.error_exit = onError;
  d->err.emit_message = onMessage;
  d->err.output_message = onOutput;
  // Set before the create, which keeps it: an error inside the create (no
  // memory) already jumps through it.
  d->info.client_data = d;
  d->stop = stop;
  if (setjmp(d->jump) != 0) {
    jpeg_destroy_decompress(&d->info);
    return false;
  }
  jpeg_create_decompress(&d->info);
  // The create clears the progress hook: it is set afterwards.
  d->progress.progress_monitor = onProgress;
  d->info.progress = &d->progress;
  jpeg_mem_src(&d->info, static_cast<const unsigned char*>(data), static_cast<unsigned long>(len));
  jpeg_read_header(&d->info, TRUE);
  const int bands = vips_image_get_bands(out);
  bool ok = d->info.out_color_space == (bands == 1 ? JCS_GRAYSCALE : JCS_RGB) && d->info.num_components == bands;
  if (ok) {
    jpeg_start_decompress(&d->info);
    ok = static_cast<int>(d->info.output_width) == vips_image_get_width(out) &&
         static_cast<int>(d->info.output_height) == vips_image_get_height(out) && d->info.output_components == bands;
    while (ok && d->info.output_scanline < d->info.output_height) {
      JSAMPROW row = VIPS_IMAGE_ADDR(out, 0, static_cast<int>(d->info.output_scanline));
      jpeg_read_scanlines(&d->info, &row, 1);
    }
  }
  jpeg_destroy_decompress(&d->info);
  return ok;
}

bool decode(const void* data, size_t len, const ZarnStop* stop, VipsImage* out) {
  decoder d{};
  return decodeWith(&d, data, len, stop, out);
}

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  const VipsInterpretation interp = vips_image_get_interpretation(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR &&
         ((bands == 3 && interp == VIPS_INTERPRETATION_sRGB) || (bands == 1 && interp == VIPS_INTERPRETATION_B_W));
}

}  // namespace

extern "C" {

VipsImage* zarn_load_jpeg(const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  return zarn_decode_direct(data, len, stop, failed, accept, decode);
}

}  // extern "C"
