// Outputs of an input whose EXIF orientation turns it: the pixels are made
// upright once, so no output may ask a viewer to turn them again.
#include <string>

#include <fmt/format.h>

#include "pipeline/testing.h"

namespace pipeline {
namespace {

using test::Lossy;
using test::PipelineTest;

// Stored 32 x 48, shown 48 x 32.
std::vector<uint8_t> turnedJPEG() { return vips::test::OrientedJPEG(32, 48, 6); }

// One edit with the upright size it must produce, after the input has been turned.
struct Edit {
  const char* name;
  adjust::Params params;
  int64_t w, h;  // the upright size after the edit
};

// The crop takes the middle half of the width of the upright 48x32 image, giving 24x32. Both
// copies the exposure and then adds the same crop.
std::vector<Edit> edits() {
  adjust::Params exposure;
  exposure.Exposure = 0.3;
  adjust::Params crop;
  crop.Crop = adjust::Crop{0.25, 0, 0.5, 1};
  adjust::Params both = exposure;
  both.Crop = crop.Crop;
  return {{"no adjustment", {}, 48, 32},
          {"exposure", exposure, 48, 32},
          {"crop", crop, 24, 32},
          {"crop and exposure", both, 24, 32}};
}

// A compression mode, and whether that run searches for a target quality.
struct Mode {
  const char* name;
  const char* mode;
  bool target;
};

// Every output format, edit, metadata choice and mode is combined. Each output must have the
// upright size, with no orientation left in its header or EXIF.
TEST_F(PipelineTest, UprightOutputsCarryNoTurn) {
  const auto jpeg = turnedJPEG();
  const Mode modes[] = {{"fixed", "lossy", false}, {"target", "lossy", true},
                        {"lossless", "lossless", false}};
  for (const char* format : {"keep", "jpeg", "png", "webp", "avif", "jxl"}) {
    for (const Edit& edit : edits()) {
      for (const char* metadata : {"all", "icc", "strip"}) {
        for (const Mode& mode : modes) {
          settings::Settings s = Lossy(format);
          s.Metadata = metadata;
          s.Mode = mode.mode;
          // The target of 70, searched over qualities 60..70, is enabled only in the target mode.
          s.Target = settings::Target{mode.target, 70, 60, 70};
          // Keep resolves against the JPEG input, so it writes JPEG and lossless runs for it are
          // skipped.
          const std::string out = s.OutputFormat("jpeg");
          if (s.Mode == "lossless" && !settings::SupportsLossless(out)) continue;
          SCOPED_TRACE(fmt::format("{} {} {} {}", format, edit.name, metadata, mode.name));

          auto r = ProcessEdited({}, jpeg, s, edit.params, {.KeepImages = true, .Score = true});
          if (!r) {
            ADD_FAILURE() << r.error().Message();
            continue;
          }
          // The kept images move out of the result, so the test owns them.
          vips::Image prepared = std::move(r->Prepared).value();
          vips::Image decoded = std::move(r->Decoded).value();
          EXPECT_EQ(prepared.Width(), edit.w);
          EXPECT_EQ(prepared.Height(), edit.h);
          EXPECT_EQ(r->W, edit.w);
          EXPECT_EQ(r->H, edit.h);
          EXPECT_EQ(decoded.Width(), edit.w);
          EXPECT_EQ(decoded.Height(), edit.h);
          auto header = vips::ReadHeader(r->Encoded);
          // An unreadable header counts as 0 and fails; 1 means the stored pixels are already
          // upright.
          EXPECT_EQ(header ? header->Orientation : 0, 1);
          // The EXIF block too, which some loaders read past.
          auto fields = decoded.Fields();
          if (fields.contains("exif-ifd0-Orientation")) {
            EXPECT_TRUE(fields["exif-ifd0-Orientation"].starts_with("1 "))
                << fields["exif-ifd0-Orientation"];
          }
          EXPECT_TRUE(r->Score.has_value());
          // Only lossless runs verify their output.
          EXPECT_EQ(r->Verified, s.Mode == "lossless");
        }
      }
    }
  }
}

}  // namespace
}  // namespace pipeline
