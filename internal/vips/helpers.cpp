// libvips call sequences behind the binding. Options are name and value pairs
// ended by a null name, each value of the C type libvips reads for it.
#include "vips/helpers.h"

#include <vips/vips.h>

#include <cstring>

#include "vips/direct.h"

// The start-up check below compares the running library with this ABI.
static_assert(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE == 42, "libvips ABI 42 expected");

namespace {

// Fields that describe the image itself rather than its metadata.
constexpr const char* kBuiltin[] = {
    "width",   "height", "bands", "format",   "coding", "interpretation", "xoffset",
    "yoffset", "xres",   "yres",  "filename", "mode",   "kill",           "demand",
};

bool isBuiltin(const char* name) {
  for (const char* b : kBuiltin) {
    if (std::strcmp(name, b) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

// The "eval" handler of a watched image: libvips emits it from its
// evaluation loops, which test the kill flag right after it.
static void zarn_stop_on_eval(VipsImage* image, VipsProgress* /*progress*/, void* data) {
  if (zarn_stop_requested(static_cast<const ZarnStop*>(data))) vips_image_set_kill(image, TRUE);
}

// Watches the evaluation of image, and of every image made from it from now
// on, for stop. The flag is set again on every signal: libvips clears it
// when an evaluation starts. Returns the handler, 0 when nothing watches.
static gulong zarn_watch(VipsImage* image, const ZarnStop* stop) {
  if (stop == nullptr) return 0;
  vips_image_set_progress(image, TRUE);
  gulong handler = g_signal_connect(image, "eval", G_CALLBACK(zarn_stop_on_eval),
                                    const_cast<ZarnStop*>(stop));
  stop->watch(stop->ctx, image);
  return handler;
}

static void zarn_unwatch(VipsImage* image, gulong handler, const ZarnStop* stop) {
  if (handler == 0) return;
  stop->watch(stop->ctx, nullptr);
  g_signal_handler_disconnect(image, handler);
  vips_image_set_progress(image, FALSE);
}

void zarn_set_kill(ZarnImage* image) { vips_image_set_kill(image, TRUE); }

namespace {

// A view of in that belongs to one call alone, watched for stop while the
// gate lasts: a stop flags the view, never in, which other threads may be
// computing from at the same time. The view is in itself when nothing
// watches; image is null when no view could be made.
class ZarnGate {
 public:
  ZarnGate(VipsImage* in, const ZarnStop* stop) : stop_(stop) {
    if (stop == nullptr) {
      g_object_ref(in);
      image = in;
      return;
    }
    if (vips_copy(in, &image, nullptr) != 0) {
      image = nullptr;
      return;
    }
    handler_ = zarn_watch(image, stop);
  }
  ~ZarnGate() {
    if (image == nullptr) return;
    zarn_unwatch(image, handler_, stop_);
    g_object_unref(image);
  }
  ZarnGate(const ZarnGate&) = delete;
  ZarnGate& operator=(const ZarnGate&) = delete;

  VipsImage* image = nullptr;

 private:
  const ZarnStop* stop_;
  gulong handler_ = 0;
};

}  // namespace

// Renders an image of this call's own into memory, watched for stop.
static VipsImage* zarn_render(VipsImage* own, const ZarnStop* stop) {
  const gulong handler = zarn_watch(own, stop);
  VipsImage* mem = vips_image_copy_memory(own);
  zarn_unwatch(own, handler, stop);
  return mem;
}

int zarn_init(void) { return VIPS_INIT("zarn"); }

void zarn_configure(int concurrency) {
  if (concurrency > 0) vips_concurrency_set(concurrency);
  vips_cache_set_max(0);
  vips_leak_set(0);
}

int zarn_webp_has_exact(void) {
  GType type = vips_type_find("VipsOperation", "webpsave_buffer");
  if (type == 0) return 0;
  gpointer klass = g_type_class_ref(type);
  int found = g_object_class_find_property(G_OBJECT_CLASS(klass), "exact") != nullptr;
  g_type_class_unref(klass);
  return found;
}

// libvips' own search (vips_foreign_find_load_buffer), except that finding
// nothing writes no error text: that text is one buffer for the process,
// and another thread's failure may be waiting in it to be read.
const char* zarn_find_loader(const void* data, size_t len) {
  VipsSListMap2Fn sniff = [](void* item, void* bytes, void* size) -> void* {
    auto* load = static_cast<VipsForeignLoadClass*>(item);
    const char* nickname = VIPS_OBJECT_CLASS(load)->nickname;
    if (!g_str_has_suffix(nickname, "_buffer") || load->is_a_buffer == nullptr) return nullptr;
    return load->is_a_buffer(*static_cast<const void**>(bytes), *static_cast<size_t*>(size)) ? load : nullptr;
  };
  void* found = vips_foreign_map("VipsForeignLoad", sniff, &data, &len);
  return found != nullptr ? G_OBJECT_CLASS_NAME(found) : nullptr;
}

ZarnImage* zarn_load(const void* data, size_t len, const char** loader, int fail_on_error,
                     const ZarnStop* stop) {
  *loader = zarn_find_loader(data, len);
  if (*loader == nullptr) return nullptr;
  bool failed = false;
  if (VipsImage* direct = zarn_load_direct(*loader, data, len, stop, &failed); direct != nullptr) return direct;
  if (failed || zarn_stop_requested(stop)) return nullptr;
  const VipsFailOn fail = fail_on_error ? VIPS_FAIL_ON_ERROR : VIPS_FAIL_ON_NONE;
  VipsImage* opened = vips_image_new_from_buffer(data, len, "", "access", VIPS_ACCESS_RANDOM,
                                                 "fail_on", fail, nullptr);
  if (opened == nullptr) return nullptr;
  // The decoder runs inside this render and signals on the opened image.
  VipsImage* mem = zarn_render(opened, stop);
  g_object_unref(opened);
  return mem;
}

int zarn_header(const void* data, size_t len, const char** loader, int* width, int* height,
                int* orientation, int* pages, int* bands, int* format) {
  *loader = zarn_find_loader(data, len);
  if (*loader == nullptr) return -1;
  VipsImage* img = vips_image_new_from_buffer(data, len, "", nullptr);
  if (img == nullptr) return -1;
  *width = vips_image_get_width(img);
  *height = vips_image_get_height(img);
  *orientation = vips_image_get_orientation(img);
  *bands = vips_image_get_bands(img);
  *format = vips_image_get_format(img);
  *pages = 1;
  if (vips_image_get_typeof(img, "n-pages") != 0) {
    int n = 0;
    if (vips_image_get_int(img, "n-pages", &n) == 0) *pages = n;
  }
  g_object_unref(img);
  return 0;
}

ZarnImage* zarn_load_opt(const void* data, size_t len, int shrink, double scale,
                         const ZarnStop* stop) {
  // A cut-off or corrupt input fails instead of coming out partly grey;
  // mere warnings (common in camera JPEGs) do not.
  const VipsFailOn fail = VIPS_FAIL_ON_ERROR;
  VipsImage* opened = nullptr;
  if (shrink >= 2) {
    opened = vips_image_new_from_buffer(data, len, "", "access", VIPS_ACCESS_RANDOM, "shrink",
                                        shrink, "fail_on", fail, nullptr);
  } else if (scale > 0 && scale < 1) {
    opened = vips_image_new_from_buffer(data, len, "", "access", VIPS_ACCESS_RANDOM, "scale", scale,
                                        "fail_on", fail, nullptr);
  } else {
    opened = vips_image_new_from_buffer(data, len, "", "access", VIPS_ACCESS_RANDOM, "fail_on",
                                        fail, nullptr);
  }
  if (opened == nullptr) return nullptr;
  VipsImage* mem = zarn_render(opened, stop);
  g_object_unref(opened);
  return mem;
}

int zarn_has_icc(ZarnImage* in) { return vips_image_get_typeof(in, VIPS_META_ICC_NAME) != 0; }

const void* zarn_icc(ZarnImage* in, size_t* len) {
  *len = 0;
  // Asked of a blob, the read cannot fail, so it writes no error text.
  if (vips_image_get_typeof(in, VIPS_META_ICC_NAME) != VIPS_TYPE_BLOB) return nullptr;
  const void* data = nullptr;
  if (vips_image_get_blob(in, VIPS_META_ICC_NAME, &data, len) != 0) {
    *len = 0;
    return nullptr;
  }
  return data;
}

ZarnImage* zarn_autorot(ZarnImage* in) {
  VipsImage* out = nullptr;
  if (vips_autorot(in, &out, nullptr) != 0) return nullptr;
  return out;
}

ZarnImage* zarn_resize(ZarnImage* in, double hscale, double vscale) {
  VipsImage* out = nullptr;
  if (vips_resize(in, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) !=
      0) {
    return nullptr;
  }
  return out;
}

ZarnImage* zarn_premultiply(ZarnImage* in) {
  VipsImage* out = nullptr;
  if (vips_premultiply(in, &out, nullptr) != 0) return nullptr;
  return out;
}

ZarnImage* zarn_unpremultiply(ZarnImage* in) {
  VipsImage* out = nullptr;
  if (vips_unpremultiply(in, &out, nullptr) != 0) return nullptr;
  return out;
}

ZarnImage* zarn_cast(ZarnImage* in, int format) {
  VipsImage* out = nullptr;
  if (vips_cast(in, &out, static_cast<VipsBandFormat>(format), nullptr) != 0) return nullptr;
  return out;
}

ZarnImage* zarn_crop(ZarnImage* in, int left, int top, int width, int height) {
  VipsImage* out = nullptr;
  if (vips_extract_area(in, &out, left, top, width, height, nullptr) != 0) return nullptr;
  return out;
}

ZarnImage* zarn_icc_to_srgb(ZarnImage* in, int depth) {
  VipsImage* out = nullptr;
  if (vips_icc_transform(in, &out, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_RELATIVE,
                         "depth", depth, nullptr) != 0) {
    return nullptr;
  }
  return out;
}

ZarnImage* zarn_colourspace(ZarnImage* in, int interpretation) {
  VipsImage* out = nullptr;
  if (vips_colourspace(in, &out, static_cast<VipsInterpretation>(interpretation), nullptr) != 0) {
    return nullptr;
  }
  return out;
}

ZarnImage* zarn_memory(ZarnImage* in, const ZarnStop* stop) {
  // An image already in memory is shared, as libvips does: nothing to compute.
  if (stop == nullptr || in->dtype == VIPS_IMAGE_SETBUF || in->dtype == VIPS_IMAGE_SETBUF_FOREIGN) {
    return vips_image_copy_memory(in);
  }
  const ZarnGate gate(in, stop);
  return gate.image != nullptr ? vips_image_copy_memory(gate.image) : nullptr;
}

void* zarn_pixels(ZarnImage* in, size_t* len) { return vips_image_write_to_memory(in, len); }

const void* zarn_memory_pixels(ZarnImage* in, size_t* len) {
  // A memory image (what a decode or vips_image_copy_memory makes) has its
  // buffer attached; asking any other image for its data would render it
  // in place, changing an image that other threads may be reading.
  if (in->dtype != VIPS_IMAGE_SETBUF && in->dtype != VIPS_IMAGE_SETBUF_FOREIGN) return nullptr;
  if (in->data == nullptr) return nullptr;
  *len = VIPS_IMAGE_SIZEOF_IMAGE(in);
  return in->data;
}

ZarnImage* zarn_from_memory_like(const void* data, size_t len, int width, int height, int bands,
                                 int format, int interpretation, ZarnImage* model, int drop_icc) {
  VipsImage* raw = vips_image_new_from_memory_copy(data, len, width, height, bands,
                                                   static_cast<VipsBandFormat>(format));
  if (raw == nullptr) return nullptr;
  VipsImage* out = nullptr;
  int rc =
      vips_copy(raw, &out, "interpretation", static_cast<VipsInterpretation>(interpretation),
                "xres", vips_image_get_xres(model), "yres", vips_image_get_yres(model), nullptr);
  g_object_unref(raw);
  if (rc != 0) return nullptr;

  gchar** names = vips_image_get_fields(model);
  if (names == nullptr) return out;
  for (gchar** p = names; *p != nullptr; ++p) {
    const char* name = *p;
    if (drop_icc && std::strcmp(name, VIPS_META_ICC_NAME) == 0) continue;
    if (isBuiltin(name)) continue;
    GValue value = G_VALUE_INIT;
    if (vips_image_get(model, name, &value) != 0) continue;
    vips_image_set(out, name, &value);
    g_value_unset(&value);
  }
  g_strfreev(names);

  // Setting the EXIF block makes libvips parse it again, which brings back
  // what the block records but the model no longer carries: above all an
  // orientation that autorotation removed, which the savers would write.
  gchar** added = vips_image_get_fields(out);
  if (added == nullptr) return out;
  for (gchar** p = added; *p != nullptr; ++p) {
    if (!isBuiltin(*p) && vips_image_get_typeof(model, *p) == 0) vips_image_remove(out, *p);
  }
  g_strfreev(added);
  return out;
}

char** zarn_fields(ZarnImage* in) { return vips_image_get_fields(in); }

char* zarn_field_string(ZarnImage* in, const char* name) {
  if (vips_image_get_typeof(in, name) == VIPS_TYPE_BLOB) {
    const void* blob = nullptr;
    size_t size = 0;
    if (vips_image_get_blob(in, name, &blob, &size) != 0) return nullptr;
    return g_strdup_printf("<%zu bytes>", size);
  }
  char* text = nullptr;
  if (vips_image_get_as_string(in, name, &text) != 0) return nullptr;
  return text;
}

int zarn_jpegsave(ZarnImage* in, void** buf, size_t* len, int quality, int subsample,
                  int progressive, int optimize, int keep, const ZarnStop* stop) {
  const ZarnGate gate(in, stop);
  if (gate.image == nullptr) return -1;
  return vips_jpegsave_buffer(gate.image, buf, len, "Q", quality, "subsample_mode", subsample,
                              "interlace", progressive, "optimize_coding", optimize, "keep", keep,
                              nullptr);
}

int zarn_palette_bitdepth(int colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

// The palette quantiser reads 8-bit samples and clips wider ones (16-bit
// input came out nearly white), so 16-bit images are shifted down first, as
// libvips does for its 8-bit-only savers. Returns a new reference.
static VipsImage* zarn_eight_bit(VipsImage* in) {
  if (vips_image_get_format(in) != VIPS_FORMAT_USHORT) {
    g_object_ref(in);
    return in;
  }
  VipsImage* shifted = nullptr;
  if (vips_rshift_const1(in, &shifted, 8, nullptr) != 0) return nullptr;
  VipsImage* cast = nullptr;
  int rc = vips_cast(shifted, &cast, VIPS_FORMAT_UCHAR, nullptr);
  g_object_unref(shifted);
  if (rc != 0) return nullptr;
  VipsImage* out = nullptr;
  const VipsInterpretation interp =
      vips_image_get_bands(cast) >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  rc = vips_copy(cast, &out, "interpretation", interp, nullptr);
  g_object_unref(cast);
  return rc == 0 ? out : nullptr;
}

int zarn_pngsave(ZarnImage* in, void** buf, size_t* len, int compression, int palette, int quality,
                 int colours, double dither, int keep, const ZarnStop* stop) {
  const ZarnGate gate(in, stop);
  if (gate.image == nullptr) return -1;
  if (palette) {
    VipsImage* eight = zarn_eight_bit(gate.image);
    if (eight == nullptr) return -1;
    int rc = vips_pngsave_buffer(eight, buf, len, "compression", compression, "palette", TRUE, "Q",
                                 quality, "bitdepth", zarn_palette_bitdepth(colours), "dither",
                                 dither, "effort", 10, "keep", keep, nullptr);
    g_object_unref(eight);
    return rc;
  }
  return vips_pngsave_buffer(gate.image, buf, len, "compression", compression, "filter",
                             VIPS_FOREIGN_PNG_FILTER_ALL, "keep", keep, nullptr);
}

int zarn_webpsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                  int smart_subsample, int alpha_quality, int near_lossless, int keep, int exact,
                  const ZarnStop* stop) {
  const ZarnGate gate(in, stop);
  if (gate.image == nullptr) return -1;
  if (lossless) {
    int q = near_lossless ? quality : 100;
    if (exact) {
      return vips_webpsave_buffer(gate.image, buf, len, "lossless", TRUE, "near_lossless",
                                  near_lossless, "Q", q, "effort", effort, "exact", TRUE, "keep",
                                  keep, nullptr);
    }
    return vips_webpsave_buffer(gate.image, buf, len, "lossless", TRUE, "near_lossless",
                                near_lossless, "Q", q, "effort", effort, "keep", keep, nullptr);
  }
  return vips_webpsave_buffer(gate.image, buf, len, "Q", quality, "effort", effort,
                              "smart_subsample", smart_subsample, "alpha_q", alpha_quality, "keep",
                              keep, nullptr);
}

int zarn_avifsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                  int bit_depth, int subsample, int keep, const ZarnStop* stop) {
  const ZarnGate gate(in, stop);
  if (gate.image == nullptr) return -1;
  if (lossless) {
    return vips_heifsave_buffer(gate.image, buf, len, "compression",
                                VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "lossless", TRUE, "effort",
                                effort, "bitdepth", bit_depth, "subsample_mode",
                                VIPS_FOREIGN_SUBSAMPLE_OFF, "keep", keep, nullptr);
  }
  return vips_heifsave_buffer(
      gate.image, buf, len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "Q", quality,
      "effort", effort, "bitdepth", bit_depth, "subsample_mode", subsample, "keep", keep, nullptr);
}

int zarn_jxlsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                 int keep, const ZarnStop* stop) {
  const ZarnGate gate(in, stop);
  if (gate.image == nullptr) return -1;
  if (lossless) {
    return vips_jxlsave_buffer(gate.image, buf, len, "lossless", TRUE, "effort", effort, "keep",
                               keep, nullptr);
  }
  return vips_jxlsave_buffer(gate.image, buf, len, "Q", quality, "effort", effort, "keep", keep,
                             nullptr);
}

}  // extern "C"
