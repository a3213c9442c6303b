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
// "<op>: <text>", or noReason(op) when there is none. The text is the
// whole process's: only a Call that owns it reads it (below), and start-up,
// which runs before any other call.
base::Error lastError(std::string_view op);

// "<op> failed (no reason from libvips)": the step is all there is to say.
base::Error noReason(std::string_view op);

// One libvips call sequence in flight, as libvips' error text sees it: the
// text written while it runs is its own only when no other call ran at any
// moment of it (see errors.cpp). Every sequence that may write the text
// runs as one, on one thread. A call made inside another of the same
// thread is part of that one.
class Call {
 public:
  enum class Mode {
    Shared,  // runs beside other calls
    Alone,   // waits until no other call runs, and holds new ones off
  };
  explicit Call(Mode mode = Mode::Shared, const std::stop_token& stop = {});
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // False when stop ended the wait to begin: the call must not run.
  bool Entered() const { return entered_ || nested_; }
  bool Nested() const { return nested_; }

  // The pending text as the error of op (lastError) when it can only be
  // this call's; none when another call overlapped it.
  std::optional<base::Error> OwnError(std::string_view op) const;

 private:
  bool alone_ = false;
  bool nested_ = false;
  bool entered_ = false;
};

// Runs once(ctx), one attempt at a helper call that answers success, as a
// Call, and gives none on success or the error of op: the cancellation once
// stop has fired (libvips' text is left alone), else the call's own words.
// A failure whose words cannot be told from another call's is tried once
// more alone, so that they can; none is then the outcome if it succeeds.
std::optional<base::Error> attempted(std::string_view op, const std::stop_token& stop,
                                     bool (*once)(void*), void* ctx);

// Whether a helper's result is success: an image or a block, or 0.
inline bool succeeded(const void* made) { return made != nullptr; }
inline bool succeeded(int rc) { return rc == 0; }

// attempted() for run, a helper call that gives an image or a status: its
// result, or the error of op. run may be called twice.
template <typename Run>
auto attempt(std::string_view op, const std::stop_token& stop, Run&& run)
    -> base::Result<std::invoke_result_t<Run&>> {
  struct state {
    Run& run;
    std::invoke_result_t<Run&> result{};
  } s{run};
  auto once = [](void* p) {
    auto& st = *static_cast<state*>(p);
    st.result = st.run();
    return succeeded(st.result);
  };
  if (auto err = attempted(op, stop, once, &s)) return std::unexpected(std::move(*err));
  return s.result;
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
