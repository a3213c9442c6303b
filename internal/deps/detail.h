// Internals of the dependency check, open to its tests.
#ifndef ZARN_DEPS_DETAIL_H_
#define ZARN_DEPS_DETAIL_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deps/deps.h"
#include "vips/binding.h"

namespace deps::detail {

// The probe: a 16 x 16 RGBA PNG whose samples in order are (i * 7) mod 256;
// every pixel is partly transparent.
base::Result<std::vector<uint8_t>> probePNG();

// Everything before the first line feed.
std::string_view firstLine(std::string_view text);

using ProbeFn = std::function<base::Result<std::vector<uint8_t>>()>;

// Check as if libvips reported version and a WebP saver with or without
// the "exact" option, with probes made by probe.
Status check(const vips::VersionInfo& version, bool webpExact, const ProbeFn& probe);

}  // namespace deps::detail

#endif  // ZARN_DEPS_DETAIL_H_
