// Still WebP images, decoded by libwebp. libvips' loader asks libwebp for
// non-premultiplied RGBA and drops the alpha when the file has none; the
// RGB samples are the same. Like that loader, this decodes the frame's own
// chunks as the container lays them out: given the whole file, libwebp
// would read the image data on past the end of its chunk.
#include <algorithm>

#include <webp/decode.h>
#include <webp/demux.h>

#include "vips/direct.h"

namespace {

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && (bands == 3 || bands == 4);
}

// The frame's bytes are handed to libwebp's incremental decoder a step at
// a time, each step a longer prefix of the same bytes (nothing is copied):
// it decodes as far as they go, and the stop is asked between steps. A
// lossless frame that runs out of bytes is taken up again from the last of
// the checkpoints it keeps every few rows, so a step holds the bytes of
// about kStepRows rows, which keeps that repeated work small.
constexpr size_t kStepRows = 128;
constexpr size_t kMinStep = size_t{64} << 10;

size_t stepOf(const WebPIterator& frame) {
  return std::max(kMinStep, frame.fragment.size / static_cast<size_t>(frame.height) * kStepRows);
}

bool decodeFrame(const WebPIterator& frame, const ZarnStop* stop, VipsImage* out) {
  if (frame.width != vips_image_get_width(out) || frame.height != vips_image_get_height(out)) return false;
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_threads = 1;
  config.output.colorspace = vips_image_get_bands(out) == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
  config.output.u.RGBA.stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(out));
  config.output.u.RGBA.size = VIPS_IMAGE_SIZEOF_IMAGE(out);
  WebPIDecoder* dec = WebPIDecode(nullptr, 0, &config);
  VP8StatusCode status = dec != nullptr ? VP8_STATUS_SUSPENDED : VP8_STATUS_OUT_OF_MEMORY;
  // Once the whole frame is given, anything but done is a failure: a frame
  // cut short leaves the decoder waiting for more.
  const size_t step = stepOf(frame);
  for (size_t given = 0; status == VP8_STATUS_SUSPENDED && given < frame.fragment.size;) {
    if (zarn_stop_requested(stop)) break;
    given = std::min(frame.fragment.size, given + step);
    status = WebPIUpdate(dec, frame.fragment.bytes, given);
  }
  WebPIDelete(dec);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK;
}

bool decode(const void* data, size_t len, const ZarnStop* stop, VipsImage* out) {
  const WebPData file = {static_cast<const uint8_t*>(data), len};
  WebPDemuxer* demux = WebPDemux(&file);
  if (demux == nullptr) return false;
  WebPIterator frame;
  bool decoded = false;
  if (WebPDemuxGetFrame(demux, 1, &frame) != 0) {
    decoded = decodeFrame(frame, stop, out);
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
