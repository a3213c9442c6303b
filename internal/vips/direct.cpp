#include "vips/direct.h"

#include <cstring>

extern "C" {

VipsImage* zarn_load_direct(const char* loader, const void* data, size_t len) {
  struct kind {
    const char* loader;
    VipsImage* (*load)(const void*, size_t);
  };
  static constexpr kind kKinds[] = {
      {"VipsForeignLoadJpegBuffer", zarn_load_jpeg},
      {"VipsForeignLoadWebpBuffer", zarn_load_webp},
      {"VipsForeignLoadHeifBuffer", zarn_load_heif},
      {"VipsForeignLoadJxlBuffer", zarn_load_jxl},
  };
  for (const kind& k : kKinds) {
    if (std::strcmp(loader, k.loader) == 0) return k.load(data, len);
  }
  return nullptr;
}

VipsImage* zarn_decode_direct(const void* data, size_t len, bool (*accept)(VipsImage* header),
                              bool (*decode)(const void* data, size_t len, VipsImage* out)) {
  // Without options libvips reads only the header.
  VipsImage* header = vips_image_new_from_buffer(data, len, "", nullptr);
  if (header == nullptr) {
    vips_error_clear();
    return nullptr;
  }
  VipsImage* out = vips_image_new_memory();
  // Copies every header field and every metadata item of header.
  const bool ready = accept(header) && vips_image_pipelinev(out, VIPS_DEMAND_STYLE_ANY, header, nullptr) == 0 &&
                     vips_image_write_prepare(out) == 0;
  g_object_unref(header);
  if (!ready || !decode(data, len, out)) {
    g_object_unref(out);
    vips_error_clear();
    return nullptr;
  }
  return out;
}

}  // extern "C"
