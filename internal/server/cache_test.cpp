/*
 * Tests the prepared-image and result caches through a running test server. CacheTest uploads
 * drawn PNGs over HTTP, then calls the server's cache methods directly: prepared, storeResult,
 * result, resultBefore and drainExpiries. The checks are on cache counts and on vips::LiveImages,
 * the number of open image handles. process repeats what a process request does: it takes a
 * PrepRef, encodes it and hands the reference to a stored result. Test hooks pause a rendering at
 * a chosen point or count the give-backs of freed memory.
 */
#include "server/cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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

// Copies the bytes into a string so they can be sent as a request body.
std::string str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Lossy WebP settings with the given metadata mode; a positive w fits the image into a w by w box,
// and w of 0 leaves the resize out. For example, sized(10) fits a 48 by 32 pattern into 10 by 10.
settings::Settings sized(int64_t w, const char* metadata = "strip") {
  settings::Settings s = pipeline::test::Lossy("webp");
  s.Metadata = metadata;
  if (w > 0) s.Resize = settings::Resize{"fit", w, w, false};
  return s;
}

class CacheTest : public PipelineTest {
 protected:
  // Uploads a drawn PNG through the server and returns its record.
  std::shared_ptr<upload> add(int w = 48, int h = 32) {
    auto a = run.Do("POST", "/api/images?name=p.png", str(pipeline::test::PatternPNG(w, h)));
    EXPECT_EQ(a.Status, 200) << a.Body;
    // Returns null after a failed upload, so callers can stop with ASSERT_TRUE.
    if (a.Status != 200) return nullptr;
    return run.Srv().get(std::string(json::parse(a.Body)["id"]));
  }

  // What a process request does with the caches: the prepared image, an
  // encoding that keeps its decoded output, a stored result.
  base::Result<std::string> process(const std::shared_ptr<upload>& up, const settings::Settings& s,
                                    const adjust::Params& params = {}) {
    auto ref = run.Srv().prepared({}, up, s, params);
    if (!ref) return std::unexpected(ref.error());
    // When r->Decoded is absent, an empty image is stored and the result decodes its encoded bytes
    // on first rendering.
    auto r = pipeline::Encode({}, (*ref)->p, s, pipeline::Options{true, false});
    if (!r) return std::unexpected(r.error());
    auto rid = newID();
    if (!rid) return std::unexpected(rid.error());
    // storeResult takes over the PrepRef, so after this call the result alone holds the prepared
    // entry for this request.
    run.Srv().storeResult(*rid, std::move(r->Encoded), "p.webp", "image/webp", std::move(*ref),
                          r->Decoded ? std::move(*r->Decoded) : vips::Image());
    return *rid;
  }

  // The caches give their images up before the count is checked.
  void TearDown() override {
    run.Do("DELETE", "/api/images");
    // Expiries are drained, so every image an expired result still holds is closed before the base
    // teardown counts.
    run.Srv().drainExpiries();
    PipelineTest::TearDown();
  }

  test::Running run;
};

TEST(PrepKeyTest, WhatEntersTheKey) {
  adjust::Params none, warm;
  warm.Temperature = 10;
  settings::Settings icc = sized(100, "icc"), all = sized(100, "all"), strip = sized(100, "strip");
  settings::Settings png = icc;
  png.Format = "png";
  png.PNG.Compression = 9;
  EXPECT_TRUE(prepKey("abc", icc, none).starts_with("abc|{"));
  // icc and all both keep metadata, and only stripping enters the key, so the two modes give one
  // key.
  EXPECT_EQ(prepKey("abc", icc, none), prepKey("abc", all, none));
  EXPECT_EQ(prepKey("abc", icc, none), prepKey("abc", png, none)) << "format and quality stay out";
  EXPECT_NE(prepKey("abc", icc, none), prepKey("abc", strip, none));
  EXPECT_NE(prepKey("abc", icc, none), prepKey("abc", icc, warm));
  EXPECT_NE(prepKey("abc", icc, none), prepKey("abc", sized(101, "icc"), none));
  EXPECT_NE(prepKey("abc", icc, none), prepKey("abd", icc, none));
}

