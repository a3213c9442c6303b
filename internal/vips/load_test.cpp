#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"
#include "vips/pending_testing.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;

class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartVips(); }
};

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

TEST_F(LoadTest, EmptyInput) {
  auto img = Load({});
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "empty file");
  auto hdr = ReadHeader({});
  ASSERT_FALSE(hdr.has_value());
  EXPECT_EQ(hdr.error().Message(), "empty file");
}

TEST_F(LoadTest, UnrecognisedBytesAndNoStaleText) {
  const Bytes junk = text("0123456789");
  std::string loader = "unchanged";
  auto img = Load(junk, &loader);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "not a recognised image file");
  EXPECT_EQ(loader, "unchanged");
  auto hdr = ReadHeader(junk);
  ASSERT_FALSE(hdr.has_value());
  EXPECT_EQ(hdr.error().Message(), "not a recognised image file");

  // A later failure carries its own text and nothing of the earlier ones.
  Image rgb = test::RGB(10, 10);
  auto crop = rgb.Crop(5, 5, 10, 10);
  ASSERT_FALSE(crop.has_value());
  EXPECT_EQ(crop.error().Message(), "crop: extract_area: bad extract area");
}

// The loader comes from the first bytes alone, so even a file whose header
// would abort the process in its codec is named safely.
TEST_F(LoadTest, FindLoaderReadsOnlyTheFirstBytes) {
  struct Case {
    const char* name;
    Bytes file;
    const char* want;  // the loader, or the error
  } cases[] = {
      {"png", test::Must(test::RGB(8, 8).SavePNG(6, false, 100, 256, 1.0, KeepNone)), "VipsForeignLoadPngBuffer"},
      {"jpeg", test::OrientedJPEG(8, 8, 1), "VipsForeignLoadJpegBuffer"},
      {"avif that aborts libheif", test::AbortingAVIF(), "VipsForeignLoadHeifBuffer"},
      {"text", text("0123456789"), "not a recognised image file"},
      {"nothing", {}, "empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = FindLoader(c.file);
    EXPECT_EQ(loader ? *loader : loader.error().Message(), c.want);
  }
}

// Bytes of no known kind are refused in our own words, leaving libvips'
// error text as it was: it is the process's, and another thread may be
// about to read its own failure there.
TEST_F(LoadTest, UnrecognisedBytesLeaveErrorTextAlone) {
  const Bytes junk = text("0123456789");
  vips_error_clear();
  vips_error("elsewhere", "%s", "a failure being reported");
  EXPECT_FALSE(FindLoader(junk).has_value());
  EXPECT_FALSE(Load(junk).has_value());
  EXPECT_FALSE(LoadInput(junk).has_value());
  EXPECT_FALSE(ReadHeader(junk).has_value());
  EXPECT_STREQ(vips_error_buffer(), "elsewhere: a failure being reported\n");
  vips_error_clear();
}

TEST_F(LoadTest, RecognisedButBrokenKeepsLoader) {
  const Bytes png = test::Must(test::RGB(64, 64).SavePNG(6, false, 100, 256, 1.0, KeepNone));
  struct Case {
    const char* name;
    std::size_t keep;  // bytes kept of the file
  };
  for (const Case& c : {Case{"header cut", 20}, Case{"data cut", png.size() / 2}}) {
    SCOPED_TRACE(c.name);
    const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(c.keep));
    std::string loader;
    auto img = Load(cut, &loader);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(loader, "VipsForeignLoadPngBuffer");
    EXPECT_TRUE(img.error().Message().starts_with("decode: ")) << img.error().Message();
    EXPECT_NE(img.error().Message(), "decode failed (no reason from libvips)");
  }
  const Bytes cut(png.begin(), png.begin() + 20);
  std::string loader;
  auto hdr = ReadHeader(cut, &loader);
  ASSERT_FALSE(hdr.has_value());
  EXPECT_EQ(loader, "VipsForeignLoadPngBuffer");
  EXPECT_TRUE(hdr.error().Message().starts_with("read header: ")) << hdr.error().Message();
}

