/*
 * Tests the pure rules (uploadName, metadataRows, cutValue) by direct calls, then drives the
 * upload, metadata, thumbnail, delete and clear routes through a real server on loopback via
 * test::Running, checking status, headers and chosen JSON members. The slot test takes every
 * heavy-work slot through ServerAccess so it can watch uploads wait and then finish. The last test
 * skips the network: it stores uploads directly and serves one request in memory on the calling
 * thread.
 */
#include "server/upload.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpd/testing.h"
#include "pipeline/testing.h"
#include "server/server.h"
#include "server/testhttp.h"
#include "vips/testimages.h"

namespace server {
namespace {

using nlohmann::json;
using pipeline::test::PipelineTest;

// A 1 x 1 GIF, which libvips decodes with a loader the server refuses.
const std::string kGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
    "\x02\x02\x44\x01\x00;",
    35);

// Bytes as a string, for use as request bodies and in comparisons.
std::string str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(UploadNameTest, LastPathElement) {
  struct Case {
    std::string_view query, name;
  } cases[] = {
      {"photo.jpg", "photo.jpg"}, {"a/b/photo.jpg", "photo.jpg"}, {"a/b/", "b"},
      {"", "image"},              {".", "image"},                 {"/", "image"},
      {"///", "image"},           {"a/.", "image"},               {"..", ".."},
      {"my photo.png", "my photo.png"},
  };
  // "a/b/" trims to "a/b" and keeps "b". "///" trims to "/", and "a/." ends in ".", so both give
  // "image"; ".." is kept.
  for (const auto& c : cases) EXPECT_EQ(uploadName(c.query), c.name) << c.query;
}

TEST(MetadataRowsTest, GroupsSensitiveCutAndOrder) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\u00e9";  // 600 bytes
  // Each group is covered. "exifdata" lacks the dash after "exif", so it lands in "image".
  std::map<std::string, std::string> fields = {
      {"exif-ifd0-Artist", "someone"},
      {"exif-ifd2-MakerNote", "x"},
      {"exifdata", "plain"},
      {"xmp-data", "<7 bytes>"},
      {"icc-profile-data", "<3144 bytes>"},
      {"iptc-data", "<9 bytes>"},
      {"orientation", "1"},
      {"exif-ifd3-GPSLatitude", "51"},
      {"png-comment-0-Copyright", std::string(600, 'a')},
      {"png-comment-1-Title", e300},
      {"SerialNumber", "1"},
  };
  // Expected order is the group in byte order ("exif" < "icc" < "image" < "iptc" < "xmp"), then
  // the name. Within "image", "SerialNumber" comes first because 'S' sorts below the lowercase
  // letters.
  auto rows = metadataRows(fields);
  struct Want {
    std::string_view name, group;
    bool sensitive;
  } want[] = {
      {"exif-ifd0-Artist", "exif", true},     {"exif-ifd2-MakerNote", "exif", true},
      {"exif-ifd3-GPSLatitude", "exif", true}, {"icc-profile-data", "icc", false},
      {"SerialNumber", "image", true},         {"exifdata", "image", false},
      {"orientation", "image", false},         {"png-comment-0-Copyright", "image", true},
      {"png-comment-1-Title", "image", false}, {"iptc-data", "iptc", false},
      {"xmp-data", "xmp", false},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Name, want[i].name) << i;
    EXPECT_EQ(rows[i].Group, want[i].group) << rows[i].Name;
    EXPECT_EQ(rows[i].Sensitive, want[i].sensitive) << rows[i].Name;
  }
  EXPECT_EQ(rows[7].Value, std::string(500, 'a') + "\u2026");
  // 500 is in the middle of no character here: 250 whole ones stay.
  std::string e250;
  for (int i = 0; i < 250; ++i) e250 += "\u00e9";
  EXPECT_EQ(rows[8].Value, e250 + "\u2026");
}

// Exactly 500 bytes come back whole, with no ellipsis. In the stray-byte case, \xff counts as one
// byte and reaches 500; \xfe would make 501, so 500 are kept.
TEST(CutValueTest, CharacterBoundaries) {
  struct Case {
    std::string value;
    size_t keep;  // bytes kept before "…"; npos: whole
  } cases[] = {
      {std::string(500, 'a'), std::string::npos},
      {std::string(501, 'a'), 500},
      {std::string(499, 'a') + "\u00e9", 499},  // é would end at byte 501
      {std::string(498, 'a') + "\u20ac" + "x", 498},          // € spans bytes 499 to 501
      {std::string(499, 'a') + "\xff\xfe", 500},              // stray bytes count alone
  };
  for (const auto& c : cases) {
    std::string got = cutValue(c.value);
    if (c.keep == std::string::npos) {
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(got, c.value.substr(0, c.keep) + "\u2026") << c.value.size();
    }
  }
}

