// Module-internal parts of the binding shared by its source files.
#ifndef ZARN_VIPS_DETAIL_H_
#define ZARN_VIPS_DETAIL_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "vips/binding.h"

namespace vips {

// Reaches the reference inside a handle, and makes handles, for this module.
struct ImageAccess {
  static _VipsImage* Ref(const Image& image) { return image.ref_; }
  static Image Own(_VipsImage* ref) { return Image(ref); }
};

namespace detail {

// True when the WebP saver can keep the colour under transparent pixels
// (its "exact" option); probed once at start-up.
bool webpExact();

// Takes libvips' pending error text, clearing it, as the error of op:
// "<op>: <text>" or "<op>: unknown libvips error".
base::Error lastError(std::string_view op);

// A new handle owning ref, or the pending error of op when ref is null.
base::Result<Image> wrap(_VipsImage* ref, std::string_view op);

// v as a libvips int, or an error of op naming the argument.
base::Result<int> toInt(std::string_view op, std::string_view what, std::int64_t v);

}  // namespace detail
}  // namespace vips

#endif  // ZARN_VIPS_DETAIL_H_
