// Start-up of libvips, the version query and the error convention.
#include <fmt/format.h>
#include <vips/vips.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {

// These equalities let the public constants pass to libvips unchanged; a mismatch stops the build.
static_assert(FormatUChar == VIPS_FORMAT_UCHAR);
static_assert(FormatUShort == VIPS_FORMAT_USHORT);
static_assert(InterpBW == VIPS_INTERPRETATION_B_W);
static_assert(InterpCMYK == VIPS_INTERPRETATION_CMYK);
static_assert(InterpSRGB == VIPS_INTERPRETATION_sRGB);
static_assert(InterpRGB16 == VIPS_INTERPRETATION_RGB16);
static_assert(InterpGrey16 == VIPS_INTERPRETATION_GREY16);
static_assert(KeepNone == VIPS_FOREIGN_KEEP_NONE);
static_assert(KeepICC == VIPS_FOREIGN_KEEP_ICC);
static_assert(KeepAll == VIPS_FOREIGN_KEEP_ALL);
static_assert(SubsampleOn == VIPS_FOREIGN_SUBSAMPLE_ON);
static_assert(SubsampleOff == VIPS_FOREIGN_SUBSAMPLE_OFF);

namespace {

std::once_flag initOnce;
std::optional<base::Error> initError;  // written once inside initOnce
// Set once by start and read through webpExact from any thread.
std::atomic<bool> webpHasExact{false};

// libvips stays quiet about its warnings unless the user asked for them.
void silenceWarnings() {
  // A VIPS_WARNING already set, even to the empty string, is left as it is; an empty
  // ZARN_VIPS_WARNINGS counts as unset.
  if (std::getenv("VIPS_WARNING") != nullptr) return;
  const char* keep = std::getenv("ZARN_VIPS_WARNINGS");
  if (keep != nullptr && *keep != '\0') return;
  setenv("VIPS_WARNING", "0", 1);
}

void start(int concurrency) {
  silenceWarnings();
  // On failure the error is kept and configuration and the WebP probe are skipped, so webpExact
  // stays false.
  if (zarn_init() != 0) {
    initError = detail::lastError("vips init");
    return;
  }
  zarn_configure(concurrency);
  webpHasExact.store(zarn_webp_has_exact() != 0);
}

}  // namespace

base::Status Init(int concurrency) {
  // The first call's concurrency wins; later calls run nothing and return the stored outcome.
  std::call_once(initOnce, start, concurrency);
  if (initError) return std::unexpected(*initError);
  return {};
}

VersionInfo Version() { return {vips_version(0), vips_version(1), vips_version(2)}; }

bool WebPExact() { return detail::webpExact(); }

namespace detail {

bool webpExact() { return webpHasExact.load(); }

base::Result<int> toInt(std::string_view op, std::string_view what, std::int64_t v) {
  // Bounds are those of int, e.g. 2^32 gives "crop: left 4294967296 is out of range" while -5
  // passes.
  if (v < INT_MIN || v > INT_MAX) return base::Failf("{}: {} {} is out of range", op, what, v);
  return static_cast<int>(v);
}

}  // namespace detail
}  // namespace vips