using UploadTest = PipelineTest;

TEST_F(UploadTest, FormatsSizesAndFailures) {
  test::Running run;
  const std::string png = str(pipeline::test::PatternPNG(40, 30));
  // Stored 64 x 48 with orientation 6, so the answer gives 48 x 64.
  const std::string jpeg6 = str(vips::test::OrientedJPEG(64, 48, 6));
  const std::string webp = str(pipeline::test::PatternWebP(20, 10));
  // Tiny pictures whose headers declare huge sizes, so refusal must come from the header check,
  // not from running out while decoding.
  const std::string bombPNG = str(vips::test::WithDeclaredSize(pipeline::test::PatternPNG(16, 16), 40000, 40000));
  const std::string bombJPEG = str(vips::test::WithDeclaredSize(pipeline::test::PatternJPEG(16, 16), 30000, 30000));
  std::string cut = str(pipeline::test::PatternJPEG(256, 256));
  // Keeping two fifths of the bytes makes the decode fail partway through the image data.
  cut.resize(cut.size() * 2 / 5);
  struct Case {
    std::string target, body;
    int status;
    json want;  // the members to compare
  } cases[] = {
      {"/api/images?name=a%2Fb%2Fp.png", png, 200,
       {{"name", "p.png"}, {"size", png.size()}, {"width", 40}, {"height", 30}, {"format", "png"}}},
      {"/api/images?name=turned.jpg", jpeg6, 200,
       {{"name", "turned.jpg"}, {"width", 48}, {"height", 64}, {"format", "jpeg"}}},
      {"/api/images", webp, 200, {{"name", "image"}, {"width", 20}, {"height", 10}, {"format", "webp"}}},
      {"/api/images?name=anim.gif", kGIF, 422,
       {{"error", "anim.gif: unsupported format; supported: PNG, JPEG, WebP"}, {"verifyFailed", false}}},
      {"/api/images?name=e.png", "", 422, {{"error", "e.png: empty file"}}},
      {"/api/images?name=t.txt", "hello", 422, {{"error", "t.txt: not a recognised image file"}}},
      // Refused from the header, before decoding.
      {"/api/images?name=bomb.png", bombPNG, 422,
       {{"error", "bomb.png: image too large: 40000 × 40000 pixels (the limit is 268 megapixels)"}}},
      {"/api/images?name=bomb.jpg", bombJPEG, 422,
       {{"error", "bomb.jpg: image too large: 30000 × 30000 pixels (the limit is 268 megapixels)"}}},
      // Refused from its first bytes: libheif, which aborts the process on
      // this header, never sees it; the server goes on serving.
      {"/api/images?name=c.avif", str(vips::test::AbortingAVIF()), 422,
       {{"error", "c.avif: unsupported format; supported: PNG, JPEG, WebP"}}},
      // A damaged file says why once.
      {"/api/images?name=truncated.jpg", cut, 422,
       {{"error", "truncated.jpg: decode: VipsJpeg: premature end of JPEG image"}}},
      // A name that is not UTF-8 is written with replacement characters.
      {"/api/images?name=%FFx.png", png, 200, {{"name", "\ufffdx.png"}}},
  };
  // Every answer, refusals included, is JSON marked no-store. Only the members named in want are
  // compared; a stored upload's id is 16 lowercase hex digits.
  for (const auto& c : cases) {
    auto a = run.Do("POST", c.target, c.body);
    ASSERT_EQ(a.Status, c.status) << c.target << " " << a.Body;
    EXPECT_EQ(a.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.Header.Get("Cache-Control"), "no-store");
    json got = json::parse(a.Body);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.target << " " << k;
    if (c.status == 200) {
      std::string id = got["id"];
      EXPECT_EQ(id.size(), 16u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // Four cases are stored: the PNG, the turned JPEG, the WebP and the "%FFx.png" name.
  EXPECT_EQ(run.Srv().uploadCount(), 4u);
}

// An upload that decodes with a warning leaves it in libvips' error text;
// the next upload's failure says only its own reason.
TEST_F(UploadTest, AFailureAfterAWarningSaysOnlyItsOwnReason) {
  test::Running run;
  const std::string warning = str(vips::test::WarningJPEG());
  std::string cut = str(pipeline::test::PatternJPEG(256, 256));
  cut.resize(cut.size() * 2 / 5);
  const std::string failing[] = {str(vips::test::ShortPNG()), cut};
  // For each failing file, the message it gives alone is taken first. A warning decode then runs
  // just before it, and the served error must be exactly "bad: " plus that message, with nothing
  // carried over.
  for (const std::string& file : failing) {
    const std::string alone = vips::LoadInput(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()))
                                  .error()
                                  .Message();
    auto ok = run.Do("POST", "/api/images?name=warn.jpg", warning);
    ASSERT_EQ(ok.Status, 200) << ok.Body;
    auto bad = run.Do("POST", "/api/images?name=bad", file);
    ASSERT_EQ(bad.Status, 422) << bad.Body;
    EXPECT_EQ(json::parse(bad.Body)["error"], "bad: " + alone);
  }
}

// 536870913 is one byte more than kUploadLimit, and only 1 MiB is sent. SendOnly stops sending
// once the server closes, so the answer arrives without the rest of the body.
TEST_F(UploadTest, BodyOverTheLimitIsRefusedUnread) {
  test::Running run;
  // Only the header and 1 MiB of the body go out: the declared length
  // decides, and the answer comes long before the rest would have.
  std::string raw = "POST /api/images?name=big.png HTTP/1.1\r\nHost: localhost:" +
                    std::to_string(run.Port()) + "\r\nContent-Length: 536870913\r\n\r\n" +
                    std::string(1 << 20, 'x');
  auto a = test::SendRaw(run.Port(), raw);
  EXPECT_EQ(a.Status, 413);
  EXPECT_EQ(a.Body, "{\"error\":\"http: request body too large\",\"verifyFailed\":false}\n");
  EXPECT_EQ(run.Srv().uploadCount(), 0u);
}

// An upload decodes in a heavy-work slot: while every slot is held it
// waits and stores nothing; one whose client goes meanwhile ends without an
// answer, the other is stored once a slot comes free.
TEST_F(UploadTest, UploadsDecodeInASlot) {
  test::Running run;
  const std::string png = str(pipeline::test::PatternPNG(40, 30));
  const int64_t slots = run.Srv().freeSlots();
  // With every slot taken, any upload must wait at the semaphore.
  for (int64_t i = 0; i < slots; ++i) ASSERT_TRUE(run.Srv().acquire({}));
  auto kept = std::async(std::launch::async, [&] { return run.Do("POST", "/api/images?name=p.png", png); });
  auto answered = [&] { return kept.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // The wait also ends if the upload was already answered, so the check below fails at once
  // instead of after 20 s.
  ASSERT_TRUE(test::Eventually([&] { return run.Srv().waitingForSlot() == 1 || answered(); }));
  ASSERT_FALSE(answered()) << "decoded without a slot";
  // The second upload's answer is never read. Closing its socket below is what makes its client go
  // away.
  int fd = test::SendOnly(run.Port(), test::RequestText(run.Port(), "POST", "/api/images?name=q.png", png));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::Eventually([&] { return run.Srv().waitingForSlot() == 2; }));
  ::close(fd);
  // Back to one waiter means the gone client's upload left the queue, and nothing was stored.
  EXPECT_TRUE(test::Eventually([&] { return run.Srv().waitingForSlot() == 1; })) << "the gone client's upload ended";
  EXPECT_EQ(run.Srv().uploadCount(), 0u);
  for (int64_t i = 0; i < slots; ++i) run.Srv().release();
  test::Answer a = kept.get();
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(run.Srv().uploadCount(), 1u);
  // All slots free again shows the stored upload gave its slot back.
  EXPECT_EQ(run.Srv().freeSlots(), slots);
}

TEST_F(UploadTest, MetadataThumbDeleteAndClear) {
  test::Running run;
  vips::Image img = vips::test::WithString(vips::test::RGB(600, 400), "exif-ifd0-Artist", "someone");
  // KeepAll carries the Artist field into the JPEG so the upload can report it.
  const std::string jpeg =
      str(vips::test::Must(img.SaveJPEG(90, vips::SubsampleOn, false, false, vips::KeepAll)));
  img.Close();
  auto up = run.Do("POST", "/api/images?name=cam.jpg", jpeg);
  ASSERT_EQ(up.Status, 200) << up.Body;
  std::string id = json::parse(up.Body)["id"];

  auto meta = run.Do("GET", "/api/images/" + id + "/metadata");
  ASSERT_EQ(meta.Status, 200);
  json m = json::parse(meta.Body);
  EXPECT_EQ(m["name"], "cam.jpg");
  EXPECT_EQ(m["format"], "jpeg");
  EXPECT_EQ(m["width"], 600);
  EXPECT_EQ(m["size"], jpeg.size());
  ASSERT_TRUE(m["fields"].is_array());
  bool artist = false;
  std::string last;
  // No group name is a prefix of another, so comparing "group\nname" strings checks the
  // group-then-name order.
  for (const auto& f : m["fields"]) {
    std::string key = std::string(f["Group"]) + "\n" + std::string(f["Name"]);
    EXPECT_LE(last, key);
    last = key;
    if (f["Name"] == "exif-ifd0-Artist") {
      artist = true;
      EXPECT_EQ(f["Group"], "exif");
      EXPECT_EQ(f["Sensitive"], true);
      EXPECT_TRUE(std::string(f["Value"]).starts_with("someone"));
    }
  }
  EXPECT_TRUE(artist);

  auto thumb = run.Do("GET", "/api/images/" + id + "/thumb.jpg");
  ASSERT_EQ(thumb.Status, 200);
  EXPECT_EQ(thumb.Header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.Header.Get("Cache-Control"), "private, max-age=86400");
  {
    std::vector<uint8_t> bytes(thumb.Body.begin(), thumb.Body.end());
    VIPS_ASSIGN_OR_FAIL(t, vips::Load(bytes));
    // Fitting 600 x 400 into 320 x 320 scales by 320/600; 400 × 320 / 600 ≈ 213.3, so the height
    // is 213.
    EXPECT_EQ(t.Width(), 320);
    EXPECT_EQ(t.Height(), 213);
    EXPECT_EQ(t.Fields().count("exif-ifd0-Artist"), 0u) << "the thumbnail is stripped";
  }

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } after[] = {
      {"DELETE", "/api/images/" + id, 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/images/" + id, 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/images/nosuch", 200, "{\"ok\":true}\n"},
      {"GET", "/api/images/" + id + "/metadata", 404,
       "{\"error\":\"image not found\",\"verifyFailed\":false}\n"},
      {"GET", "/api/images/" + id + "/thumb.jpg", 404, "not found\n"},
      {"DELETE", "/api/images", 200, "{\"ok\":true}\n"},
  };
  // Delete answers ok for a known, a repeated and an unknown id. Afterwards metadata gives a JSON
  // 404 and the thumbnail a text 404, and clearing with nothing left is still ok.
  for (const auto& c : after) {
    auto a = run.Do(c.method, c.target);
    EXPECT_EQ(a.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.Body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(run.Srv().uploadCount(), 0u);
}

TEST_F(UploadTest, NoFieldsIsNullAndBadTextIsReplaced) {
  // Listen is used only for a port to put in the Host header. Requests go to the handler in
  // memory, so nothing is ever served on the listener.
  auto srv = New({});
  auto b = srv->Listen(0);
  ASSERT_TRUE(b);
  auto h = srv->Handler();
  httpd::Headers hd;
  hd.Add("Host", "localhost:" + std::to_string(b->Listener.Port()));
  // Bytes that are not UTF-8 in a file name and an EXIF value never make
  // the JSON writer fail.
  for (const char* id : {"u1", "u2"}) {
    auto up = std::make_shared<upload>();
    up->ID = id;
    // "caf\xe9" is a Latin-1 byte and not UTF-8. Only u1 gets a bad field value; u2 has no fields
    // at all.
    up->Name = id == std::string("u1") ? "caf\xe9.png" : "plain.png";
    if (up->ID == "u1") up->Fields = {{"exif-ifd0-Artist", "x\xff\xfey"}};
    test::ServerAccess(*srv).storeUpload(up);
  }
  auto a = httpd::testing::Serve(h, "GET", "/api/images/u1/metadata", "", hd);
  ASSERT_EQ(a.Status, 200);
  json m = json::parse(a.Body);
  EXPECT_EQ(m["name"], "caf\ufffd.png");
  // Each of the two stray bytes becomes its own replacement character.
  EXPECT_EQ(m["fields"][0]["Value"], "x\ufffd\ufffdy");
  a = httpd::testing::Serve(h, "GET", "/api/images/u2/metadata", "", hd);
  // An upload without fields answers null, not an empty array.
  EXPECT_TRUE(json::parse(a.Body)["fields"].is_null()) << a.Body;
}

}  // namespace
}  // namespace server
