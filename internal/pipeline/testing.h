// Shared set-up of the pipeline's tests.
#ifndef ZARN_PIPELINE_TESTING_H_
#define ZARN_PIPELINE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "vips/binding.h"
#include "vips/testimages.h"

namespace pipeline::test {

using vips::test::Must;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init());
    live_ = vips::LiveImages();
  }
  // Every test ends with no image of its own left open.
  void TearDown() override { EXPECT_EQ(vips::LiveImages(), live_); }

  int64_t live_ = 0;
};

// Settings that pass validation: lossy WebP, metadata stripped.
inline settings::Settings Lossy(const char* format = "webp") {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = "lossy";
  s.Metadata = "strip";
  return s;
}

inline settings::Settings Lossless(const char* format) {
  settings::Settings s = Lossy(format);
  s.Mode = "lossless";
  return s;
}

// A lossless PNG of a w x h 8-bit sRGB pattern.
inline std::vector<uint8_t> PatternPNG(int w, int h, int bands = 3) {
  vips::Image img = vips::test::Pattern(w, h, bands, vips::FormatUChar,
                                        bands <= 2 ? vips::InterpBW : vips::InterpSRGB);
  return Must(img.SavePNG(1, false, 100, 256, 0, vips::KeepNone));
}

inline std::vector<uint8_t> PatternJPEG(int w, int h) {
  return Must(vips::test::RGB(w, h).SaveJPEG(90, vips::SubsampleOn, false, false, vips::KeepNone));
}

inline std::vector<uint8_t> PatternWebP(int w, int h) {
  return Must(vips::test::RGB(w, h).SaveWebP(false, 80, 0, false, 100, false, vips::KeepNone));
}

}  // namespace pipeline::test

#endif  // ZARN_PIPELINE_TESTING_H_
