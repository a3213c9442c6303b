/*
 * Follows and builds Error cause chains.
 */
#include "base/error.h"

namespace base {

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error Error::Wrap(std::string_view context, Error cause) {
  // The message copies the cause's whole text, and the cause itself is kept for Find.
  Error e(fmt::format("{}: {}", context, cause.message_));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

}  // namespace base
