// Decoding from memory: the full decode, the header probe and the decode
// with shrink-on-load.
#include <vips/vips.h>

#include <vector>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"

namespace vips {
namespace {

// FindLoader, load and ReadHeader all refuse unknown bytes with this exact text, without touching
// libvips' error buffer.
constexpr char kUnrecognised[] = "not a recognised image file";

// libvips works on a copy owned by the call, never on the caller's bytes.
std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> data) {
  return {data.begin(), data.end()};
}

// strict becomes zarn_load's fail_on_error. LoadInput sets it and Load does not, so a JPEG cut in
// half loads with its missing part grey but fails under LoadInput.
base::Result<Image> load(std::span<const std::uint8_t> data, std::string* loader, bool strict,
                         const std::stop_token& stop) {
  if (data.empty()) return base::Fail("empty file");
  // The empty check comes before the stop, and both come before the copy, so a cancelled call
  // copies nothing.
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  std::vector<std::uint8_t> buf = copyOf(data);
  // Bytes of no known kind fail in our own words, outside every call.
  if (zarn_find_loader(buf.data(), buf.size()) == nullptr) return base::Fail(kUnrecognised);
  // zarn_load sets name as soon as it picks a loader, even if decoding then fails. A truncated PNG
  // still reports its PNG loader.
  const char* name = nullptr;
  const detail::StopView view(stop);
  auto img = detail::attemptImage("decode", stop, [&] {
    return zarn_load(buf.data(), buf.size(), &name, strict ? 1 : 0, view.get());
  });
  // Written only when a loader was picked, so bytes refused earlier leave the caller's string
  // unchanged.
  if (name != nullptr && loader != nullptr) *loader = name;
  return img;
}

}  // namespace

base::Result<std::string> FindLoader(std::span<const std::uint8_t> data) {
  if (data.empty()) return base::Fail("empty file");
  // No copy is made here: only the first bytes are inspected and no codec reads them.
  const char* name = zarn_find_loader(data.data(), data.size());
  if (name == nullptr) return base::Fail(kUnrecognised);
  return std::string(name);
}

base::Result<Image> Load(std::span<const std::uint8_t> data, std::string* loader,
                         std::stop_token stop) {
  return load(data, loader, false, stop);
}

base::Result<Image> LoadInput(std::span<const std::uint8_t> data, std::string* loader,
                              std::stop_token stop) {
  return load(data, loader, true, stop);
}

base::Result<Header> ReadHeader(std::span<const std::uint8_t> data, std::string* loader,
                                std::stop_token stop) {
  if (data.empty()) return base::Fail("empty file");
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  std::vector<std::uint8_t> buf = copyOf(data);
  const char* name = zarn_find_loader(buf.data(), buf.size());
  if (name == nullptr) return base::Fail(kUnrecognised);
  if (loader != nullptr) *loader = name;
  int width = 0, height = 0, orientation = 1, pages = 1, bands = 0, format = 0;
  // zarn_header may replace name, and Header takes the name the call left.
  ZARN_RETURN_IF_ERROR(detail::attempt("read header", stop, [&] {
    return zarn_header(buf.data(), buf.size(), &name, &width, &height, &orientation, &pages,
                       &bands, &format);
  }));
  return Header{name, width, height, orientation, pages, bands, format};
}

base::Result<Image> LoadReduced(std::span<const std::uint8_t> data, std::int64_t shrink,
                                double scale, std::stop_token stop) {
  constexpr std::string_view kOp = "decode";
  // Only a shrink that reaches libvips needs to fit its int.
  int shrinkArg = 1;
  // A shrink below 2 means none and passes 1, so zero or negative values are never range-checked.
  // A shrink of 1<<33 fails with "decode: shrink 8589934592 is out of range".
  if (shrink >= 2) {
    ZARN_TRY(auto s, detail::toInt(kOp, "shrink", shrink));
    shrinkArg = s;
  }
  // Unlike load, empty or unrecognised bytes go straight to libvips, so their failures carry its
  // text behind the "decode: " prefix.
  if (stop.stop_requested()) return std::unexpected(base::Canceled());
  std::vector<std::uint8_t> buf = copyOf(data);
  // The view must outlive the attempt, because zarn_load_opt receives a pointer into it.
  const detail::StopView view(stop);
  return detail::attemptImage(kOp, stop, [&] {
    return zarn_load_opt(buf.data(), buf.size(), shrinkArg, scale, view.get());
  });
}

}  // namespace vips
