// Still WebP images, decoded by libwebp. libvips' loader asks libwebp for
// non-premultiplied RGBA and drops the alpha when the file has none; the
// RGB samples are the same.
#include <webp/decode.h>

#include "vips/direct.h"

extern "C" {

VipsImage* zarn_load_webp(const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, len, &features) != VP8_STATUS_OK || features.has_animation) return nullptr;
  VipsImage* out = zarn_blank_from_header(data, len, [](VipsImage* header) {
    const int bands = vips_image_get_bands(header);
    return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && (bands == 3 || bands == 4);
  });
  if (out == nullptr) return nullptr;
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_threads = 1;
  config.output.colorspace = vips_image_get_bands(out) == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
  config.output.u.RGBA.stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(out));
  config.output.u.RGBA.size = VIPS_IMAGE_SIZEOF_IMAGE(out);
  const bool decoded = WebPDecode(bytes, len, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  if (!decoded) {
    g_object_unref(out);
    return nullptr;
  }
  return out;
}

}  // extern "C"
