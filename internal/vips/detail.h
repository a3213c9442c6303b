// Module-internal parts of the binding shared by its source files.
#ifndef ZARN_VIPS_DETAIL_H_
#define ZARN_VIPS_DETAIL_H_

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "vips/binding.h"
#include "vips/helpers.h"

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
// "<op>: <text>", or "<op> failed (no reason from libvips)" when there is
// none. Call it right after the libvips call that failed, on its thread,
// and only then: the text is the whole process's, and code whose calls did
// not fail leaves it to the failure it belongs to.
base::Error lastError(std::string_view op);

// A new handle owning ref, or the pending error of op when ref is null.
base::Result<Image> wrap(_VipsImage* ref, std::string_view op);

// A stop token as the helpers take it; get() is null when the token can
// never fire, so that libvips is then called exactly as without one. While
// a helper computes an image, a stop request flags it at once from the
// requesting thread; the helper's "eval" check covers a request that came
// before libvips started, which clears the flag.
class StopView {
 public:
  explicit StopView(std::stop_token stop)
      : stop_(std::move(stop)), view_{&StopView::requested, &StopView::watch, this} {}
  StopView(const StopView&) = delete;
  StopView& operator=(const StopView&) = delete;

  const ZarnStop* get() const { return stop_.stop_possible() ? &view_ : nullptr; }

 private:
  struct kill {
    ZarnImage* image;
    void operator()() const { zarn_set_kill(image); }
  };
  static int requested(void* self) {
    return static_cast<StopView*>(self)->stop_.stop_requested() ? 1 : 0;
  }
  // Runs on the helper's thread; dropping the callback waits for a running one.
  static void watch(void* self, ZarnImage* image) {
    auto* view = static_cast<StopView*>(self);
    view->onStop_.reset();
    if (image != nullptr) view->onStop_.emplace(view->stop_, kill{image});
  }
  std::stop_token stop_;
  ZarnStop view_;
  std::optional<std::stop_callback<kill>> onStop_;
};

// The error of a failed helper: the cancellation once stop has fired (the
// kill flag's text is dropped), else lastError(op).
base::Error failure(std::string_view op, const std::stop_token& stop);

// wrap, with a failure read through failure().
base::Result<Image> wrap(_VipsImage* ref, std::string_view op, const std::stop_token& stop);

// v as a libvips int, or an error of op naming the argument.
base::Result<int> toInt(std::string_view op, std::string_view what, std::int64_t v);

}  // namespace detail
}  // namespace vips

#endif  // ZARN_VIPS_DETAIL_H_
