#include <algorithm>
#include <bit>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <tuple>

#include "pipeline/detail.h"
#include "pipeline/testing.h"
#include "pngenc/chunks_testing.h"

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

void expectSameFloats(const metric::Image& got, const metric::Image& want, const char* what) {
  EXPECT_EQ(got.W, want.W) << what;
  EXPECT_EQ(got.H, want.H) << what;
  EXPECT_TRUE(got.Pix == want.Pix) << what;  // to the bit
  ASSERT_EQ(got.Alpha.has_value(), want.Alpha.has_value()) << what;
  if (want.Alpha) {
    EXPECT_TRUE(*got.Alpha == *want.Alpha) << what;
  }
}

// The metric form equals the metric's own converters on every kind of
// image, lazy or held in memory, also when a buffer that held another
// image of another size or layout is reused (also after a stopped
// conversion into it), and when a large image is converted in parts. A
// stopped conversion gives no image.
TEST_F(PipelineTest, MetricFormMatchesTheMetricsConverters) {
  const std::tuple<int, int, int, int64_t, int64_t> kinds[] = {
      {23, 17, 3, vips::FormatUChar, vips::InterpSRGB},
      {9, 31, 4, vips::FormatUChar, vips::InterpSRGB},
      {23, 17, 3, vips::FormatUShort, vips::InterpRGB16},
      {16, 8, 4, vips::FormatUShort, vips::InterpRGB16},
      {23, 17, 3, vips::FormatUChar, vips::InterpSRGB},
      // Large enough that the conversion is split over several workers.
      {401, 300, 4, vips::FormatUChar, vips::InterpSRGB},
      {401, 300, 3, vips::FormatUShort, vips::InterpRGB16},
  };
  metric::Image reused;
  std::stop_source stopped;
  stopped.request_stop();
  for (const auto& [w, h, bands, format, interp] : kinds) {
    auto lazy = vips::test::Pattern(w, h, bands, format, interp);
    auto pix = Must(lazy.Pixels());
    auto want = Must(format == vips::FormatUChar ? metric::FromRGB8(pix, w, h, bands)
                                                 : metric::FromRGB16(pix, w, h, bands));
    auto inMemory = Must(lazy.Materialize());
    ASSERT_FALSE(inMemory.MemoryPixels().empty());
    for (const vips::Image* img : {&lazy, &inMemory}) {
      expectSameFloats(Must(detail::toMetric(*img)), want, "fresh");
      auto none = detail::toMetric(*img, stopped.get_token());
      ASSERT_FALSE(none);
      EXPECT_TRUE(none.error().Is(base::ErrorKind::kCanceled));
      // Stopped, a buffer that must grow gives no image; one of the right
      // size is filled at once.
      if (auto st = detail::toMetricInto(*img, reused, stopped.get_token()); !st) {
        EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));
        EXPECT_EQ(reused.W, 0);
      }
      ASSERT_TRUE(detail::toMetricInto(*img, reused));
      expectSameFloats(reused, want, "reused");
    }
  }
}

// A search's probes share one scorer; each score is the lone score's.
TEST_F(PipelineTest, ProbesOfOneScorerScoreAsAlone) {
  auto img = Must(vips::test::RGB(48, 40).Materialize());
  settings::Settings s = test::Lossy("jpeg");
  detail::Scorer scorer(Must(detail::toMetric(img)));
  for (int64_t q : {90, 30, 60}) {
    auto tried = Must(detail::evaluateQuality({}, img, "jpeg", s, scorer, q));
    EXPECT_EQ(tried.Score, Must(Score(img, tried.Decoded))) << q;
    EXPECT_EQ(tried.Bytes, Must(detail::encode(img, "jpeg", s, q))) << q;
  }
}

// A kept reference scores every image as Score does, to the bit, failures
// included, in any order and after a failure.
TEST_F(PipelineTest, ScoreReferenceScoresAsScore) {
  using vips::test::Pattern;
  auto decodedAt = [](const vips::Image& img, int64_t q) {
    return Must(vips::Load(Must(img.SaveJPEG(q, vips::SubsampleOn, false, false, vips::KeepNone))));
  };
  auto rgb = Must(vips::test::RGB(48, 40).Materialize());
  auto rgba = Pattern(48, 40, 4, vips::FormatUChar, vips::InterpSRGB);
  auto deep = Pattern(48, 40, 3, vips::FormatUShort, vips::InterpRGB16);
  auto grey = Pattern(48, 40, 1, vips::FormatUChar, vips::InterpBW);
  auto other = vips::test::RGB(40, 48);
  auto floats = Must(rgb.Cast(6));
  for (const vips::Image* ref : {&rgb, &rgba, &deep, &grey}) {
    const vips::Image jpeg30 = decodedAt(*ref, 30), jpeg90 = decodedAt(*ref, 90);
    auto kept = Must(ScoreReference::Make(*ref));
    const vips::Image* dists[] = {&jpeg90, &jpeg30, &other, &rgb, &floats, &rgba, &jpeg30, &grey};
    for (const vips::Image* dist : dists) {
      auto want = Score(*ref, *dist);
      auto got = kept.Score(*dist);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want));
      } else {
        EXPECT_EQ(got.error().Message(), want.error().Message());
      }
    }
  }
  auto refused = ScoreReference::Make(floats);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), Score(floats, rgb).error().Message());
}

