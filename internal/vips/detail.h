// Module-internal parts of the binding shared by its source files.
#ifndef ZARN_VIPS_DETAIL_H_
#define ZARN_VIPS_DETAIL_H_

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "vips/binding.h"
#include "vips/helpers.h"

struct _VipsErrorRoute;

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

// Takes the pending error text of this thread's Call, clearing it, as the
// error of op: "<op>: <text>", or noReason(op) when there is none. Outside
// every Call it takes the process's text: start-up, which runs before any
// other call, and images that tests make.
base::Error lastError(std::string_view op);

// "<op> failed (no reason from libvips)": the step is all there is to say.
base::Error noReason(std::string_view op);

// One libvips call sequence in flight, with libvips' error text of its own:
// what it writes, and what libvips' worker threads write for it, reaches
// neither the process's text nor any other call's (see errors.cpp). Every
// sequence that may write the text runs as one, on one thread.
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  _VipsErrorRoute* outer_;  // the route this thread had before
};

// The error of op for a helper call that failed as a Call: the cancellation
// once stop has fired, else the call's own words.
base::Error failure(std::string_view op, const std::stop_token& stop);

// Whether a helper's result is success: an image or a block, or 0.
inline bool succeeded(const void* made) { return made != nullptr; }
inline bool succeeded(int rc) { return rc == 0; }

// Runs run, a helper call that gives an image or a status, as a Call: its
// result, or the error of op.
template <typename Run>
auto attempt(std::string_view op, const std::stop_token& stop, Run&& run)
    -> base::Result<std::invoke_result_t<Run&>> {
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  const Call call;
  auto result = run();
  if (!succeeded(result)) return std::unexpected(failure(op, stop));
  return result;
}

// attempt() for a helper that makes an image: a new handle owning it.
template <typename Run>
base::Result<Image> attemptImage(std::string_view op, const std::stop_token& stop, Run&& run) {
  ZARN_TRY(auto ref, attempt(op, stop, run));
  return ImageAccess::Own(ref);
}

// A new handle owning ref, or the pending error of op when ref is null;
// for code that makes images outside every other call (tests).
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

// v as a libvips int, or an error of op naming the argument.
base::Result<int> toInt(std::string_view op, std::string_view what, std::int64_t v);

}  // namespace detail
}  // namespace vips

#endif  // ZARN_VIPS_DETAIL_H_
