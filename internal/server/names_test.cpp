/*
 * Table tests of each rule in names.h, with the edge cases that decide between branches.
 */
#include "server/names.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// Each case exercises one step of cleanName: removal, the space-then-dot trimming, Unicode spaces
// and replacement of invalid bytes.
TEST(CleanNameTest, Examples) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  .My:Trip?  ", "MyTrip"},
      {"trip", "trip"},
      {". . .", " . "},  // the dots go after the spaces, and nothing is trimmed again
      {"...  ", ""},
      {"a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"tab\there\x7f\x01", "tabhere"},
      {"\u00a0caf\u00e9\u3000", "caf\u00e9"},
      {"bad\xff", "bad\ufffd"},
      {std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;

  std::string wide;
  // 200 two-byte letters make 400 bytes. The cut keeps 120 bytes, which is 60 letters, because 120
  // is even.
  for (int i = 0; i < 200; ++i) wide += "\u00e9";  // two bytes each
  EXPECT_EQ(cleanName(wide), wide.substr(0, 120)) << "60 letters";
  std::string three;
  for (int i = 0; i < 50; ++i) three += "\u20ac";  // three bytes each
  EXPECT_EQ(cleanName(three), three.substr(0, 120)) << "40 signs";
  // One ASCII byte shifts the boundaries: 120 would split a sign, so the cut backs up to 118
  // bytes, which is "x" plus 117 bytes of signs.
  EXPECT_EQ(cleanName("x" + three), "x" + three.substr(0, 117)) << "cut on a character boundary";
}

TEST(NamesTest, DownloadNameAndType) {
  EXPECT_EQ(downloadName("photo.final.png", "webp"), "photo.final.webp");
  EXPECT_EQ(downloadName("photo", "webp"), "photo.webp");
  EXPECT_EQ(downloadName("photo.jpeg", "jpeg"), "photo.jpg");
  EXPECT_EQ(mimeOf("jpeg"), "image/jpeg");
  EXPECT_EQ(mimeOf("png"), "image/png");
  EXPECT_EQ(mimeOf("webp"), "image/webp");
  EXPECT_EQ(mimeOf("avif"), "image/avif");
  EXPECT_EQ(mimeOf("jxl"), "image/jxl");
  EXPECT_EQ(mimeOf("jpg"), "application/octet-stream");
  EXPECT_EQ(mimeOf(""), "application/octet-stream");
}

// "x(1).png" is quoted because parentheses are tspecials. A tab does not force the extended form,
// but it is not a token character, so that name is quoted.
TEST(NamesTest, AttachmentForms) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"photo.webp", "attachment; filename=photo.webp"},
      {"my photo.webp", "attachment; filename=\"my photo.webp\""},
      {"a\"b\\c.png", "attachment; filename=\"a\\\"b\\\\c.png\""},
      {"x(1).png", "attachment; filename=\"x(1).png\""},
      {"tab\t.png", "attachment; filename=\"tab\t.png\""},
      {"caf\u00e9 1.webp", "attachment; filename*=utf-8''caf%C3%A9%201.webp"},
      {"\u00e9*'%().jpg", "attachment; filename*=utf-8''%C3%A9%2A%27%25%28%29.jpg"},
      {"nl\n.png", "attachment; filename*=utf-8''nl%0A.png"},
      {"", "attachment; filename=\"download\""},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment(c.name), c.want) << c.name;
}

// "-3" parses to -3 and is clamped to 1. The 20-digit values overflow int64, saturate and clamp to
// 100 or 1. "1.5", " 5" and "5x" are malformed and give 1.
TEST(NamesTest, Gain) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 1},   {"250", 100}, {"abc", 1},  {"", 1},    {"5", 5},     {"+7", 7},
      {"-3", 1},  {"100", 100}, {"1.5", 1},  {" 5", 1},  {"5x", 1},    {"99999999999999999999", 100},
      {"-99999999999999999999", 1}, {"--5", 1}, {"+", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(gainOf(c.in), c.want) << c.in;
}

// The refused texts cover the wrong field count, a trailing empty field, a leading space, a
// doubled sign and a double out of range. All of them share the parse error.
TEST(NamesTest, Crop) {
  auto none = parseCrop("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (std::string ok : {"0.1,0.1,0.5,0.5", "0,0,1,1", "+0.25,0,0.5,1", "1e-1,0,0.5,0.5"}) {
    auto c = parseCrop(ok);
    ASSERT_TRUE(c) << ok << ": " << c.error().Message();
    EXPECT_TRUE(*c) << ok;
  }
  auto c = parseCrop("0.1,0.2,0.3,0.4");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->X, 0.1);
  EXPECT_EQ((*c)->H, 0.4);
  for (std::string bad : {"0.1,0.1,0.5", "0.1,0.1,0.5,0.5,1", "a,0,1,1", "0,0,1,", " 0,0,1,1", "+-0,0,1,1",
                          "1e400,0,1,1"}) {
    auto r = parseCrop(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "crop must be x,y,w,h") << bad;
  }
  auto outside = parseCrop("0.5,0.5,0.8,0.8");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "adjust: crop must lie inside the image");
  // "nan" gets past parsing, so its refusal comes from the crop validation.
  EXPECT_FALSE(parseCrop("nan,0,1,1"));
}

// Every accepted mode, the empty one included, gives the same fixed preview resize.
TEST(NamesTest, EditSettings) {
  for (std::string mode : {"", "icc", "all", "strip"}) {
    auto s = editSettings(mode);
    ASSERT_TRUE(s) << mode;
    EXPECT_EQ(s->Metadata, mode.empty() ? "icc" : mode);
    EXPECT_EQ(s->Resize, (settings::Resize{"fit", 2560, 2560, false}));
  }
  // The refused mode contains a quote, to show it is escaped in the message.
  auto bad = editSettings("exif\"x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown metadata mode \"exif\\\"x\"");
}

// Each case starts a new entryNames, so the names taken never carry over between cases.
TEST(NamesTest, EntryNamesStayDistinct) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"photo.webp", "photo.webp", "photo.webp"}, {"photo.webp", "photo_2.webp", "photo_3.webp"}},
      // A numbered name that an upload already took is skipped.
      {{"photo_2.webp", "photo.webp", "photo.webp"}, {"photo_2.webp", "photo.webp", "photo_3.webp"}},
      // Names that differ only in case would overwrite each other on unpacking.
      {{"Photo.webp", "photo.webp", "PHOTO.WEBP"}, {"Photo.webp", "photo_2.webp", "PHOTO_3.WEBP"}},
      {{".webp", ".webp"}, {".webp", "_2.webp"}},
  };
  for (const auto& c : cases) {
    entryNames taken;
    std::vector<std::string> got;
    for (const auto& n : c.in) got.push_back(taken.Take(n));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace server
