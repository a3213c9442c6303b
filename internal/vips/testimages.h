// Images drawn for the binding's tests.
#ifndef ZARN_VIPS_TESTIMAGES_H_
#define ZARN_VIPS_TESTIMAGES_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "vips/binding.h"

struct _VipsRegion;

namespace vips::test {

// Starts libvips for a test suite.
void StartVips();

// Fixture that starts libvips for the suite and checks that every test
// releases what it made, intermediate images included.
class LeakCheckedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartVips(); }
  void SetUp() override { live_ = LiveImages(); }
  void TearDown() override { EXPECT_EQ(LiveImages(), live_); }

 private:
  std::int64_t live_ = 0;
};

// A w × h image with a varied pattern in every band. With alpha (the last
// band of a 2- or 4-band image) a third of the pixels are fully transparent
// while their colour stays non-zero.
Image Pattern(int width, int height, int bands, std::int64_t format, std::int64_t interpretation);

// An 8-bit sRGB pattern.
Image RGB(int width, int height);

// An 8-bit sRGB image of one colour, made on demand: cheap at any size.
Image Flat(int width, int height);

// An 8-bit sRGB image of Gaussian noise, which no predictor captures.
Image Noise(int width, int height);

// Counts the pixels that libvips computes of a Counted image and requests a
// stop once more than After of them have been computed.
struct ReadCounter {
  std::atomic<std::int64_t> Pixels{0};
  std::int64_t After = 0;
  std::stop_source Stop;
};

// img computed through a step that counts into counter, which must outlive
// the image.
Image Counted(const Image& img, ReadCounter& counter);

// Holds a render of a Held image in flight: the first pixels that libvips
// computes of it, on one of libvips' worker threads, write the held call's
// own reason ("held: the held call's reason") and wait for Release; every
// computation then fails.
class Hold {
 public:
  // False when no computation began within timeout.
  bool WaitEntered(std::chrono::seconds timeout) {
    return entered_.wait_for(timeout) == std::future_status::ready;
  }
  // Lets the held computations go on, to fail; once is enough.
  void Release() {
    if (!releasing_.exchange(true)) release_.set_value();
  }

 private:
  friend int heldGenerate(_VipsRegion*, void*, void*, void*, int*);
  std::atomic<bool> began_{false};
  std::atomic<bool> releasing_{false};
  std::promise<void> enter_;
  std::shared_future<void> entered_ = enter_.get_future().share();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// An 8-bit sRGB image that hold holds; hold must outlive the image.
Image Held(int width, int height, Hold& hold);

// A copy of img with an int, string or ICC field set.
Image WithInt(const Image& img, const char* name, int value);
Image WithString(const Image& img, const char* name, const char* value);
Image WithResolution(const Image& img, double xres, double yres);

// img converted from sRGB through libvips' built-in profile ("p3", "cmyk"),
// so that it carries that profile.
Image ThroughProfile(const Image& img, const char* profile, int depth = 8);

// A JPEG of an sRGB pattern whose EXIF orientation is the given one.
std::vector<std::uint8_t> OrientedJPEG(int width, int height, int orientation);

// A PNG or JPEG file whose header declares width × height pixels (the PNG's
// IHDR with its checksum, or the JPEG's frame header); the pixel data stays
// that of the small file, so a header probe reports the new size while a
// decode cannot succeed whole.
std::vector<std::uint8_t> WithDeclaredSize(std::vector<std::uint8_t> file, std::uint32_t width,
                                           std::uint32_t height);

// An 8 × 8 JPEG whose frame header says 64 rows: libjpeg warns that the
// data ends early, and the decode succeeds with that warning.
std::vector<std::uint8_t> WarningJPEG();

// An 8 × 8 PNG whose header says 64 rows: its image data runs short, and
// the decode fails.
std::vector<std::uint8_t> ShortPNG();

// An animated WebP of the given number of frames.
std::vector<std::uint8_t> AnimatedWebP(int width, int height, int frames);

// A 137-byte AVIF whose malformed header makes libheif abort the whole
// process once anything parses it: it may only ever be sniffed.
std::vector<std::uint8_t> AbortingAVIF();

// The value of a sample of a 1-band 8-bit image.
int SampleAt(const std::vector<std::uint8_t>& pixels, int width, int x, int y);

// The length of an image's ICC profile, 0 without one.
std::size_t ICCLength(const Image& img);

// Unwraps a result in a test helper; a failure throws, which fails the test
// with the error's message.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

}  // namespace vips::test

// Declares lhs from a result, failing the test with the error when absent.
#define VIPS_ASSIGN_OR_FAIL(lhs, expr)                                   \
  auto lhs##Result = (expr);                                             \
  ASSERT_TRUE(lhs##Result.has_value()) << lhs##Result.error().Message(); \
  auto lhs = std::move(*lhs##Result)

#endif  // ZARN_VIPS_TESTIMAGES_H_