// A stop ends the score, the kept reference's score and the difference
// image with the cancellation; the kept reference scores on afterwards.
TEST_F(PipelineTest, AStopEndsScoresAndTheDifferenceImage) {
  auto ref = vips::test::Pattern(48, 40, 3, vips::FormatUChar, vips::InterpSRGB);
  auto dist = Must(vips::Load(Must(ref.SaveJPEG(40, vips::SubsampleOn, false, false, vips::KeepNone))));
  std::stop_source stop;
  stop.request_stop();
  auto kept = Must(ScoreReference::Make(ref));
  // The error of a call, or a plain one when it succeeded.
  auto errorOf = [](const auto& r) { return r ? base::Error("no error") : r.error(); };
  struct Case {
    std::string name;
    std::function<base::Error()> run;
  } cases[] = {
      {"score", [&] { return errorOf(Score(ref, dist, stop.get_token())); }},
      {"kept reference", [&] { return errorOf(kept.Score(dist, stop.get_token())); }},
      {"difference image", [&] { return errorOf(DiffPNG(ref, dist, 10, stop.get_token())); }},
  };
  for (const auto& c : cases) {
    const base::Error err = c.run();
    EXPECT_TRUE(err.Is(base::ErrorKind::kCanceled)) << c.name << ": " << err.Message();
  }
  EXPECT_EQ(std::bit_cast<uint64_t>(Must(kept.Score(dist))), std::bit_cast<uint64_t>(Must(Score(ref, dist))));
}

// The display PNG decodes to what libvips' own saver at compression 1
// gives: the same samples, layout and profile, for every kind of image the
// server shows (decoded outputs and prepared images) and for the kinds
// libvips converts on saving.
TEST_F(PipelineTest, DisplayPNGKeepsTheSaversPixels) {
  using vips::test::Pattern;
  using vips::test::ThroughProfile;
  auto decodedJPEG = [] { return Must(vips::Load(test::PatternJPEG(64, 48))); };
  // One grey band of the model's samples, carrying the model's metadata and
  // so its profile.
  auto greyUnder = [](const vips::Image& model) {
    auto pix = Must(model.Pixels());
    const size_t sample = model.BandFormat() == vips::FormatUShort ? 2 : 1;
    std::vector<uint8_t> grey;
    for (size_t at = 0; at < pix.size(); at += 3 * sample) {
      grey.insert(grey.end(), pix.begin() + static_cast<std::ptrdiff_t>(at),
                  pix.begin() + static_cast<std::ptrdiff_t>(at + sample));
    }
    return Must(vips::FromPixelsLike(grey, model.Width(), model.Height(), 1, model.BandFormat(),
                                     sample == 2 ? vips::InterpGrey16 : vips::InterpBW, model, false));
  };
  struct Case {
    const char* name;
    vips::Image img;
  };
  Case cases[] = {
      {"rgb", Pattern(301, 700, 3, vips::FormatUChar, vips::InterpSRGB)},
      {"rgba", Pattern(33, 17, 4, vips::FormatUChar, vips::InterpSRGB)},
      {"grey", Pattern(33, 17, 1, vips::FormatUChar, vips::InterpBW)},
      {"grey and alpha", Pattern(33, 17, 2, vips::FormatUChar, vips::InterpBW)},
      {"rgb16", Pattern(301, 700, 3, vips::FormatUShort, vips::InterpRGB16)},
      {"rgba16", Pattern(33, 17, 4, vips::FormatUShort, vips::InterpRGB16)},
      {"grey16", Pattern(33, 17, 1, vips::FormatUShort, vips::InterpGrey16)},
      {"grey16 and alpha", Pattern(33, 17, 2, vips::FormatUShort, vips::InterpGrey16)},
      {"in memory", Must(Pattern(40, 30, 3, vips::FormatUChar, vips::InterpSRGB).Materialize())},
      {"decoded jpeg", decodedJPEG()},
      {"with a profile", ThroughProfile(vips::test::RGB(40, 30), "p3")},
      {"16 bits with a profile", ThroughProfile(vips::test::RGB(40, 30), "p3", 16)},
      {"16 bits called sRGB", Pattern(33, 17, 3, vips::FormatUShort, vips::InterpSRGB)},
      {"cmyk", ThroughProfile(vips::test::RGB(40, 30), "cmyk")},
      // Grey pixels under a colour profile, as a grey JPEG may carry: the
      // saver leaves the profile out.
      {"grey with an rgb profile", greyUnder(ThroughProfile(vips::test::RGB(40, 30), "p3"))},
      {"grey16 with an rgb profile", greyUnder(ThroughProfile(vips::test::RGB(40, 30), "p3", 16))},
      {"float", Must(vips::test::RGB(20, 10).Cast(6))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = DisplayPNG(c.img);
    ASSERT_TRUE(png) << png.error().Message();
    auto got = Must(vips::Load(*png));
    auto saved = Must(c.img.SavePNG(1, false, 100, 256, 0, vips::KeepICC));
    auto want = Must(vips::Load(saved));
    EXPECT_EQ(pngenc::testing::HasChunk(*png, "iCCP"), pngenc::testing::HasChunk(saved, "iCCP"));
    EXPECT_EQ(got.Width(), want.Width());
    EXPECT_EQ(got.Height(), want.Height());
    EXPECT_EQ(got.Bands(), want.Bands());
    EXPECT_EQ(got.BandFormat(), want.BandFormat());
    EXPECT_EQ(got.Interpretation(), want.Interpretation());
    EXPECT_TRUE(Must(got.Pixels()) == Must(want.Pixels()));
    const auto gotICC = got.ICC(), wantICC = want.ICC();
    EXPECT_TRUE(std::equal(gotICC.begin(), gotICC.end(), wantICC.begin(), wantICC.end()));
  }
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
