// Still WebP images, decoded by libwebp. libvips' loader asks libwebp for
// non-premultiplied RGBA and drops the alpha when the file has none; the
// RGB samples are the same.
#include <webp/decode.h>

#include "vips/direct.h"

namespace {

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && (bands == 3 || bands == 4);
}

bool decode(const void* data, size_t len, const ZarnStop*, VipsImage* out) {
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_threads = 1;
  config.output.colorspace = vips_image_get_bands(out) == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
  config.output.u.RGBA.stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(out));
  config.output.u.RGBA.size = VIPS_IMAGE_SIZEOF_IMAGE(out);
  const bool decoded = WebPDecode(static_cast<const uint8_t*>(data), len, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return decoded;
}

}  // namespace

extern "C" {

VipsImage* zarn_load_webp(const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  *failed = false;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(static_cast<const uint8_t*>(data), len, &features) != VP8_STATUS_OK ||
      features.has_animation) {
    return nullptr;
  }
  return zarn_decode_direct(data, len, stop, failed, accept, decode);
}

}  // extern "C"
