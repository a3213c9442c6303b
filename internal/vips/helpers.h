// The C helper layer: each function makes one libvips call sequence with a
// fixed option list, takes and returns plain values, releases every
// intermediate reference it made, and never reads libvips' error text (its
// caller does, on the same thread).
#ifndef ZARN_VIPS_HELPERS_H_
#define ZARN_VIPS_HELPERS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _VipsImage;
typedef struct _VipsImage ZarnImage;

// A caller's stop request as libvips' evaluation loops see it. The helpers
// that take one flag their call's own image with libvips' kill flag, which
// the loops test, once requested(ctx) answers non-zero at one of the
// image's "eval" signals. watch(ctx, image) is told the image before it is
// computed and null afterwards, so that a stop request can flag it at once
// from the requesting thread (zarn_set_kill). requested may be asked from
// any thread, from several at once. A null ZarnStop never stops.
typedef struct ZarnStop {
  int (*requested)(void* ctx);
  void (*watch)(void* ctx, ZarnImage* image);
  void* ctx;
} ZarnStop;

// Sets the image's kill flag; any thread may call it while the image lives.
void zarn_set_kill(ZarnImage* image);

// Start-up.
int zarn_init(void);
void zarn_configure(int concurrency);
int zarn_webp_has_exact(void);

// Decoding. Loader names are libvips' static class names.
// The loader libvips picks for the bytes, from their first bytes alone: no
// codec reads them. Null when none recognises them.
const char* zarn_find_loader(const void* data, size_t len);
ZarnImage* zarn_load(const void* data, size_t len, const char** loader, int fail_on_error,
                     const ZarnStop* stop);
int zarn_header(const void* data, size_t len, const char** loader, int* width, int* height,
                int* orientation, int* pages, int* bands, int* format);
ZarnImage* zarn_load_opt(const void* data, size_t len, int shrink, double scale,
                         const ZarnStop* stop);
int zarn_has_icc(ZarnImage* in);
// The ICC profile attached to the image, owned by it; null without one.
const void* zarn_icc(ZarnImage* in, size_t* len);

// Operations; each returns a new reference or null.
ZarnImage* zarn_autorot(ZarnImage* in);
ZarnImage* zarn_resize(ZarnImage* in, double hscale, double vscale);
ZarnImage* zarn_premultiply(ZarnImage* in);
ZarnImage* zarn_unpremultiply(ZarnImage* in);
ZarnImage* zarn_cast(ZarnImage* in, int format);
ZarnImage* zarn_crop(ZarnImage* in, int left, int top, int width, int height);
ZarnImage* zarn_icc_to_srgb(ZarnImage* in, int depth);
ZarnImage* zarn_colourspace(ZarnImage* in, int interpretation);
ZarnImage* zarn_memory(ZarnImage* in, const ZarnStop* stop);

// Pixels out (free the block with g_free) and in.
void* zarn_pixels(ZarnImage* in, size_t* len);
// The samples of an image held whole in memory, owned by the image; null
// for any other image (nothing is rendered or copied).
const void* zarn_memory_pixels(ZarnImage* in, size_t* len);
ZarnImage* zarn_from_memory_like(const void* data, size_t len, int width, int height, int bands,
                                 int format, int interpretation, ZarnImage* model, int drop_icc);

// Metadata: the field names (free with g_strfreev) and one field as text
// (free with g_free), or null when it cannot be read.
char** zarn_fields(ZarnImage* in);
char* zarn_field_string(ZarnImage* in, const char* name);

// Encoders: 0 on success with libvips' buffer in *buf (free with g_free).
int zarn_jpegsave(ZarnImage* in, void** buf, size_t* len, int quality, int subsample,
                  int progressive, int optimize, int keep, const ZarnStop* stop);
int zarn_pngsave(ZarnImage* in, void** buf, size_t* len, int compression, int palette, int quality,
                 int colours, double dither, int keep, const ZarnStop* stop);
int zarn_webpsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                  int smart_subsample, int alpha_quality, int near_lossless, int keep, int exact,
                  const ZarnStop* stop);
int zarn_avifsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                  int bit_depth, int subsample, int keep, const ZarnStop* stop);
int zarn_jxlsave(ZarnImage* in, void** buf, size_t* len, int lossless, int quality, int effort,
                 int keep, const ZarnStop* stop);

// The palette bit depth for a colour count: the smallest of 1, 2, 4 and 8
// bits that holds it (the PNG saver takes no other depths).
int zarn_palette_bitdepth(int colours);

#ifdef __cplusplus
}
#endif

#endif  // ZARN_VIPS_HELPERS_H_
