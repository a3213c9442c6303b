/*
 * Keeps the process-wide Hooks behind one mutex. CurrentHooks installs the pipeline's hooks on
 * first use. ScopedHooks swaps in replacements and, when it ends, restores the saved set, which
 * may still be unset.
 */
#include "bulk/hooks.h"

#include <mutex>

namespace bulk::detail {
namespace {

std::mutex& hooksMutex() {
  static std::mutex mu;
  return mu;
}

// Unset until the first run or replacement.
std::optional<Hooks>& installed() {
  static std::optional<Hooks> hooks;
  return hooks;
}

}  // namespace

Hooks CurrentHooks() {
  std::lock_guard lock(hooksMutex());
  if (!installed()) installed() = PipelineHooks();
  return *installed();
}

ScopedHooks::ScopedHooks(Hooks hooks) {
  std::lock_guard lock(hooksMutex());
  saved_ = installed();
  installed() = std::move(hooks);
}

ScopedHooks::~ScopedHooks() {
  std::lock_guard lock(hooksMutex());
  installed() = std::move(saved_);
}

}  // namespace bulk::detail
