#include "pipeline/testing.h"

namespace pipeline {
namespace {

using test::Must;
using test::PipelineTest;

vips::Image rgb8(const std::vector<uint8_t>& pix, int w, int h) {
  auto model = vips::test::RGB(w, h);
  return Must(vips::FromPixelsLike(pix, w, h, 3, vips::FormatUChar, vips::InterpSRGB, model, false));
}

TEST_F(PipelineTest, DiffOfIdenticalImagesIsBlackAndScoreIs100) {
  auto img = vips::test::RGB(16, 16);
  auto png = Must(DiffPNG(img, img, 10));
  auto diff = Must(vips::Load(png));
  EXPECT_EQ(diff.Bands(), 4);
  auto pix = Must(diff.Pixels());
  for (size_t i = 0; i < pix.size(); ++i) EXPECT_EQ(pix[i], i % 4 == 3 ? 255 : 0);
  EXPECT_EQ(Must(Score(img, img)), 100);
}

TEST_F(PipelineTest, DiffAmplifiesByGain) {
  std::vector<uint8_t> a(16 * 16 * 3, 100), b = a;
  b[0] = 103;
  auto ia = rgb8(a, 16, 16), ib = rgb8(b, 16, 16);
  for (auto [gain, red] : {std::pair{10.0, 30}, {100.0, 255}, {1.0, 3}}) {
    auto diff = Must(vips::Load(Must(DiffPNG(ia, ib, gain))));
    auto pix = Must(diff.Pixels());
    EXPECT_EQ(pix[0], red) << gain;
    EXPECT_EQ(pix[1], 0);
    EXPECT_EQ(pix[2], 0);
    EXPECT_EQ(pix[3], 255);
  }
  EXPECT_EQ(DiffPNG(ia, vips::test::RGB(16, 17), 1).error().Message(), "size mismatch");
}

TEST_F(PipelineTest, ScoresGreyAgainstColourAndRefusesFloat) {
  auto grey = vips::test::Pattern(16, 16, 1, vips::FormatUChar, vips::InterpBW);
  auto colour = Must(grey.Colourspace(vips::InterpSRGB));
  EXPECT_EQ(Must(Score(grey, colour)), 100);
  auto greyAlpha = vips::test::Pattern(16, 16, 2, vips::FormatUChar, vips::InterpBW);
  EXPECT_EQ(Must(Score(greyAlpha, greyAlpha)), 100);
  auto deep = vips::test::Pattern(16, 16, 3, vips::FormatUShort, vips::InterpRGB16);
  EXPECT_EQ(Must(Score(deep, deep)), 100);
  auto floats = Must(colour.Cast(6));
  EXPECT_EQ(Score(floats, floats).error().Message(), "cannot score sample format 6");
}

TEST_F(PipelineTest, DisplayRenderings) {
  auto img = vips::test::RGB(16, 16);
  auto png = Must(DisplayPNG(img));
  EXPECT_TRUE(Compare(img, Must(vips::Load(png))));
  auto jpeg = Must(DisplayJPEG(img, 92));
  EXPECT_EQ(Must(vips::ReadHeader(jpeg)).Loader, "VipsForeignLoadJpegBuffer");
}

}  // namespace
}  // namespace pipeline
