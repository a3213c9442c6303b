// The export route through the real server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/testing.h"
#include "server/server.h"
#include "server/testhttp.h"
#include "vips/testimages.h"

namespace server {
namespace {

using nlohmann::json;
using pipeline::test::PipelineTest;

// Lossy WebP settings with metadata stripped, the default for these tests.
constexpr std::string_view kLossy = R"({"format":"webp","mode":"lossy","metadata":"strip"})";

std::string idList(const std::vector<std::string>& ids) { return json(ids).dump(); }

class ConvertTest : public PipelineTest {
 protected:
  void TearDown() override {
    run.Do("DELETE", "/api/images");
    PipelineTest::TearDown();
  }

  std::string add(std::string_view name, int w = 24, int h = 16) {
    return run.Upload(name, pipeline::test::PatternPNG(w, h));
  }
  test::Answer convert(const std::vector<std::string>& ids, std::string_view settings = kLossy,
                       std::string_view extra = "") {
    // extra is put inside the body object, so it must begin with a comma.
    return run.Do("POST", "/api/convert",
                  fmt::format(R"({{"ids":{},"settings":{}{}}})", idList(ids), settings, extra));
  }
  // The archive's entry names, in order, after testing it.
  std::vector<std::string> entries(const test::Answer& a) {
    EXPECT_EQ(a.Header.Get("Content-Type"), "application/zip");
    path = dir.Write("x.zip", a.Body);
    test::ExpectSoundZip(path);
    std::vector<std::string> names;
    // Python's zipfile lists the entry names, one per line.
    std::string out = test::Shell("python3 -c \"import zipfile,sys; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))\" " + path).Out;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      // Empty lines are skipped; the output ends with a newline, so the loop stops after the last
      // name.
      if (nl > at) names.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return names;
  }

  test::Running run;
  test::TempDir dir;
  std::string path;  // the last archive written
};

TEST_F(ConvertTest, OneImageIsAnsweredAsItsFile) {
  std::string id = add("photo.png");
  test::Answer a = convert({id});
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Header.Get("Content-Type"), "image/webp");
  EXPECT_EQ(a.Header.Get("Content-Disposition"), "attachment; filename=photo.webp");
  EXPECT_TRUE(a.Body.starts_with("RIFF"));
  json report = json::parse(a.Header.Get("X-Zarn-Report"));
  ASSERT_EQ(report.size(), 1u);
  // The second report value is the output size, which equals the body of a single-file answer.
  EXPECT_EQ(report[0][1], a.Body.size());
  EXPECT_GT(report[0][0].get<int64_t>(), 0);
  // A single-file answer carries no failure count.
  EXPECT_FALSE(a.Header.Has("X-Zarn-Errors"));

  struct Case {
    std::string settings, extra, type, name;
  } cases[] = {
      {std::string(kLossy), fmt::format(R"(,"names":{{"{}":"trip"}})", id), "image/webp", "trip.webp"},
      {std::string(kLossy), fmt::format(R"(,"names":{{"{}":"  ...  "}})", id), "image/webp", "photo.webp"},
      {R"({"format":"keep","mode":"lossy","metadata":"strip"})", "", "image/png", "photo.png"},
      {R"({"format":"jpeg","mode":"lossy","metadata":"strip"})", "", "image/jpeg", "photo.jpg"},
  };
  for (const auto& c : cases) {
    test::Answer r = convert({id}, c.settings, c.extra);
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.Header.Get("Content-Disposition"), "attachment; filename=" + c.name);
  }

  // A kept JPEG is named ".jpg", which is no format name.
  std::string jpg = run.Upload("shot.jpeg", pipeline::test::PatternJPEG(24, 16));
  test::Answer k = convert({jpg}, R"({"format":"keep","mode":"lossy","metadata":"strip"})");
  // Keep names a JPEG ".jpg", and "jpg" maps to no known type.
  EXPECT_EQ(k.Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(k.Header.Get("Content-Disposition"), "attachment; filename=shot.jpg");
}

TEST_F(ConvertTest, OneUnknownImageIs422) {
  test::Answer a = convert({"0123456789abcdef"});
  EXPECT_EQ(a.Status, 422);
  // Only one id was asked for, so the failure comes back as a 422 with the id prefixed.
  EXPECT_EQ(a.Body, "{\"error\":\"0123456789abcdef: image not found\",\"verifyFailed\":false}\n");
  EXPECT_EQ(a.Header.Get("X-Zarn-Report"), "[null]");
}

TEST_F(ConvertTest, SeveralImagesWithOneUnknown) {
  std::string id = add("photo.png");
  test::Answer a = convert({id, "feedfacefeedface"});
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Header.Get("X-Zarn-Errors"), "1");
  EXPECT_EQ(a.Header.Get("Content-Disposition"), "attachment; filename=converted.zip");
  json report = json::parse(a.Header.Get("X-Zarn-Report"));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_TRUE(report[0].is_array());
  EXPECT_TRUE(report[1].is_null());
  // Successes come in request order, and ERRORS.txt comes after them.
  EXPECT_EQ(entries(a), (std::vector<std::string>{"photo.webp", "ERRORS.txt"}));
  EXPECT_EQ(test::Shell("unzip -p " + path + " ERRORS.txt").Out, "feedfacefeedface: image not found\n");
  EXPECT_EQ(static_cast<int64_t>(test::Shell("unzip -p " + path + " photo.webp").Out.size()), report[0][1]);
}