// kMaxPreparedPerUpload is 3. Widths 10, 12, 14 and 16 on one upload leave three entries, and the
// width-10 entry is evicted first.
TEST_F(CacheTest, FourResizesLeaveThreeAndTheOldestClosesWithItsLastHolder) {
  auto up = add();
  ASSERT_TRUE(up);
  const int64_t start = vips::LiveImages();
  auto first = run.Srv().prepared({}, up, sized(10), {});
  ASSERT_TRUE(first) << first.error().Message();
  for (int64_t w : {12, 14, 16}) ASSERT_TRUE(run.Srv().prepared({}, up, sized(w), {}));
  EXPECT_EQ(run.Srv().preparedCount(), 3u);
  // Evicted, but this holder still has it open.
  EXPECT_EQ(vips::LiveImages(), start + 4);
  // The evicted entry still renders, because the PrepRef keeps it alive.
  EXPECT_TRUE(first->get()->beforePNG());
  // This drops the last reference, so the entry's destructor closes its image and the count falls
  // by one.
  first->reset();
  EXPECT_EQ(vips::LiveImages(), start + 3);
}

TEST_F(CacheTest, MetadataModesIccAndAllShareAnEntry) {
  auto up = add();
  ASSERT_TRUE(up);
  auto icc = run.Srv().prepared({}, up, sized(0, "icc"), {});
  auto all = run.Srv().prepared({}, up, sized(0, "all"), {});
  auto strip = run.Srv().prepared({}, up, sized(0, "strip"), {});
  ASSERT_TRUE(icc && all && strip);
  EXPECT_EQ(icc->get(), all->get());
  EXPECT_NE(icc->get(), strip->get());
  // The icc and all requests share one entry, and strip adds a second.
  EXPECT_EQ(run.Srv().preparedCount(), 2u);
}

TEST_F(CacheTest, AdjustedImagesBuildOnTheUnadjustedOne) {
  auto up = add();
  ASSERT_TRUE(up);
  adjust::Params warm;
  warm.Temperature = 30;
  warm.Crop = adjust::Crop{0.25, 0.25, 0.5, 0.5};
  ASSERT_TRUE(run.Srv().prepared({}, up, sized(0), warm));
  // The crop with temperature 30 builds two entries: the crop alone and the adjusted image on top
  // of it.
  EXPECT_EQ(run.Srv().preparedCount(), 2u) << "the crop alone and the adjusted image";
  adjust::Params cool = warm;
  cool.Temperature = -30;
  auto c = run.Srv().prepared({}, up, sized(0), cool);
  ASSERT_TRUE(c);
  EXPECT_EQ(run.Srv().preparedCount(), 3u) << "the unadjusted image of the crop was reused";
  // Half of the 48-pixel-wide upload is 24 pixels wide.
  EXPECT_EQ((*c)->p.Img.Width(), 24);
}

TEST_F(CacheTest, EightEntriesAcrossUploads) {
  std::vector<std::shared_ptr<upload>> ups;
  for (int i = 0; i < 3; ++i) ups.push_back(add());
  for (const auto& up : ups) {
    ASSERT_TRUE(up);
    for (int64_t w : {10, 12, 14}) ASSERT_TRUE(run.Srv().prepared({}, up, sized(w), {}));
  }
  // Three uploads times three widths is nine builds against kMaxPrepared of 8, so the least
  // recently used, ups[0] at width 10, left.
  EXPECT_EQ(run.Srv().preparedCount(), 8u);
  // The first made left. A fourth entry of the last upload pushes out that
  // upload's oldest and, being ninth in recency, the least recently used
  // entry too: a removal as an upload's fourth makes no room for the ninth.
  ASSERT_TRUE(run.Srv().prepared({}, ups[0], sized(12), {}));
  // This is the fourth entry of ups[2], so that upload's width-10 entry goes. The least recently
  // used, ups[0] at width 14, goes as well, which leaves 7.
  ASSERT_TRUE(run.Srv().prepared({}, ups[2], sized(16), {}));
  EXPECT_EQ(run.Srv().preparedCount(), 7u);
  const int64_t before = vips::LiveImages();
  // ups[0] at width 12 survived because of its earlier hit.
  ASSERT_TRUE(run.Srv().prepared({}, ups[0], sized(12), {}));
  EXPECT_EQ(vips::LiveImages(), before) << "a hit builds nothing";
}

