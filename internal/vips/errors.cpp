// Whose words libvips' error text is.
//
// Stock libvips keeps one error buffer for the whole process. Any thread may
// write to it, and not only when a call fails: the JPEG loader passes on
// libjpeg's warnings of a decode that succeeds, and other steps note what
// they could not use. Our build of libvips routes the text instead: while a
// thread has a route, what it writes, and what libvips' worker threads write
// for the work it started, goes to a buffer of that route's own. Every call
// runs with a route of its own, so a failure reads exactly its own words,
// whatever runs beside it, and no call ever waits for another.
#include <fmt/format.h>
#include <vips/vips.h>

#include "base/text.h"
#include "vips/detail.h"

namespace vips::detail {

Call::Call() : outer_(vips_error_route_begin()) {}

Call::~Call() { vips_error_route_end(outer_); }

base::Error lastError(std::string_view op) {
  // One locked step: worker threads of the call may still be appending.
  char* buffer = vips_error_buffer_copy();
  std::string text(base::TrimASCIISpace(buffer != nullptr ? buffer : ""));
  g_free(buffer);
  if (text.empty()) return noReason(op);
  return base::Error(fmt::format("{}: {}", op, text));
}

base::Error noReason(std::string_view op) {
  return base::Error(fmt::format("{} failed (no reason from libvips)", op));
}

base::Error failure(std::string_view op, const std::stop_token& stop) {
  // A stop's own failure says nothing worth reading.
  if (stop.stop_requested()) return base::Canceled();
  return lastError(op);
}

}  // namespace vips::detail