TEST_F(LoadTest, LoadDecodesFullyAndNamesTheLoader) {
  const std::int64_t before = LiveImages();
  const Bytes png = test::Must(test::RGB(30, 20).SavePNG(6, false, 100, 256, 1.0, KeepNone));
  std::string loader;
  VIPS_ASSIGN_OR_FAIL(img, Load(png, &loader));
  EXPECT_EQ(loader, "VipsForeignLoadPngBuffer");
  EXPECT_EQ(img.Width(), 30);
  EXPECT_EQ(img.Height(), 20);
  EXPECT_EQ(img.Bands(), 3);
  EXPECT_EQ(img.BandFormat(), FormatUChar);
  EXPECT_EQ(img.Interpretation(), InterpSRGB);
  EXPECT_EQ(LiveImages(), before + 1);
}

// Load must give the image libvips' own loader makes (LoadReduced at full
// size goes through it), pixels and metadata alike.
void expectAsLibvipsLoads(const Bytes& file, const char* loaderName) {
  std::string loader;
  VIPS_ASSIGN_OR_FAIL(got, Load(file, &loader));
  VIPS_ASSIGN_OR_FAIL(want, LoadReduced(file, 1, 0));
  EXPECT_EQ(loader, loaderName);
  EXPECT_EQ(got.Width(), want.Width());
  EXPECT_EQ(got.Height(), want.Height());
  EXPECT_EQ(got.Bands(), want.Bands());
  EXPECT_EQ(got.BandFormat(), want.BandFormat());
  EXPECT_EQ(got.Interpretation(), want.Interpretation());
  // Every field but the name libvips gives each memory image.
  auto fields = [](const Image& img) {
    auto f = img.Fields();
    f.erase("filename");
    return f;
  };
  EXPECT_EQ(fields(got), fields(want));
  const std::span<const std::uint8_t> gotICC = got.ICC(), wantICC = want.ICC();
  EXPECT_TRUE(std::equal(gotICC.begin(), gotICC.end(), wantICC.begin(), wantICC.end()));
  EXPECT_TRUE(test::Must(got.Pixels()) == test::Must(want.Pixels()));
}

// The images the direct decoders are tried on; large's files are long
// enough that the WebP decoder reads them in several steps.
struct decoderSamples {
  Image noise = test::Noise(64, 48), large = test::Noise(768, 576), rgb = test::RGB(33, 17),
        thin = test::Noise(255, 3), one = test::RGB(1, 1),
        rgba = test::Pattern(37, 23, 4, FormatUChar, InterpSRGB),
        grey = test::Pattern(29, 31, 1, FormatUChar, InterpBW),
        greyAlpha = test::Pattern(29, 31, 2, FormatUChar, InterpBW),
        deep = test::Pattern(20, 12, 3, FormatUShort, InterpRGB16),
        p3 = test::ThroughProfile(test::RGB(24, 16), "p3"), cmyk = test::ThroughProfile(test::RGB(24, 16), "cmyk"),
        turned = test::Must(Load(test::OrientedJPEG(40, 20, 6)));
};

// A simple lossy WebP whose RIFF and image chunk sizes are both cut by half
// of the image data after its first partition, the bytes themselves left in
// place after the RIFF's end: the frame's header stays whole.
Bytes withShortImageChunk(Bytes webp) {
  if (std::string(webp.begin() + 12, webp.begin() + 16) != "VP8 ") throw std::runtime_error("not a simple lossy WebP");
  auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | webp.at(at + i);
    return v;
  };
  auto shorten = [&](std::size_t at, std::uint32_t by) {
    const std::uint32_t v = le(at, 4) - by;
    for (int i = 0; i < 4; ++i) webp.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The key frame's 10-byte header, whose tag gives the first partition's
  // length, then the first partition; the token partitions follow.
  const std::uint32_t tokens = le(16, 4) - 10 - (le(20, 3) >> 5);
  const std::uint32_t cut = tokens / 2 & ~1u;
  shorten(4, cut);
  shorten(16, cut);
  return webp;
}

