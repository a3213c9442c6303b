// Still WebP images decoded by libwebp itself. libvips' loader decodes into
// an RGBA frame, copies it to a canvas and hands it on a line at a time
// through a cache, which doubles the time of a decode; the pixels are the
// same, as libvips asks libwebp for the same non-premultiplied samples.
#include <vips/vips.h>
#include <webp/decode.h>

#include "vips/helpers.h"

extern "C" {

ZarnImage* zarn_load_webp(const void* data, size_t len) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(static_cast<const uint8_t*>(data), len, &features) != VP8_STATUS_OK ||
      features.has_animation) {
    return nullptr;
  }
  // libvips' own header: size, bands (alpha or not) and metadata.
  VipsImage* header = vips_image_new_from_buffer(data, len, "", nullptr);
  if (header == nullptr) {
    vips_error_clear();
    return nullptr;
  }
  const int bands = vips_image_get_bands(header);
  VipsImage* out = vips_image_new_memory();
  const bool plain = vips_image_get_format(header) == VIPS_FORMAT_UCHAR && (bands == 3 || bands == 4);
  const bool ready = plain && vips_image_pipelinev(out, VIPS_DEMAND_STYLE_ANY, header, nullptr) == 0 &&
                     vips_image_write_prepare(out) == 0;
  g_object_unref(header);
  if (!ready) {
    g_object_unref(out);
    vips_error_clear();
    return nullptr;
  }
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_threads = 1;
  config.output.colorspace = bands == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
  config.output.u.RGBA.stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(out));
  config.output.u.RGBA.size = VIPS_IMAGE_SIZEOF_IMAGE(out);
  const bool decoded = WebPDecode(static_cast<const uint8_t*>(data), len, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  if (!decoded) {
    g_object_unref(out);
    return nullptr;
  }
  return out;
}

}  // extern "C"
