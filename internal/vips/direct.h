// Decoders that skip libvips' loaders for still images of the common kinds.
// libvips' loaders hand a decoded picture on a line or a strip at a time
// through a cache and copy it on the way, which for a 2 MP image takes as
// long as the decode; these decode with the codec library straight into
// the image's memory. libvips still reads the header and the metadata, and
// each decoder asks its library for what libvips' loader asks, so the image
// is the one that loader makes.
#ifndef ZARN_VIPS_DIRECT_H_
#define ZARN_VIPS_DIRECT_H_

#include <vips/vips.h>

#include <cstddef>

#include "vips/helpers.h"

extern "C" {

// The file decoded directly when loader (libvips' class name for it) is a
// kind these take. Null for any other file, for one its decoder refuses
// (the caller then uses libvips' loader) and when stop is requested; such a
// refusal leaves libvips' error text as it was: other threads may be about
// to read theirs. Null with *failed set when libvips itself fails on the
// file (its header cannot be read, or there is no memory for the image):
// its loader would fail the same way, so the decode has failed, and the
// text libvips added says why, once.
VipsImage* zarn_load_direct(const char* loader, const void* data, size_t len, const ZarnStop* stop, bool* failed);

// Whether stop (which may be null) is requested.
bool zarn_stop_requested(const ZarnStop* stop);

// The file decoded by decode into a memory image that carries libvips'
// header and metadata for it, allocated to the header's size, bands and
// format; null when accept refuses the header or decode fails, and null
// with *failed set when libvips fails (as zarn_load_direct). decode adds no
// libvips error text.
VipsImage* zarn_decode_direct(const void* data, size_t len, const ZarnStop* stop, bool* failed,
                              bool (*accept)(VipsImage* header),
                              bool (*decode)(const void* data, size_t len, const ZarnStop* stop, VipsImage* out));

// The decoders, each for the files its comment in its file names; a decoder
// that can be interrupted gives up when stop is requested.
VipsImage* zarn_load_jpeg(const void* data, size_t len, const ZarnStop* stop, bool* failed);
VipsImage* zarn_load_webp(const void* data, size_t len, const ZarnStop* stop, bool* failed);
VipsImage* zarn_load_heif(const void* data, size_t len, const ZarnStop* stop, bool* failed);
VipsImage* zarn_load_jxl(const void* data, size_t len, const ZarnStop* stop, bool* failed);
}

#endif  // ZARN_VIPS_DIRECT_H_