// Still WebP files skip libvips' loader.
TEST_F(LoadTest, WebPDecodesAsLibvipsLoaderDoes) {
  const decoderSamples img;
  struct Case {
    const char* name;
    const Image* img;
    bool lossless;
    std::int64_t alphaQuality;
    std::int64_t keep;
  };
  const Case cases[] = {
      {"lossy rgb", &img.noise, false, 100, KeepNone},
      {"lossless rgb", &img.rgb, true, 100, KeepNone},
      {"lossy, read in steps", &img.large, false, 100, KeepNone},
      {"lossless, read in steps", &img.large, true, 100, KeepNone},
      {"lossy rgba", &img.rgba, false, 60, KeepNone},
      {"lossless rgba, transparent colours kept", &img.rgba, true, 100, KeepNone},
      {"one pixel", &img.one, false, 100, KeepNone},
      {"odd sizes", &img.thin, false, 100, KeepNone},
      {"icc profile", &img.p3, false, 100, KeepAll},
      {"exif orientation", &img.turned, false, 100, KeepAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAsLibvipsLoads(
        test::Must(c.img->SaveWebP(c.lossless, 80, 4, false, c.alphaQuality, false, c.keep)),
        "VipsForeignLoadWebpBuffer");
  }
  // A frame whose chunk ends before its image data does: libvips' loader
  // decodes the chunk and refuses the file, and so must Load, though
  // libwebp given the whole file reads on past the chunk and past the
  // RIFF's end, and succeeds.
  {
    const Bytes cut = withShortImageChunk(
        test::Must(img.noise.SaveWebP(false, 80, 4, false, 100, false, KeepNone)));
    auto libvips = LoadReduced(cut, 1, 0);
    ASSERT_FALSE(libvips.has_value());
    EXPECT_EQ(libvips.error().Message(), "decode: webp2vips: unable to read pixels");
    std::string loader;
    auto refused = Load(cut, &loader);
    EXPECT_EQ(loader, "VipsForeignLoadWebpBuffer");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), libvips.error().Message());
  }
  // An animation stays with libvips' loader, which stacks its frames.
  const Bytes animated = test::AnimatedWebP(16, 12, 3);
  VIPS_ASSIGN_OR_FAIL(frames, Load(animated));
  VIPS_ASSIGN_OR_FAIL(want, LoadReduced(animated, 1, 0));
  EXPECT_EQ(frames.Height(), want.Height());
  EXPECT_TRUE(test::Must(frames.Pixels()) == test::Must(want.Pixels()));
}

