// RGB and grey JPEG images, decoded by libjpeg, which libvips' loader
// leaves at its defaults as this does.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "vips/direct.h"

namespace {

// libjpeg reports errors through a jump back into the decode; warnings
// (a damaged file) only count, and such a file is left to libvips' loader,
// whose handling of them callers rely on.
struct errorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<errorJump*>(info->err)->jump, 1); }
void onMessage(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}
void onOutput(j_common_ptr) {}

// Decodes into out (a memory image of the file's size and bands, ready for
// writing); false on any error or warning. Kept apart from its caller so
// that nothing with a destructor lives across the jump.
bool decodeInto(const void* data, size_t len, VipsImage* out) {
  jpeg_decompress_struct info{};
  errorJump err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  err.mgr.emit_message = onMessage;
  err.mgr.output_message = onOutput;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, static_cast<const unsigned char*>(data), static_cast<unsigned long>(len));
  jpeg_read_header(&info, TRUE);
  const int bands = vips_image_get_bands(out);
  const J_COLOR_SPACE want = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
  bool ok = info.out_color_space == want && info.num_components == bands;
  if (ok) {
    jpeg_start_decompress(&info);
    ok = static_cast<int>(info.output_width) == vips_image_get_width(out) &&
         static_cast<int>(info.output_height) == vips_image_get_height(out) &&
         info.output_components == bands;
    while (ok && info.output_scanline < info.output_height) {
      JSAMPROW row = VIPS_IMAGE_ADDR(out, 0, static_cast<int>(info.output_scanline));
      jpeg_read_scanlines(&info, &row, 1);
    }
    ok = ok && err.mgr.num_warnings == 0;
  }
  jpeg_destroy_decompress(&info);
  return ok;
}

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  const VipsInterpretation interp = vips_image_get_interpretation(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR &&
         ((bands == 3 && interp == VIPS_INTERPRETATION_sRGB) || (bands == 1 && interp == VIPS_INTERPRETATION_B_W));
}

}  // namespace

extern "C" {

VipsImage* zarn_load_jpeg(const void* data, size_t len) {
  return zarn_decode_direct(data, len, accept, decodeInto);
}

}  // extern "C"
