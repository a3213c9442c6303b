// A stop request ends libvips' work on an image in flight.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vips/binding.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using test::Must;

class StopTest : public test::LeakCheckedTest {};

using Bytes = std::vector<std::uint8_t>;

// Every operation that makes libvips compute pixels, run on img under stop;
// the result's bytes (the encoded file, or the rendered samples).
struct Op {
  std::string name;
  std::function<base::Result<Bytes>(const Image&, std::stop_token)> run;
};

const std::vector<Op>& ops() {
  static const std::vector<Op> all = {
      {"materialize",
       [](const Image& img, std::stop_token stop) -> base::Result<Bytes> {
         auto mem = img.Materialize(stop);
         if (!mem) return std::unexpected(mem.error());
         return mem->Pixels();
       }},
      {"jpeg", [](const Image& img, std::stop_token stop) {
         return img.SaveJPEG(80, SubsampleOn, true, true, KeepNone, stop);
       }},
      {"png", [](const Image& img, std::stop_token stop) {
         return img.SavePNG(1, false, 90, 256, 0, KeepNone, stop);
       }},
      {"png palette", [](const Image& img, std::stop_token stop) {
         return img.SavePNG(1, true, 90, 16, 0, KeepNone, stop);
       }},
      {"webp", [](const Image& img, std::stop_token stop) {
         return img.SaveWebP(false, 80, 0, false, 100, false, KeepNone, stop);
       }},
      {"webp lossless", [](const Image& img, std::stop_token stop) {
         return img.SaveWebP(true, 80, 0, false, 100, false, KeepNone, stop);
       }},
      {"avif", [](const Image& img, std::stop_token stop) {
         return img.SaveAVIF(false, 50, 0, 8, SubsampleOn, KeepNone, stop);
       }},
      {"jxl", [](const Image& img, std::stop_token stop) {
         return img.SaveJXL(false, 80, 1, KeepNone, stop);
       }},
  };
  return all;
}

// A stop requested while libvips computes the image ends the work: far
// fewer pixels than the image has are computed, and the operation fails
// with the cancellation.
TEST_F(StopTest, AStopDuringTheWorkEndsIt) {
  constexpr int kW = 1024, kH = 2048;
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    test::ReadCounter counter;
    counter.After = kW * 16;
    Image img = test::Counted(test::Flat(kW, kH), counter);
    auto r = op.run(img, counter.Stop.get_token());
    EXPECT_TRUE(counter.Stop.stop_requested());
    EXPECT_LT(counter.Pixels.load(), std::int64_t{kW} * kH / 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "context canceled");
  }
}

// A token that is never stopped changes nothing.
TEST_F(StopTest, AnUnstoppedTokenGivesTheSameBytes) {
  Image img = test::RGB(64, 48);
  std::stop_source live;
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(Must(op.run(img, live.get_token())), Must(op.run(img, {})));
  }
}

template <typename T>
std::optional<base::Error> errorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A decode or header read asked to stop fails with the cancellation (and
// leaves nothing open); the same read without a stop succeeds.
TEST_F(StopTest, DecodesAndHeaderReadsStop) {
  const Bytes png = Must(test::RGB(256, 256).SavePNG(1, false, 90, 256, 0, KeepNone));
  const Bytes jpeg = Must(test::RGB(256, 256).SaveJPEG(90, SubsampleOn, false, false, KeepNone));
  const Bytes webp = Must(test::RGB(256, 256).SaveWebP(false, 90, 0, false, 100, false, KeepNone));
  using Decode = std::function<std::optional<base::Error>(const Bytes&, std::stop_token)>;
  const std::pair<std::string, Decode> decodes[] = {
      {"load png", [](const Bytes& b, std::stop_token s) { return errorOf(Load(b, nullptr, s)); }},
      {"load input jpeg",
       [](const Bytes& b, std::stop_token s) { return errorOf(LoadInput(b, nullptr, s)); }},
      {"reduced jpeg", [](const Bytes& b, std::stop_token s) { return errorOf(LoadReduced(b, 2, 1, s)); }},
      {"reduced webp", [](const Bytes& b, std::stop_token s) { return errorOf(LoadReduced(b, 1, 0.5, s)); }},
      {"full png", [](const Bytes& b, std::stop_token s) { return errorOf(LoadReduced(b, 1, 1, s)); }},
      {"header webp", [](const Bytes& b, std::stop_token s) { return errorOf(ReadHeader(b, nullptr, s)); }},
  };
  const Bytes* inputs[] = {&png, &jpeg, &jpeg, &webp, &png, &webp};
  for (std::size_t i = 0; i < std::size(decodes); ++i) {
    SCOPED_TRACE(decodes[i].first);
    std::stop_source live;
    EXPECT_EQ(decodes[i].second(*inputs[i], live.get_token()), std::nullopt);
    std::stop_source stopped;
    stopped.request_stop();
    auto err = decodes[i].second(*inputs[i], stopped.get_token());
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(base::ErrorKind::kCanceled)) << err->Message();
  }
}

}  // namespace
}  // namespace vips