TEST_F(CacheTest, NineResultsExpireTheOldest) {
  auto up = add();
  ASSERT_TRUE(up);
  std::vector<std::string> rids;
  for (int q = 50; q < 58; ++q) {
    settings::Settings s = sized(0);
    s.WebP.Quality = q;
    auto rid = process(up, s);
    ASSERT_TRUE(rid) << rid.error().Message();
    rids.push_back(*rid);
  }
  EXPECT_EQ(run.Srv().resultCount(), 8u);
  // WebP qualities 50 to 57 give eight results that all share one prepared entry.
  EXPECT_EQ(run.Srv().preparedCount(), 1u) << "quality does not enter the key";
  std::shared_ptr<resultEntry> oldest = run.Srv().result(rids[0]);
  ASSERT_TRUE(oldest);
  auto after = oldest->afterPNG({});
  ASSERT_TRUE(after) << after.error().Message();
  // Bytes is a shared_ptr, so equal pointers show the rendering was stored and reused.
  EXPECT_EQ(oldest->afterPNG({}).value(), *after) << "made once";

  // A ninth result goes beyond kMaxResults and pushes rids[0] out of the map.
  ASSERT_TRUE(process(up, sized(0)));
  EXPECT_EQ(run.Srv().resultCount(), 8u);
  EXPECT_EQ(run.Srv().result(rids[0]), nullptr);
  EXPECT_NE(run.Srv().result(rids[1]), nullptr);
  run.Srv().drainExpiries();
  // A request that found it before the expiry.
  for (auto err : {oldest->afterPNG({}).error(), oldest->diffPNG(4, {}).error()}) {
    EXPECT_EQ(err.Message(), "this preview has expired; change a setting to refresh it");
  }
  EXPECT_EQ(oldest->ssimulacra2({}).error().Message(), errExpired().Message());
  // An unknown result id is not an error for resultBefore: it succeeds with null bytes.
  auto gone = run.Srv().resultBefore(rids[0]);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
}

TEST_F(CacheTest, ResultsOutliveTheirUpload) {
  auto up = add();
  ASSERT_TRUE(up);
  auto rid = process(up, sized(20));
  ASSERT_TRUE(rid) << rid.error().Message();
  ASSERT_EQ(run.Do("DELETE", "/api/images/" + up->ID).Status, 200);
  // Deleting the upload empties the prepared cache, but the stored result keeps its own PrepRef.
  EXPECT_EQ(run.Srv().preparedCount(), 0u);

  auto r = run.Srv().result(*rid);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->encoded.empty());
  auto before = run.Srv().resultBefore(*rid);
  ASSERT_TRUE(before && *before) << (before ? "" : before.error().Message());
  // The before image is made once per prepared entry, so both calls share one pointer.
  EXPECT_EQ(run.Srv().resultBefore(*rid).value(), *before) << "made once per prepared image";
  auto diff = r->diffPNG(5, {});
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(r->diffPNG(5, {}).value(), *diff);
  // Diffs are kept per gain, so gain 6 is rendered apart from gain 5.
  EXPECT_NE(r->diffPNG(6, {}).value(), *diff);
  auto score = r->ssimulacra2({});
  ASSERT_TRUE(score) << score.error().Message();
  EXPECT_GT(*score, 0);

  // A prepared image for the removed upload is refused.
  auto late = run.Srv().prepared({}, up, sized(30), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "image was removed");
}

// The before image renders without the result lock; a reference of its own
// keeps the prepared image open when the result expires meanwhile.
TEST_F(CacheTest, ExpiryDuringTheBeforeRenderingKeepsTheImage) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  run.Srv().setTestHooks({[&](std::string_view what) {
    if (what != "before") return;
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    // The rendering thread stops here until the main thread sets go.
    cv.wait(lk, [&] { return go; });
  }});
  auto up = add(64, 40);
  ASSERT_TRUE(up);
  auto rid = process(up, sized(0));
  ASSERT_TRUE(rid);
  const int64_t live = vips::LiveImages();

  base::Result<Bytes> got;
  std::thread t([&] { got = run.Srv().resultBefore(*rid); });
  {
    std::unique_lock lk(m);
    // Waits until the before rendering is under way, holding its own PrepRef.
    cv.wait(lk, [&] { return entered; });
  }
  ASSERT_EQ(run.Do("DELETE", "/api/images").Status, 200);
  // Clearing and draining expire the result while the rendering is paused.
  run.Srv().drainExpiries();
  EXPECT_EQ(run.Srv().resultCount(), 0u);
  // Only the decoded output closed; the paused thread's PrepRef keeps the prepared image open.
  EXPECT_EQ(vips::LiveImages(), live - 1) << "the decoded output closed, the prepared image kept";
  {
    std::lock_guard lk(m);
    go = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(got && *got) << (got ? "no bytes" : got.error().Message());
  VIPS_ASSIGN_OR_FAIL(png, vips::Load(**got));
  // sized(0) has no resize, so the before image keeps the upload's width of 64.
  EXPECT_EQ(png.Width(), 64);
  png.Close();
  // The loaded PNG was closed again, so the second drop is the prepared image, closed when the
  // rendering thread let go.
  EXPECT_EQ(vips::LiveImages(), live - 2) << "the last holder closed the prepared image";
}

