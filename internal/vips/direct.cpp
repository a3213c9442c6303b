#include "vips/direct.h"

#include <cstring>

extern "C" {

bool zarn_stop_requested(const ZarnStop* stop) { return stop != nullptr && stop->requested(stop->ctx) != 0; }

VipsImage* zarn_load_direct(const char* loader, const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  *failed = false;
  struct kind {
    const char* loader;
    VipsImage* (*load)(const void*, size_t, const ZarnStop*, bool*);
  };
  static constexpr kind kKinds[] = {
      {"VipsForeignLoadJpegBuffer", zarn_load_jpeg},
      {"VipsForeignLoadWebpBuffer", zarn_load_webp},
      {"VipsForeignLoadHeifBuffer", zarn_load_heif},
      {"VipsForeignLoadJxlBuffer", zarn_load_jxl},
  };
  for (const kind& k : kKinds) {
    if (std::strcmp(loader, k.loader) != 0) continue;
    VipsImage* img = k.load(data, len, stop, failed);
    // Decoders that cannot be interrupted are asked afterwards.
    if (img != nullptr && zarn_stop_requested(stop)) {
      g_object_unref(img);
      return nullptr;
    }
    return img;
  }
  return nullptr;
}

VipsImage* zarn_decode_direct(const void* data, size_t len, const ZarnStop* stop, bool* failed,
                              bool (*accept)(VipsImage* header),
                              bool (*decode)(const void* data, size_t len, const ZarnStop* stop, VipsImage* out)) {
  *failed = false;
  // Without options libvips reads only the header, as its loader does
  // first: a file whose header it cannot read fails here for good, rather
  // than a second time, with the same words, in the loader.
  VipsImage* header = vips_image_new_from_buffer(data, len, "", nullptr);
  if (header == nullptr) {
    *failed = true;
    return nullptr;
  }
  if (!accept(header)) {
    g_object_unref(header);
    return nullptr;
  }
  VipsImage* out = vips_image_new_memory();
  // Copies every header field and every metadata item of header.
  const bool ready =
      vips_image_pipelinev(out, VIPS_DEMAND_STYLE_ANY, header, nullptr) == 0 && vips_image_write_prepare(out) == 0;
  g_object_unref(header);
  if (!ready) {
    g_object_unref(out);
    *failed = true;
    return nullptr;
  }
  if (!decode(data, len, stop, out)) {
    g_object_unref(out);
    return nullptr;
  }
  return out;
}

}  // extern "C"
