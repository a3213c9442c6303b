// Still WebP images, decoded by libwebp. libvips' loader asks libwebp for
// non-premultiplied RGBA and drops the alpha when the file has none; the
// RGB samples are the same. Like that loader, this decodes the frame's own
// chunks as the container lays them out: given the whole file, libwebp
// would read the image data on past the end of its chunk.
#include <webp/decode.h>
#include <webp/demux.h>

#include "vips/direct.h"

namespace {

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && (bands == 3 || bands == 4);
}

bool decodeFrame(const WebPIterator& frame, VipsImage* out) {
  if (frame.width != vips_image_get_width(out) || frame.height != vips_image_get_height(out)) return false;
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_threads = 1;
  config.output.colorspace = vips_image_get_bands(out) == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
  config.output.u.RGBA.stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(out));
  config.output.u.RGBA.size = VIPS_IMAGE_SIZEOF_IMAGE(out);
  const bool decoded = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return decoded;
}

bool decode(const void* data, size_t len, const ZarnStop*, VipsImage* out) {
  const WebPData file = {static_cast<const uint8_t*>(data), len};
  WebPDemuxer* demux = WebPDemux(&file);
  if (demux == nullptr) return false;
  WebPIterator frame;
  bool decoded = false;
  if (WebPDemuxGetFrame(demux, 1, &frame) != 0) {
    decoded = decodeFrame(frame, out);
    WebPDemuxReleaseIterator(&frame);
  }
  WebPDemuxDelete(demux);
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
