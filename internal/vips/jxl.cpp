// Still, upright 8-bit JPEG XL images, decoded by libjxl on as many threads
// as libvips' loader gives it, with the output left at libjxl's defaults as
// that loader leaves it.
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include "vips/direct.h"

namespace {

// Decodes into out (a memory image of the file's size and bands, 8-bit);
// false for an animation, a turned image, channels beyond alpha, deeper
// samples or any error.
bool decodeInto(const void* data, size_t len, const ZarnStop*, VipsImage* out) {
  void* runner = JxlThreadParallelRunnerCreate(nullptr, static_cast<size_t>(vips_concurrency_get()));
  JxlDecoder* dec = JxlDecoderCreate(nullptr);
  const int bands = vips_image_get_bands(out);
  const JxlPixelFormat format = {static_cast<uint32_t>(bands), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  bool ok = runner != nullptr && dec != nullptr &&
            JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner) == JXL_DEC_SUCCESS &&
            JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) == JXL_DEC_SUCCESS &&
            JxlDecoderSetInput(dec, static_cast<const uint8_t*>(data), len) == JXL_DEC_SUCCESS;
  if (ok) JxlDecoderCloseInput(dec);
  bool done = false;
  while (ok && !done) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        ok = JxlDecoderGetBasicInfo(dec, &info) == JXL_DEC_SUCCESS && !info.have_animation &&
             info.orientation == JXL_ORIENT_IDENTITY && info.exponent_bits_per_sample == 0 &&
             info.alpha_exponent_bits == 0 && info.bits_per_sample <= 8 &&
             static_cast<int>(info.num_color_channels + info.num_extra_channels) == bands &&
             static_cast<int>(info.xsize) == vips_image_get_width(out) &&
             static_cast<int>(info.ysize) == vips_image_get_height(out);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t need = 0;
        ok = JxlDecoderImageOutBufferSize(dec, &format, &need) == JXL_DEC_SUCCESS &&
             need == VIPS_IMAGE_SIZEOF_IMAGE(out) &&
             JxlDecoderSetImageOutBuffer(dec, &format, VIPS_IMAGE_ADDR(out, 0, 0), need) == JXL_DEC_SUCCESS;
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        done = true;
        break;
      default:
        ok = false;
    }
  }
  if (dec != nullptr) JxlDecoderDestroy(dec);
  if (runner != nullptr) JxlThreadParallelRunnerDestroy(runner);
  return ok && done;
}

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && bands >= 1 && bands <= 4;
}

}  // namespace

extern "C" {

VipsImage* zarn_load_jxl(const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  return zarn_decode_direct(data, len, stop, failed, accept, decodeInto);
}

}  // extern "C"