// So do RGB and grey JPEG files; others, and damaged ones, go through it.
TEST_F(LoadTest, JPEGDecodesAsLibvipsLoaderDoes) {
  const decoderSamples img;
  struct Case {
    const char* name;
    const Image* img;
    std::int64_t subsample;
    bool progressive;
    std::int64_t keep;
  };
  const Case cases[] = {
      {"4:2:0", &img.noise, SubsampleOn, false, KeepNone},
      {"4:4:4", &img.noise, SubsampleOff, false, KeepNone},
      {"progressive", &img.noise, SubsampleOn, true, KeepNone},
      {"odd sizes", &img.thin, SubsampleOn, false, KeepNone},
      {"one pixel", &img.one, SubsampleOn, false, KeepNone},
      {"grey", &img.grey, SubsampleOn, false, KeepNone},
      {"icc profile", &img.p3, SubsampleOn, false, KeepAll},
      {"cmyk", &img.cmyk, SubsampleOn, false, KeepAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAsLibvipsLoads(test::Must(c.img->SaveJPEG(80, c.subsample, c.progressive, false, c.keep)),
                         "VipsForeignLoadJpegBuffer");
  }
  {
    SCOPED_TRACE("exif orientation");
    expectAsLibvipsLoads(test::OrientedJPEG(40, 20, 6), "VipsForeignLoadJpegBuffer");
  }
  // A cut-off file still loads here as libvips loads it, the missing part
  // grey, and still fails where user files are read.
  Bytes cut = test::Must(img.noise.SaveJPEG(80, SubsampleOn, false, false, KeepNone));
  cut.resize(cut.size() / 2);
  VIPS_ASSIGN_OR_FAIL(partial, Load(cut));
  const Bytes pix = test::Must(partial.Pixels());
  EXPECT_EQ(pix[pix.size() - 1], 128);
  EXPECT_FALSE(LoadInput(cut).has_value());
}

// So do 8-bit AVIF files; deeper ones go through it.
TEST_F(LoadTest, AVIFDecodesAsLibvipsLoaderDoes) {
  const decoderSamples img;
  struct Case {
    const char* name;
    const Image* img;
    bool lossless;
    std::int64_t depth;
    std::int64_t subsample;
    std::int64_t keep;
  };
  const Case cases[] = {
      {"4:2:0", &img.noise, false, 8, SubsampleOn, KeepNone},
      {"4:4:4", &img.noise, false, 8, SubsampleOff, KeepNone},
      {"lossless", &img.noise, true, 8, SubsampleOff, KeepNone},
      {"alpha", &img.rgba, false, 8, SubsampleOn, KeepNone},
      {"odd sizes", &img.thin, false, 8, SubsampleOn, KeepNone},
      {"one pixel", &img.one, false, 8, SubsampleOn, KeepNone},
      {"icc profile", &img.p3, false, 8, SubsampleOn, KeepAll},
      {"exif orientation", &img.turned, false, 8, SubsampleOn, KeepAll},
      {"10 bits", &img.noise, false, 10, SubsampleOn, KeepNone},
      {"12 bits, alpha", &img.rgba, false, 12, SubsampleOn, KeepNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAsLibvipsLoads(test::Must(c.img->SaveAVIF(c.lossless, 60, 9, c.depth, c.subsample, c.keep)),
                         "VipsForeignLoadHeifBuffer");
  }
}

// So do still 8-bit JPEG XL files; deeper ones go through it.
TEST_F(LoadTest, JXLDecodesAsLibvipsLoaderDoes) {
  const decoderSamples img;
  struct Case {
    const char* name;
    const Image* img;
    bool lossless;
    std::int64_t keep;
  };
  const Case cases[] = {
      {"lossy", &img.noise, false, KeepNone},
      {"lossless", &img.noise, true, KeepNone},
      {"alpha", &img.rgba, false, KeepNone},
      {"alpha, lossless", &img.rgba, true, KeepNone},
      {"grey", &img.grey, false, KeepNone},
      {"grey and alpha", &img.greyAlpha, true, KeepNone},
      {"odd sizes", &img.thin, false, KeepNone},
      {"one pixel", &img.one, false, KeepNone},
      {"icc profile", &img.p3, false, KeepAll},
      {"exif orientation", &img.turned, false, KeepAll},
      {"16 bits", &img.deep, true, KeepNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAsLibvipsLoads(test::Must(c.img->SaveJXL(c.lossless, 75, 3, c.keep)), "VipsForeignLoadJxlBuffer");
  }
}

// A stop asked for while a file is decoded directly ends the work: no
// image, and no second decode by libvips' loader. JPEG looks at the stop
// between rows, WebP between the steps in which it reads the file, JPEG XL
// before each item of work it runs on its threads, and AVIF once its
// library is done; a stop that first says yes at the stopAt-th question is
// reached only by a decoder that asks while it works.
TEST_F(LoadTest, DirectDecodesEndOnAStop) {
  // libvips' loader is watched for the stop; the direct decoders only ask,
  // JPEG XL from its worker threads.
  struct countingStop {
    std::atomic<int> polls = 0;
    int stopAt = 0;  // the poll that first says stop
    std::atomic<int> watched = 0;
    ZarnStop view{[](void* ctx) {
                    auto* s = static_cast<countingStop*>(ctx);
                    return ++s->polls >= s->stopAt ? 1 : 0;
                  },
                  [](void* ctx, ZarnImage* image) {
                    if (image != nullptr) ++static_cast<countingStop*>(ctx)->watched;
                  },
                  nullptr};
  };
  const decoderSamples img;
  struct Case {
    const char* name;
    Bytes file;
    int stopAt;
  };
  const Case cases[] = {
      {"jpeg, between rows", test::Must(img.noise.SaveJPEG(80, SubsampleOn, false, false, KeepNone)), 2},
      {"webp", test::Must(img.noise.SaveWebP(false, 80, 4, false, 100, false, KeepNone)), 1},
      {"webp, between steps", test::Must(img.large.SaveWebP(false, 80, 4, false, 100, false, KeepNone)), 3},
      {"webp lossless, between steps", test::Must(img.large.SaveWebP(true, 80, 4, false, 100, false, KeepNone)),
       3},
      {"avif", test::Must(img.noise.SaveAVIF(false, 60, 9, 8, SubsampleOn, KeepNone)), 1},
      {"jxl", test::Must(img.noise.SaveJXL(false, 75, 3, KeepNone)), 1},
      {"jxl, between items", test::Must(img.large.SaveJXL(false, 75, 3, KeepNone)), 3},
      {"jxl lossless, between items", test::Must(img.large.SaveJXL(true, 75, 3, KeepNone)), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    countingStop stop;
    stop.view.ctx = &stop;
    stop.stopAt = c.stopAt;
    const char* loader = nullptr;
    ZarnImage* stopped = zarn_load(c.file.data(), c.file.size(), &loader, 0, &stop.view);
    EXPECT_EQ(stopped, nullptr);
    if (stopped != nullptr) g_object_unref(stopped);
    EXPECT_GE(stop.polls, c.stopAt);
    EXPECT_EQ(stop.watched, 0);
    // Without the stop the same call decodes.
    stop.stopAt = std::numeric_limits<int>::max();
    ZarnImage* whole = zarn_load(c.file.data(), c.file.size(), &loader, 0, &stop.view);
    EXPECT_NE(whole, nullptr);
    if (whole != nullptr) g_object_unref(whole);
  }
}

// Wherever in a JPEG XL decode the stop comes, the decode ends cleanly:
// libjxl is refused only work whose failure it reports, so the process
// goes on (a refused DC smoothing would abort it) and nothing is left half
// made. Lossy files take one path through libjxl, lossless ones another.
TEST_F(LoadTest, AJXLDecodeStoppedAnywhereEnds) {
  struct countingStop {
    std::atomic<int> polls = 0;
    int stopAt = std::numeric_limits<int>::max();
    ZarnStop view{[](void* ctx) {
                    auto* s = static_cast<countingStop*>(ctx);
                    return ++s->polls >= s->stopAt ? 1 : 0;
                  },
                  [](void*, ZarnImage*) {}, nullptr};
  };
  const Image img = test::Noise(300, 200);
  for (bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    const Bytes file = test::Must(img.SaveJXL(lossless, 75, 3, KeepNone));
    const char* loader = nullptr;
    countingStop whole;
    whole.view.ctx = &whole;
    ZarnImage* decoded = zarn_load(file.data(), file.size(), &loader, 0, &whole.view);
    ASSERT_NE(decoded, nullptr);
    g_object_unref(decoded);
    for (int at = 1; at <= whole.polls; ++at) {
      countingStop stop;
      stop.view.ctx = &stop;
      stop.stopAt = at;
      ZarnImage* stopped = zarn_load(file.data(), file.size(), &loader, 0, &stop.view);
      EXPECT_EQ(stopped, nullptr) << at;
      if (stopped != nullptr) g_object_unref(stopped);
    }
  }
}

// A progressive JPEG is decoded whole before its first row comes out: the
// stop is asked during that work too, so such a file is asked more often
// than the same image written in one scan.
TEST_F(LoadTest, AProgressiveJPEGIsAskedWhileItsScansAreRead) {
  struct countingStop {
    int polls = 0;
    ZarnStop view{[](void* ctx) {
                    ++static_cast<countingStop*>(ctx)->polls;
                    return 0;
                  },
                  [](void*, ZarnImage*) {}, nullptr};
  };
  const Image noise = test::Noise(64, 48);
  int polls[2] = {};
  for (bool progressive : {false, true}) {
    const Bytes file = test::Must(noise.SaveJPEG(80, SubsampleOn, progressive, false, KeepNone));
    countingStop stop;
    stop.view.ctx = &stop;
    const char* loader = nullptr;
    ZarnImage* img = zarn_load(file.data(), file.size(), &loader, 0, &stop.view);
    ASSERT_NE(img, nullptr) << progressive;
    g_object_unref(img);
    polls[progressive ? 1 : 0] = stop.polls;
  }
  EXPECT_GT(polls[1], polls[0]);
}

// A file the direct decoders leave to libvips' loader leaves other calls'
// error text alone: another thread may be about to read its own.
TEST_F(LoadTest, FallingBackLeavesErrorTextAlone) {
  const decoderSamples img;
  const Bytes files[] = {test::Must(img.cmyk.SaveJPEG(80, SubsampleOn, false, false, KeepAll)),
                         test::AnimatedWebP(16, 12, 3),
                         test::Must(img.noise.SaveAVIF(false, 60, 9, 10, SubsampleOn, KeepNone)),
                         test::Must(img.deep.SaveJXL(true, 75, 3, KeepNone))};
  for (const Bytes& file : files) {
    test::PendingText pending("elsewhere: a failure being reported");
    EXPECT_TRUE(Load(file).has_value());
    EXPECT_EQ(pending.Words(), "elsewhere: a failure being reported\n");
  }
}

// A JPEG the direct decoder cannot even start on, because libvips cannot
// read its header, fails there with libvips' words, once, and without
// taking the text another failure has left for its own caller.
TEST_F(LoadTest, DirectDecodeFailuresSayWhyOnceAndLeaveOtherText) {
  Bytes cut = test::Must(test::Noise(64, 48).SaveJPEG(80, SubsampleOn, false, false, KeepNone));
  cut.resize(24);
  const char* loader = nullptr;
  ASSERT_EQ(zarn_load(cut.data(), cut.size(), &loader, 0, nullptr), nullptr);
  EXPECT_STREQ(loader, "VipsForeignLoadJpegBuffer");
  const std::string alone = vips_error_buffer();
  vips_error_clear();
  EXPECT_FALSE(alone.empty());

  vips_error("elsewhere", "%s", "a failure being reported");
  ASSERT_EQ(zarn_load(cut.data(), cut.size(), &loader, 0, nullptr), nullptr);
  EXPECT_EQ(vips_error_buffer(), "elsewhere: a failure being reported\n" + alone);
  vips_error_clear();
}

TEST_F(LoadTest, HeaderOfOrientedJPEG) {
  const Bytes jpeg = test::OrientedJPEG(40, 20, 6);
  VIPS_ASSIGN_OR_FAIL(hdr, ReadHeader(jpeg));
  EXPECT_EQ(hdr.Loader, "VipsForeignLoadJpegBuffer");
  EXPECT_EQ(hdr.Width, 40);
  EXPECT_EQ(hdr.Height, 20);
  EXPECT_EQ(hdr.Orientation, 6);
  EXPECT_EQ(hdr.Pages, 1);
  EXPECT_EQ(hdr.Bands, 3);
  EXPECT_EQ(hdr.BandFormat, FormatUChar);
}

TEST_F(LoadTest, HeaderWithoutOrientation) {
  const Bytes png = test::Must(test::RGB(7, 9).SavePNG(6, false, 100, 256, 1.0, KeepAll));
  VIPS_ASSIGN_OR_FAIL(hdr, ReadHeader(png));
  EXPECT_EQ(hdr.Loader, "VipsForeignLoadPngBuffer");
  EXPECT_EQ(hdr.Orientation, 1);
  EXPECT_EQ(hdr.Pages, 1);
  EXPECT_EQ(hdr.Width, 7);
  EXPECT_EQ(hdr.Height, 9);
}

TEST_F(LoadTest, PagesOfAnimatedWebP) {
  const Bytes webp = test::AnimatedWebP(16, 12, 3);
  VIPS_ASSIGN_OR_FAIL(hdr, ReadHeader(webp));
  EXPECT_EQ(hdr.Loader, "VipsForeignLoadWebpBuffer");
  EXPECT_EQ(hdr.Pages, 3);
  EXPECT_EQ(hdr.Width, 16);
  EXPECT_EQ(hdr.Height, 12);
}

TEST_F(LoadTest, ShrinkOnLoad) {
  const Bytes jpeg =
      test::Must(test::RGB(64, 48).SaveJPEG(90, SubsampleOn, false, false, KeepNone));
  const Bytes webp =
      test::Must(test::RGB(64, 48).SaveWebP(false, 90, 4, false, 100, false, KeepNone));
  struct Case {
    const char* name;
    const Bytes* data;
    std::int64_t shrink;
    double scale;
    std::int64_t width, height;
  };
  const Case cases[] = {
      {"jpeg full", &jpeg, 1, 0, 64, 48},        {"jpeg full scale 1", &jpeg, 1, 1, 64, 48},
      {"jpeg shrink 2", &jpeg, 2, 0.5, 32, 24},  {"jpeg shrink 4", &jpeg, 4, 0, 16, 12},
      {"jpeg shrink 8", &jpeg, 8, 0, 8, 6},      {"webp full", &webp, 1, 0, 64, 48},
      {"webp scale 0.5", &webp, 1, 0.5, 32, 24}, {"webp scale 0.25", &webp, 0, 0.25, 16, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VIPS_ASSIGN_OR_FAIL(img, LoadReduced(*c.data, c.shrink, c.scale));
    EXPECT_EQ(img.Width(), c.width);
    EXPECT_EQ(img.Height(), c.height);
  }
}

TEST_F(LoadTest, LoadReducedFailuresAreDecodeErrors) {
  const Bytes jpeg = test::OrientedJPEG(16, 16, 1);
  struct Case {
    const char* name;
    Bytes data;
    std::int64_t shrink;
    double scale;
  };
  const Case cases[] = {
      {"empty", {}, 1, 0},
      {"junk", text("0123456789"), 2, 0},
      {"jpeg takes no scale", jpeg, 1, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = LoadReduced(c.data, c.shrink, c.scale);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(img.error().Message().starts_with("decode: ")) << img.error().Message();
    EXPECT_NE(img.error().Message(), "decode failed (no reason from libvips)");
  }
  auto huge = LoadReduced(jpeg, std::int64_t{1} << 33, 0);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "decode: shrink 8589934592 is out of range");
}

// Damaged files as users meet them: a JPEG cut off at 40 %, a PNG whose
// image data fails its checksum, and a JPEG with stray bytes before its end
// marker (a warning only, common in camera files).
Bytes cutOff(Bytes data) {
  data.resize(data.size() * 2 / 5);
  return data;
}

Bytes badChecksum(Bytes png) {
  const char idat[] = "IDAT";
  auto at = std::search(png.begin(), png.end(), idat, idat + 4);
  if (at == png.end()) throw std::runtime_error("no IDAT chunk");
  const size_t type = static_cast<size_t>(at - png.begin());
  const size_t len = (size_t{png[type - 4]} << 24) | (size_t{png[type - 3]} << 16) |
                     (size_t{png[type - 2]} << 8) | png[type - 1];
  png[type + 4 + len] ^= 0xFF;  // first byte of the chunk's CRC
  return png;
}

Bytes strayBytesBeforeEnd(Bytes jpeg) {
  jpeg.insert(jpeg.end() - 2, {0x00, 0x12, 0x34});
  return jpeg;
}

TEST_F(LoadTest, DamagedInputsFailWhereUserFilesAreRead) {
  Image noise = test::Noise(256, 256);
  const Bytes jpeg = test::Must(noise.SaveJPEG(90, SubsampleOn, false, false, KeepNone));
  const Bytes png = test::Must(noise.SavePNG(1, false, 100, 256, 0, KeepNone));
  struct Case {
    const char* name;
    Bytes data;
    bool damaged;
  };
  const Case cases[] = {
      {"jpeg cut off", cutOff(jpeg), true},
      {"png with a bad checksum", badChecksum(png), true},
      {"jpeg with stray bytes", strayBytesBeforeEnd(jpeg), false},
      {"intact jpeg", jpeg, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The system's own outputs decode as before, damaged or not.
    EXPECT_TRUE(Load(c.data).has_value());
    std::string loader;
    auto input = LoadInput(c.data, &loader);
    EXPECT_FALSE(loader.empty());
    for (std::int64_t shrink : {1, 2}) {
      auto reduced = LoadReduced(c.data, c.name[0] == 'j' ? shrink : 1, 0);
      EXPECT_EQ(reduced.has_value(), !c.damaged) << shrink;
    }
    ASSERT_EQ(input.has_value(), !c.damaged);
    if (c.damaged) {
      EXPECT_TRUE(input.error().Message().starts_with("decode: ")) << input.error().Message();
      EXPECT_NE(input.error().Message(), "decode failed (no reason from libvips)");
    } else {
      EXPECT_EQ(input->Width(), 256);
    }
  }
}

TEST_F(LoadTest, AlphaAndProfileQueries) {
  struct Case {
    const char* name;
    Image img;
    bool alpha;
    bool icc;
  };
  Case cases[] = {
      {"grey with alpha", test::Pattern(4, 4, 2, FormatUChar, InterpBW), true, false},
      {"rgba", test::Pattern(4, 4, 4, FormatUChar, InterpSRGB), true, false},
      {"rgb", test::RGB(4, 4), false, false},
      {"grey", test::Pattern(4, 4, 1, FormatUChar, InterpBW), false, false},
      {"rgb with p3 profile", test::ThroughProfile(test::RGB(4, 4), "p3"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.img.HasAlpha(), c.alpha);
    EXPECT_EQ(c.img.HasICC(), c.icc);
    EXPECT_EQ(c.img.ICC().size(), test::ICCLength(c.img));
    EXPECT_EQ(c.img.ICC().empty(), !c.icc);
  }
}

}  // namespace
}  // namespace vips
