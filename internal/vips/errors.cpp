// Whose words libvips' error text is.
//
// libvips keeps one error buffer for the whole process. Any thread may
// write to it, and not only when a call fails: the JPEG loader passes on
// libjpeg's warnings of a decode that succeeds, and other steps note what
// they could not use. The words in it at a failure are therefore that
// call's own only when no other call ran at any moment since the buffer
// was last emptied. The gate below keeps exactly that fact: the first call
// to begin while none is in flight empties the buffer; any call that
// begins while another is in flight makes the period shared, and nobody in
// it owns the text. A failure in a shared period runs once more alone: new
// calls wait while it waits for those in flight to end.
#include <fmt/format.h>
#include <vips/vips.h>

#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "vips/detail.h"

namespace vips::detail {
namespace {

class gate {
 public:
  // False only when stop ended the wait.
  bool enter(bool alone, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (alone) {
      ++waitingAlone_;
      const bool free = cv_.wait(lock, stop, [this] { return inFlight_ == 0 && !alone_; });
      --waitingAlone_;
      if (!free) {
        cv_.notify_all();  // calls held off for this one may go
        return false;
      }
      alone_ = true;
    } else {
      // A call waiting to run alone goes first; a stopped call ends at
      // once, so it need not wait for it, only for one that already runs.
      const bool free = cv_.wait(lock, stop, [this] { return !alone_ && waitingAlone_ == 0; });
      if (!free && alone_) return false;
    }
    if (inFlight_++ == 0) {
      vips_error_clear();  // nobody in flight: the text is nobody's
      shared_ = false;
    } else {
      shared_ = true;
    }
    return true;
  }

  void leave(bool alone) {
    std::lock_guard lock(mu_);
    --inFlight_;
    if (alone) alone_ = false;
    if (alone || waitingAlone_ > 0) cv_.notify_all();
  }

  std::optional<base::Error> ownError(std::string_view op) {
    std::lock_guard lock(mu_);
    if (shared_) return std::nullopt;
    return lastError(op);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int inFlight_ = 0;
  int waitingAlone_ = 0;
  bool alone_ = false;   // a call runs alone and holds every other off
  bool shared_ = false;  // calls overlapped since the buffer was emptied
};

gate& theGate() {
  static gate g;
  return g;
}

// Calls of this thread in flight: a call made inside another is part of it.
thread_local int depth = 0;

}  // namespace

Call::Call(Mode mode, const std::stop_token& stop) : alone_(mode == Mode::Alone) {
  if (depth++ > 0) {
    nested_ = true;
    return;
  }
  entered_ = theGate().enter(alone_, stop);
}

Call::~Call() {
  --depth;
  if (!nested_ && entered_) theGate().leave(alone_);
}

std::optional<base::Error> Call::OwnError(std::string_view op) const {
  return theGate().ownError(op);
}

base::Error lastError(std::string_view op) {
  // One locked step: the buffer is shared by every thread of the process.
  char* buffer = vips_error_buffer_copy();
  std::string text(base::TrimASCIISpace(buffer != nullptr ? buffer : ""));
  g_free(buffer);
  if (text.empty()) return noReason(op);
  return base::Error(fmt::format("{}: {}", op, text));
}

base::Error noReason(std::string_view op) {
  return base::Error(fmt::format("{} failed (no reason from libvips)", op));
}

std::optional<base::Error> attempted(std::string_view op, const std::stop_token& stop,
                                     bool (*once)(void*), void* ctx) {
  if (stop.stop_requested()) return base::Canceled();
  {
    const Call call(Call::Mode::Shared, stop);
    if (!call.Entered()) return base::Canceled();
    if (once(ctx)) return std::nullopt;
    // A stop's own failure says nothing worth reading, and the text may be
    // another call's: it stays where it is.
    if (stop.stop_requested()) return base::Canceled();
    if (auto own = call.OwnError(op)) return own;
    // Inside another call of this thread, running alone would wait for
    // that call itself.
    if (call.Nested()) return noReason(op);
  }
  const Call alone(Call::Mode::Alone, stop);
  if (!alone.Entered()) return base::Canceled();
  if (once(ctx)) return std::nullopt;
  if (stop.stop_requested()) return base::Canceled();
  return alone.OwnError(op).value_or(noReason(op));
}

}  // namespace vips::detail