// Deleting an upload, clearing and a result's expiry each give freed memory
// back to the system once every image they free is closed; storing, finding
// and rendering do not.
TEST_F(CacheTest, FreedMemoryIsGivenBackAfterDeleteClearAndExpiry) {
  std::atomic<int> givenBack{0};
  std::atomic<int64_t> liveAtGiveBack{-1};
  // Records each give-back and the open-handle count at that moment.
  run.Srv().setTestHooks({.Rendering = nullptr, .GiveBack = [&] {
                            ++givenBack;
                            liveAtGiveBack = vips::LiveImages();
                          }});
  auto up = add();
  ASSERT_TRUE(up);
  auto other = add();
  ASSERT_TRUE(other);
  std::string kept;
  // The cases run in order and share state: kept is the eighth result, the renderings use it, and
  // the ninth result expires rids[0].
  struct Case {
    const char* name;
    std::function<void()> act;
    bool givesBack;
  } cases[] = {
      {"eight results", [&] {
         for (int q = 50; q < 58; ++q) {
           settings::Settings s = sized(0);
           s.WebP.Quality = q;
           auto rid = process(up, s);
           ASSERT_TRUE(rid) << rid.error().Message();
           kept = *rid;
         }
       }, false},
      {"renderings", [&] {
         auto r = run.Srv().result(kept);
         ASSERT_TRUE(r);
         ASSERT_TRUE(r->afterPNG({}));
         ASSERT_TRUE(run.Srv().resultBefore(kept));
       }, false},
      {"a ninth result expires the oldest", [&] { ASSERT_TRUE(process(up, sized(0))); }, true},
      {"deleting an upload", [&] { ASSERT_EQ(run.Do("DELETE", "/api/images/" + other->ID).Status, 200); }, true},
      {"clearing", [&] { ASSERT_EQ(run.Do("DELETE", "/api/images").Status, 200); }, true},
  };
  for (const auto& c : cases) {
    // Draining first keeps give-backs from earlier cases out of this case's count.
    run.Srv().drainExpiries();
    const int before = givenBack.load();
    c.act();
    run.Srv().drainExpiries();
    if (c.givesBack) {
      EXPECT_GT(givenBack.load(), before) << c.name;
      // If the count at the give-back equals the count now, no image closed after memory was given
      // back.
      EXPECT_EQ(liveAtGiveBack.load(), vips::LiveImages()) << c.name << ": an image closed after the give-back";
    } else {
      EXPECT_EQ(givenBack.load(), before) << c.name;
    }
  }
}

// Many clients upload, process, render and delete at once; in the end no
// image handle is left open.
TEST_F(CacheTest, ConcurrentUseLeaksNoImage) {
  const int64_t start = vips::LiveImages();
  constexpr int kClients = 6;
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        // Each client draws a different width, so uploads differ between clients.
        auto a = run.Do("POST", "/api/images?name=p.png", str(pipeline::test::PatternPNG(40 + c, 24)));
        if (a.Status != 200) continue;
        std::string id = json::parse(a.Body)["id"];
        auto up = run.Srv().get(id);
        for (int64_t w : {0, 16, 20 + round}) {
          adjust::Params p;
          // Exposure alternates by client and round, so some requests go through adjusted entries.
          p.Exposure = (c + round) % 2 == 0 ? 0.5 : 0;
          auto rid = up ? process(up, sized(w), p) : base::Result<std::string>(base::Fail("gone"));
          // Another client's delete or clear may have removed the upload before processing.
          if (!rid) continue;  // removed meanwhile
          (void)run.Srv().resultBefore(*rid);
          if (auto r = run.Srv().result(*rid)) {
            (void)r->afterPNG({});
            if (w == 16) (void)r->diffPNG(3, {});
          }
        }
        (void)run.Do("GET", "/api/images/" + id + "/thumb.jpg");
        if ((c + round) % 2 == 0) (void)run.Do("DELETE", "/api/images/" + id);
        // Client 0 clears every upload in its second round, while the other clients are still
        // using them.
        if (c == 0 && round == 1) (void)run.Do("DELETE", "/api/images");
      }
      ++done;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients);
  ASSERT_EQ(run.Do("DELETE", "/api/images").Status, 200);
  // After the final clear and drain, both caches are empty and the open-handle count is back at
  // its start.
  run.Srv().drainExpiries();
  EXPECT_EQ(run.Srv().preparedCount(), 0u);
  EXPECT_EQ(run.Srv().resultCount(), 0u);
  EXPECT_EQ(vips::LiveImages(), start);
}

}  // namespace
}  // namespace server