TEST_F(ConvertTest, NoImagesIsAnEmptyArchive) {
  test::Answer a = convert({});
  ASSERT_EQ(a.Status, 200) << a.Body;
  // 22 bytes is the size of a ZIP end-of-central-directory record by itself.
  EXPECT_EQ(a.Body.size(), 22u);
  EXPECT_EQ(a.Header.Get("X-Zarn-Errors"), "0");
  EXPECT_EQ(a.Header.Get("X-Zarn-Report"), "[]");
  EXPECT_EQ(a.Header.Get("Content-Disposition"), "attachment; filename=converted.zip");
  EXPECT_TRUE(entries(a).empty());
}

TEST_F(ConvertTest, EveryImageFailing) {
  test::Answer a = convert({"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}, kLossy, R"(,"zip":"  My:Trip?  ")");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Header.Get("X-Zarn-Errors"), "2");
  EXPECT_EQ(a.Header.Get("X-Zarn-Report"), "[null,null]");
  // "  My:Trip?  " cleans down to MyTrip.
  EXPECT_EQ(a.Header.Get("Content-Disposition"), "attachment; filename=MyTrip.zip");
  EXPECT_EQ(entries(a), (std::vector<std::string>{"ERRORS.txt"}));
  EXPECT_EQ(test::Shell("unzip -p " + path + " ERRORS.txt").Out,
            "aaaaaaaaaaaaaaaa: image not found\nbbbbbbbbbbbbbbbb: image not found\n");
}

TEST_F(ConvertTest, DuplicateNamesStayDistinct) {
  struct Case {
    std::vector<std::string> uploads, want;
  } cases[] = {
      {{"photo.jpg", "photo.jpg", "photo.jpg"}, {"photo.webp", "photo_2.webp", "photo_3.webp"}},
      {{"photo_2.png", "photo.png", "photo.png"}, {"photo_2.webp", "photo.webp", "photo_3.webp"}},
      {{"Photo.png", "photo.png"}, {"Photo.webp", "photo_2.webp"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& u : c.uploads) ids.push_back(add(u));
    test::Answer a = convert(ids);
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(entries(a), c.want);
    EXPECT_EQ(a.Header.Get("X-Zarn-Errors"), "0");
  }
}

TEST_F(ConvertTest, EditsAndRefusals) {
  std::string a = add("a.png", 40, 40), b = add("b.png", 40, 40);
  // Each image gets its own crop; the other stays whole.
  test::Answer r = convert({a, b}, R"({"format":"png","mode":"lossless","metadata":"strip"})",
                           fmt::format(R"(,"adjust":{{"{}":{{"crop":{{"x":0,"y":0,"w":0.5,"h":0.25}}}}}})", a));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(entries(r), (std::vector<std::string>{"a.png", "b.png"}));
  // A crop of 0.5 by 0.25 on a 40 by 40 image gives 20 by 10; b has no adjustments and stays 40 by
  // 40.
  for (auto [name, w, h] : {std::tuple{"a.png", 20, 10}, std::tuple{"b.png", 40, 40}}) {
    std::string bytes = test::Shell("unzip -p " + path + " " + name).Out;
    auto img = vips::Load(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->Width(), w) << name;
    EXPECT_EQ(img->Height(), h) << name;
  }

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{", ""},
      {fmt::format(R"({{"ids":["{}"],"settings":{{"format":"webp"}}}})", a), "mode must be lossy or lossless"},
      {fmt::format(R"({{"ids":["{}"],"settings":{},"adjust":{{"{}":{{"exposure":7}}}}}})", a, kLossy, b),
       "adjust: "},
      {fmt::format(R"({{"ids":"{}","settings":{}}})", a, kLossy), "ids must be an array of strings (got string)"},
      {fmt::format(R"({{"ids":[],"settings":{},"names":{{"x":3}}}})", kLossy), "names.x must be a string"},
  };
  for (const auto& c : cases) {
    test::Answer bad = run.Do("POST", "/api/convert", c.body);
    EXPECT_EQ(bad.Status, 400) << c.body;
    std::string err = json::parse(bad.Body)["error"];
    EXPECT_TRUE(err.starts_with(c.error)) << err;
  }
}

// A photo whose EXIF orientation turns it is exported upright: the file asks
// no further turn and decodes at the upright size, edited or not.
TEST_F(ConvertTest, TurnedPhotosExportUpright) {
  // Stored 32 x 48, shown 48 x 32.
  std::string id = run.Upload("turned.jpg", vips::test::OrientedJPEG(32, 48, 6));
  ASSERT_FALSE(id.empty());
  for (std::string adj : {"{}", R"({"exposure":0.3})"}) {
    for (std::string settings : {R"({"format":"avif","mode":"lossy","metadata":"all"})",
                                 R"({"format":"avif","mode":"lossless","metadata":"strip"})",
                                 R"({"format":"keep","mode":"lossy","metadata":"all"})"}) {
      SCOPED_TRACE(settings + " " + adj);
      test::Answer a = convert({id}, settings, fmt::format(R"(,"adjust":{{"{}":{}}})", id, adj));
      ASSERT_EQ(a.Status, 200) << a.Body;
      // Orientation 6 turns the stored 32 by 48 image to 48 by 32 wide, with no further turn left
      // in the file.
      test::ExpectUpright(a.Body, 48, 32);
    }
  }
}

}  // namespace
}  // namespace server
