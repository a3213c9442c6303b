// The process, edit, proxy and result routes through the real server.
#include <atomic>
#include <bit>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/testing.h"
#include "server/server.h"
#include "server/testhttp.h"
#include "vips/binding.h"
#include "vips/testimages.h"

namespace server {
namespace {

using nlohmann::json;
using pipeline::test::PipelineTest;

// Base settings that most tests send. Format, mode and metadata must all be present:
// SettingsBodies shows that a body with only the format fails on both mode and metadata.
constexpr std::string_view kLossy = R"({"format":"webp","mode":"lossy","metadata":"strip"})";
// The exact body a superseded process request gets with its 409. writeJSON ends every JSON answer
// with a newline, so the comparison includes it.
constexpr std::string_view kSuperseded = "{\"error\":\"superseded by a newer request\",\"superseded\":true}\n";

// Replaces every occurrence of `from`. The search resumes just past the inserted text, so a
// replacement that itself contains `from` is not scanned again. For example, ("ID-ID", "ID", "x1")
// gives "x1-x1".
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The settings and adjust arguments are pasted in raw, so they must already be JSON text. The
// doubled braces are fmt's escapes for literal braces. For example, processBody("ab") gives
// {"id":"ab","settings":<kLossy>,"adjust":{}}.
std::string processBody(const std::string& id, std::string_view settings = kLossy, std::string_view adj = "{}") {
  return fmt::format(R"({{"id":"{}","settings":{},"adjust":{}}})", id, settings, adj);
}

// Only the leading signature bytes are checked, which is enough to tell the PNG renderings from
// the JPEG previews without decoding anything.
bool isPNG(const std::string& b) { return b.starts_with("\x89PNG"); }
bool isJPEG(const std::string& b) { return b.starts_with("\xff\xd8"); }

// Whether another thread holds the upload's lock now.
bool locked(upload& up) {
  // If try_lock succeeds, no one held the lock, so it is released at once and the probe never
  // blocks a request. The answer is only a snapshot, which is why callers poll it inside
  // test::Eventually.
  if (!up.mu.try_lock()) return true;
  up.mu.unlock();
  return false;
}

// Every test talks to a real running server. The hooks count each named rendering step and can cut
// a client off at a chosen step.
class ProcessTest : public PipelineTest {
 protected:
  void TearDown() override {
    // Deleting every upload and then draining expiries clears results and score references before
    // the next test. ScoresOfOnePreparedImageShareOneReference shows that the reference count only
    // falls after drainExpiries.
    run.Do("DELETE", "/api/images");
    run.Srv().drainExpiries();
    PipelineTest::TearDown();
  }

  // The default 48 × 32 pattern gives the sizes that AnswerAndRenderings checks.
  std::string add(std::string_view name = "p.png", int w = 48, int h = 32) {
    return run.Upload(name, pipeline::test::PatternPNG(w, h));
  }
  test::Answer process(const std::string& id, std::string_view settings = kLossy, std::string_view adj = "{}") {
    return run.Do("POST", "/api/process", processBody(id, settings, adj));
  }
  // Returns an empty id on failure, after EXPECT_EQ has already printed the body, so callers can
  // ASSERT on emptiness.
  std::string resultOf(const std::string& id) {
    test::Answer a = process(id);
    EXPECT_EQ(a.Status, 200) << a.Body;
    return a.Status == 200 ? std::string(json::parse(a.Body)["resultId"]) : "";
  }

  // Takes every heavy-work slot, so requests stop in front of the semaphore.
  int64_t holdSlots() {
    // The free count is read once and exactly that many slots are taken. Any request that needs a
    // slot then waits, and the returned count lets releaseSlots give back the same number.
    int64_t n = run.Srv().freeSlots();
    for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(run.Srv().acquire({}));
    return n;
  }
  void releaseSlots(int64_t n) {
    for (int64_t i = 0; i < n; ++i) run.Srv().release();
  }
  std::future<test::Answer> send(std::string method, std::string target, std::string body) {
    // The strings are captured by value so they outlive the caller's arguments. std::launch::async
    // forces a thread of its own, so the request runs while the test thread watches server state;
    // get() collects the answer.
    return std::async(std::launch::async, [this, method, target, body] { return run.Do(method, target, body); });
  }

  // The client of the request served in memory goes as the rendering
  // announces `what`.
  void goneAt(std::string what, std::stop_source* gone) {
    // Server threads read these fields from the hook, hence the lock. Calling goneAt("", nullptr)
    // disarms it, and the test does that before the stop_source goes out of scope.
    std::lock_guard lk(goneMu);
    goneWhat = std::move(what);
    goneSource = gone;
  }

  // The hook bumps these counters each time a rendering announces the matching step. Tests compare
  // them before and after a request to count how many times something was made.
  std::atomic<int> diffRenders{0}, decodes{0}, references{0}, scores{0}, afters{0};
  std::mutex goneMu;
  std::string goneWhat;                   // guarded by goneMu
  std::stop_source* goneSource = nullptr;  // guarded by goneMu
  // The counters are updated before the lock is taken. Stopping the armed source when the
  // announced step matches simulates a client that leaves exactly at that point in the rendering.
  test::Running run{deps::Status{}, TestHooks{[this](std::string_view what) {
                      if (what == "diff") ++diffRenders;
                      if (what == "decode") ++decodes;
                      if (what == "reference") ++references;
                      if (what == "score") ++scores;
                      if (what == "after") ++afters;
                      std::lock_guard lk(goneMu);
                      if (goneSource != nullptr && what == goneWhat) goneSource->request_stop();
                    }}};
};

TEST_F(ProcessTest, SettingsBodies) {
  std::string id = add();
  ASSERT_FALSE(id.empty());
  // 1,100,000 spaces push the body past 1 MiB (1,048,576 bytes) while it stays valid JSON, so the
  // 400 comes from the size limit and not from parsing.
  const std::string pad(1100000, ' ');
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // the answer's error text, when it fails
  } cases[] = {
      {"only format keeps the base", R"({"id":"ID","settings":{"format":"webp"}})", 400,
       "mode must be lossy or lossless (got \"\")\nmetadata must be strip, icc or all (got \"\")"},
      {"version 7 becomes 1",
       R"({"id":"ID","settings":{"version":7,"format":"webp","mode":"lossy","metadata":"strip"}})", 200, ""},
      {"null keeps the default",
       R"({"id":"ID","settings":{"format":"webp","mode":"lossy","metadata":"strip","webp":{"quality":null}}})",
       200, ""},
      {"wrong type", R"({"id":"ID","settings":{"format":5}})", 400, "format must be a string (got number)"},
      {"non-integer quality",
       R"({"id":"ID","settings":{"format":"webp","mode":"lossy","metadata":"strip","webp":{"quality":80.5}}})",
       400, "webp.quality must be an integer (got 80.5)"},
      {"id of the wrong type", R"({"id":5})", 400, "id must be a string (got number)"},
      {"crop with r and unknown keys",
       R"({"id":"ID","x":1,"settings":)" + std::string(kLossy) +
           R"(,"adjust":{"crop":{"x":0,"y":0,"w":0.5,"h":0.5,"r":90}}})",
       200, ""},
      {"only the first value counts", processBody("ID") + " trailing {", 200, ""},
      {"over 1 MiB", R"({"id":"ID",)" + pad + R"("settings":)" + std::string(kLossy) + "}", 400, ""},
      {"malformed", "{\"id\":", 400, ""},
      {"not an object", "[1]", 400, "request must be a JSON object (got array)"},
      {"bad adjustments", processBody("ID", kLossy, R"({"exposure":9})"), 400, ""},
      {"unknown upload", processBody("0123456789abcdef"), 404, "image not found"},
      {"output beyond the encoder's limit",
       processBody("ID", R"({"format":"webp","mode":"lossy","metadata":"strip",)"
                         R"("resize":{"fit":"exact","width":60000,"height":60000,"upscale":true}})"),
       422, "output too large for WebP: 60000 × 60000 pixels (the limit is 16383 × 16383 and 100000000 pixels in lossy mode)"},
      {"output beyond the pixels of any output",
       processBody("ID", R"({"format":"png","mode":"lossless","metadata":"strip",)"
                         R"("resize":{"fit":"exact","width":30000,"height":30000,"upscale":true}})"),
       422, "output too large: 30000 × 30000 pixels (the limit is 268 megapixels)"},
  };
  // The "ID" placeholder is replaced with the real upload id, so the cases could be written before
  // the upload existed.
  for (const auto& c : cases) {
    test::Answer a = run.Do("POST", "/api/process", replaceAll(c.body, "ID", id));
    EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body;
    EXPECT_EQ(a.Header.Get("Content-Type"), "application/json") << c.name;
    // Every answer, failures included, is parsed as JSON. A failure must carry verifyFailed false,
    // because errorRecord sets it only for verify errors.
    json j = json::parse(a.Body);
    if (c.status != 200) {
      EXPECT_FALSE(j["verifyFailed"]) << c.name;
      // An empty expected error means only the status is checked for that case.
      if (!c.error.empty()) {
        EXPECT_EQ(j["error"], c.error) << c.name;
      }
    }
  }
}

TEST_F(ProcessTest, AnswerAndRenderings) {
  std::string id = add("photo.final.png");
  test::Answer a = process(id);
  ASSERT_EQ(a.Status, 200) << a.Body;
  // ordered_json keeps the keys in the order they were sent, so the test pins the field order and
  // not just the set of fields.
  auto j = nlohmann::ordered_json::parse(a.Body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resultId", "inputSize", "outputSize", "savedPercent", "srcWidth",
                                            "srcHeight", "width", "height", "inputFormat", "outputFormat",
                                            "verified", "encodeMs", "filename", "quality", "score"}));
  const std::string rid = j["resultId"];
  EXPECT_EQ(rid.size(), 16u);
  const double in = j["inputSize"], out = j["outputSize"];
  // Recomputes the percentage from the two sizes. For example, an input of 1000 and an output of
  // 250 gives 75.
  EXPECT_DOUBLE_EQ(j["savedPercent"].get<double>(), 100 * (1 - out / in));
  EXPECT_EQ(j["srcWidth"], 48);
  EXPECT_EQ(j["height"], 32);
  EXPECT_EQ(j["inputFormat"], "png");
  EXPECT_EQ(j["outputFormat"], "webp");
  EXPECT_EQ(j["verified"], false);
  // Only the last extension is swapped, so "photo.final.png" keeps its inner dot.
  EXPECT_EQ(j["filename"], "photo.final.webp");
  EXPECT_EQ(j["quality"], 80) << "the base WebP quality";
  // The process answer leaves the score null; it is computed on the /score route below.
  EXPECT_TRUE(j["score"].is_null());

  const std::string base = "/api/results/" + rid;
  // The loop fetches the before, after and difference renderings of the same result and checks
  // each one is served as PNG.
  for (std::string png : {"/before.png", "/after.png", "/diff.png"}) {
    test::Answer r = run.Do("GET", base + png);
    EXPECT_EQ(r.Status, 200) << png << r.Body;
    EXPECT_EQ(r.Header.Get("Content-Type"), "image/png") << png;
    EXPECT_TRUE(isPNG(r.Body)) << png;
  }
  test::Answer s = run.Do("GET", base + "/score");
  ASSERT_EQ(s.Status, 200) << s.Body;
  EXPECT_TRUE(json::parse(s.Body)["ssimulacra2"].is_number());

  test::Answer d = run.Do("GET", base + "/download");
  EXPECT_EQ(d.Status, 200);
  EXPECT_EQ(d.Header.Get("Content-Type"), "image/webp");
  EXPECT_EQ(d.Header.Get("Content-Disposition"), "attachment; filename=photo.final.webp");
  // The download must be exactly the bytes counted in outputSize.
  EXPECT_EQ(d.Body.size(), j["outputSize"].get<size_t>());
  EXPECT_EQ(d.Header.Get("Cache-Control"), "no-store");
}

// A process answer holds no decoded output: the first rendering that needs
// it decodes it, once for all of them. A lossless output keeps the decode
// that verified it.
TEST_F(ProcessTest, TheOutputIsDecodedOnceAndOnlyWhenARenderingNeedsIt) {
  std::string id = add("p.png", 64, 48);
  ASSERT_FALSE(id.empty());
  // LiveImages counts live vips images, so the differences from this baseline show what the server
  // keeps.
  const int64_t start = vips::LiveImages();
  std::string rid = resultOf(id);
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(vips::LiveImages(), start + 1) << "the prepared image alone";
  // The before image needs no decoded output, so the decode counter stays at zero.
  EXPECT_EQ(run.Do("GET", "/api/results/" + rid + "/before.png").Status, 200);
  EXPECT_EQ(decodes.load(), 0);
  // Routes are repeated so that second requests prove the decoded output is kept: one decode, and
  // one extra live image, across all five.
  for (std::string route : {"/after.png", "/score", "/diff.png", "/after.png", "/score"}) {
    EXPECT_EQ(run.Do("GET", "/api/results/" + rid + route).Status, 200) << route;
    EXPECT_EQ(decodes.load(), 1) << route;
    EXPECT_EQ(vips::LiveImages(), start + 2) << route;
  }

  // A lossless PNG result is verified by decoding it, and its after image reuses that decode, so
  // the counter stays at 1.
  test::Answer lossless = process(id, R"({"format":"png","mode":"lossless","metadata":"strip"})");
  ASSERT_EQ(lossless.Status, 200) << lossless.Body;
  std::string verified = json::parse(lossless.Body)["resultId"];
  EXPECT_EQ(run.Do("GET", "/api/results/" + verified + "/after.png").Status, 200);
  EXPECT_EQ(decodes.load(), 1) << "the verification's decode serves the renderings";
}

// Every result of one prepared image is scored against one kept reference,
// to the very score the pipeline gives; the reference goes with the
// prepared image.
TEST_F(ProcessTest, ScoresOfOnePreparedImageShareOneReference) {
  std::string id = add("p.png", 64, 48);
  ASSERT_FALSE(id.empty());
  for (int q : {90, 40, 70}) {
    // Three JPEG qualities of the same upload, deliberately not in order.
    test::Answer a = process(id, fmt::format(R"({{"format":"jpeg","mode":"lossy","metadata":"strip","jpeg":{{"quality":{}}}}})", q));
    ASSERT_EQ(a.Status, 200) << a.Body;
    std::string rid = json::parse(a.Body)["resultId"];
    test::Answer s = run.Do("GET", "/api/results/" + rid + "/score");
    ASSERT_EQ(s.Status, 200) << s.Body;
    std::shared_ptr<resultEntry> r = run.Srv().result(rid);
    ASSERT_TRUE(r);
    // The expected score is recomputed directly through the pipeline, from the stored bytes and
    // the prepared image.
    auto decoded = pipeline::test::Must(pipeline::DecodeOutput(r->encoded));
    const double want = pipeline::test::Must(pipeline::Score(r->prep->p.Img, decoded));
    decoded.Close();
    // Comparing bit patterns requires the served score to be identical to the pipeline's, not
    // merely close.
    EXPECT_EQ(std::bit_cast<uint64_t>(json::parse(s.Body)["ssimulacra2"].get<double>()),
              std::bit_cast<uint64_t>(want))
        << q;
  }
  // Three results were scored, yet only one reference was made, and the server holds exactly one.
  EXPECT_EQ(references.load(), 1);
  EXPECT_EQ(run.Srv().scoreReferenceCount(), 1u);
  ASSERT_EQ(run.Do("DELETE", "/api/images").Status, 200);
  // The reference is released only once the expiries queued by the delete have run.
  run.Srv().drainExpiries();
  EXPECT_EQ(run.Srv().scoreReferenceCount(), 0u);
}

// A rendering whose client goes away stops where it is: it answers
// nothing, gives its slot back and keeps nothing, so the next request
// makes it anew.
TEST_F(ProcessTest, ARenderingWhoseClientGoesStopsAndKeepsNothing) {
  // The free slot count at the start, which each case must leave unchanged.
  const int64_t slots = run.Srv().freeSlots();
  struct Case {
    std::string name, route;
    std::string at;          // what the rendering announces as its client goes
    bool decoded;            // the output was decoded (by another difference image) before
    std::atomic<int>* made;  // counts the makings of the rendering
  } cases[] = {
      {"score, in the decode", "/score", "decode", false, &scores},
      {"score, in the metric", "/score", "reference", true, &scores},
      {"difference image, in the decode", "/diff.png?gain=5", "decode", false, &diffRenders},
      {"difference image of a decoded output", "/diff.png?gain=5", "diff", true, &diffRenders},
      {"after image, in the decode", "/after.png", "decode", false, &afters},
      {"after image of a decoded output", "/after.png", "after", true, &afters},
  };
  for (const auto& c : cases) {
    // An upload of its own, whose score makes a reference.
    const std::string rid = resultOf(add("p.png", 64, 48));
    ASSERT_FALSE(rid.empty()) << c.name;
    const std::string target = "/api/results/" + rid + c.route;
    if (c.decoded) {
      // A difference image at gain 1 decodes the output first, so the stop lands on the later step
      // instead of the decode.
      ASSERT_EQ(run.Do("GET", "/api/results/" + rid + "/diff.png?gain=1").Status, 200) << c.name;
    }
    const int made = c.made->load();
    std::stop_source gone;
    goneAt(c.at, &gone);
    // Serves the request in memory with the stop token. Status 0 means nothing was written,
    // because the handler abandoned the answer.
    httpd::testing::Recorded stopped = run.Serve("GET", target, gone.get_token());
    // Disarmed before the retry, so the second request runs to the end.
    goneAt("", nullptr);
    ASSERT_TRUE(gone.stop_requested()) << c.name << ": the client went";
    EXPECT_EQ(stopped.Status, 0) << c.name << ": answered " << stopped.Body;
    EXPECT_EQ(run.Srv().freeSlots(), slots) << c.name;
    test::Answer again = run.Do("GET", target);
    EXPECT_EQ(again.Status, 200) << c.name << ": " << again.Body;
    // Two makings are counted since the snapshot, one for the stopped request and one for the
    // retry, so the retry reused nothing.
    EXPECT_EQ(c.made->load(), made + 2) << c.name << ": the stopped one kept nothing";
  }
}

// Making the after image decodes the output: it waits for a slot. Once
// made, it is served without one.
TEST_F(ProcessTest, AnAfterImageIsMadeInASlot) {
  std::string rid = resultOf(add());
  ASSERT_FALSE(rid.empty());
  const int64_t slots = holdSlots();
  auto after = send("GET", "/api/results/" + rid + "/after.png", "");
  // Polls the future without blocking.
  auto answered = [&] { return after.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Also accepts an early answer, so a rendering made without a slot fails at the next line
  // instead of timing out.
  ASSERT_TRUE(test::Eventually([&] { return run.Srv().waitingForSlot() == 1 || answered(); }));
  EXPECT_FALSE(answered()) << "made without a slot";
  EXPECT_EQ(afters.load(), 0);
  releaseSlots(slots);
  EXPECT_EQ(after.get().Status, 200);
  EXPECT_EQ(afters.load(), 1);

  holdSlots();
  // With every slot held, the kept after image is still served, and afters stays at 1.
  test::Answer made = run.Do("GET", "/api/results/" + rid + "/after.png");
  releaseSlots(slots);
  EXPECT_EQ(made.Status, 200);
  EXPECT_TRUE(isPNG(made.Body));
  EXPECT_EQ(afters.load(), 1);
}

TEST_F(ProcessTest, GainIsAnIntegerFromOneToHundred) {
  std::string rid = resultOf(add());
  ASSERT_FALSE(rid.empty());
  struct Step {
    std::string gain;
    int renders;  // difference images made so far
  } steps[] = {{"1", 1}, {"0", 1}, {"abc", 1}, {"", 1}, {"100", 2}, {"250", 2}, {"7", 3}, {"%2B7", 3}};
  std::string first;
  for (const auto& st : steps) {
    test::Answer a = run.Do("GET", "/api/results/" + rid + "/diff.png?gain=" + st.gain);
    EXPECT_EQ(a.Status, 200) << st.gain;
    EXPECT_EQ(diffRenders.load(), st.renders) << st.gain;
    if (st.gain == "1") first = a.Body;
    // A rejected gain falls back to the gain-1 image, and the bytes are identical.
    if (st.gain == "abc") {
      EXPECT_EQ(a.Body, first);
    }
  }
}

TEST_F(ProcessTest, ExpiredResultsAndDeletedUploads) {
  std::string gone = add();
  std::string kept = resultOf(gone);
  // Deleting the upload makes new process requests for it fail, but its result stays servable.
  ASSERT_EQ(run.Do("DELETE", "/api/images/" + gone).Status, 200);
  // The upload is gone, its result is not.
  EXPECT_EQ(process(gone).Status, 404);
  EXPECT_EQ(run.Do("GET", "/api/results/" + kept + "/download").Status, 200);
  EXPECT_EQ(run.Do("GET", "/api/results/" + kept + "/before.png").Status, 200);

  std::string id = add();
  // Seven more results plus the kept one make eight, and the kept one is still served.
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(resultOf(id).empty());
  EXPECT_EQ(run.Do("GET", "/api/results/" + kept + "/after.png").Status, 200) << "eight results are kept";
  // A ninth result pushes the oldest out, and it disappears once the expiries are drained.
  ASSERT_FALSE(resultOf(id).empty());
  run.Srv().drainExpiries();
  for (std::string route : {"/before.png", "/after.png", "/diff.png", "/download"}) {
    test::Answer a = run.Do("GET", "/api/results/" + kept + route);
    EXPECT_EQ(a.Status, 404) << route;
    EXPECT_EQ(a.Body, "expired\n") << route;
    EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8") << route;
  }
  // The score route answers the expiry in JSON, while the image and download routes answer in
  // plain text.
  test::Answer s = run.Do("GET", "/api/results/" + kept + "/score");
  EXPECT_EQ(s.Status, 404);
  EXPECT_EQ(s.Body, "{\"error\":\"this preview has expired; change a setting to refresh it\",\"verifyFailed\":false}\n");
}

TEST_F(ProcessTest, TheMiddleOfThreeIsSuperseded) {
  std::string id = add();
  // The test reads the upload's generation and lock directly to see where each request has got to.
  std::shared_ptr<upload> up = run.Srv().get(id);
  ASSERT_TRUE(up);
  const int64_t slots = holdSlots();
  auto first = send("POST", "/api/process", processBody(id));
  // Waiting for generation 1 with the lock held is taken to mean the first request is parked at
  // the semaphore.
  ASSERT_TRUE(test::Eventually([&] { return up->gen == 1 && locked(*up); })) << "the first waits for a slot";
  auto second = send("POST", "/api/process", processBody(id));
  // Each new process request raises the generation even while the first is waiting.
  ASSERT_TRUE(test::Eventually([&] { return up->gen == 2; }));
  auto third = send("POST", "/api/process", processBody(id));
  ASSERT_TRUE(test::Eventually([&] { return up->gen == 3; }));
  releaseSlots(slots);

  EXPECT_EQ(first.get().Status, 200);
  test::Answer middle = second.get();
  // Once slots free up, the middle request finds a newer generation and answers 409. The first and
  // last answer 200, leaving two results and all slots free.
  EXPECT_EQ(middle.Status, 409);
  EXPECT_EQ(middle.Body, kSuperseded);
  EXPECT_EQ(third.get().Status, 200);
  EXPECT_EQ(run.Srv().resultCount(), 2u);
  EXPECT_EQ(run.Srv().freeSlots(), slots);
}

TEST_F(ProcessTest, EditAndProcessSupersedeOnlyTheirOwnKind) {
  std::string id = add();
  std::shared_ptr<upload> up = run.Srv().get(id);
  ASSERT_TRUE(up);
  const std::string edit = fmt::format(R"({{"id":"{}","adjust":{{"exposure":0.5}}}})", id);
  struct Order {
    bool editFirst;
  } orders[] = {{true}, {false}};
  for (const auto& o : orders) {
    // Process and edit have separate counters, gen and edGen, so neither kind supersedes the
    // other.
    const int64_t gen = up->gen, edGen = up->edGen;
    const int64_t slots = holdSlots();
    std::future<test::Answer> ed, pr;
    // Both orders are tried: whichever arrives first parks holding the lock, and the other only
    // bumps its own counter.
    if (o.editFirst) {
      ed = send("POST", "/api/edit", edit);
      ASSERT_TRUE(test::Eventually([&] { return up->edGen == edGen + 1 && locked(*up); }));
      pr = send("POST", "/api/process", processBody(id));
      ASSERT_TRUE(test::Eventually([&] { return up->gen == gen + 1; }));
    } else {
      pr = send("POST", "/api/process", processBody(id));
      ASSERT_TRUE(test::Eventually([&] { return up->gen == gen + 1 && locked(*up); }));
      ed = send("POST", "/api/edit", edit);
      ASSERT_TRUE(test::Eventually([&] { return up->edGen == edGen + 1; }));
    }
    releaseSlots(slots);
    test::Answer e = ed.get(), p = pr.get();
    EXPECT_EQ(e.Status, 200) << e.Body;
    EXPECT_EQ(p.Status, 200) << p.Body;
    EXPECT_EQ(e.Header.Get("Content-Type"), "image/jpeg");
    EXPECT_TRUE(isJPEG(e.Body));
    // The render-time header must be a bare decimal number.
    std::string ms(e.Header.Get("X-Zarn-Render-Ms"));
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  }
}

TEST_F(ProcessTest, AClientGoneWhileWaitingForASlotLeaksNothing) {
  std::string id = add();
  std::shared_ptr<upload> up = run.Srv().get(id);
  ASSERT_TRUE(up);
  const int64_t slots = holdSlots();
  // Sends the request without ever reading, leaving the socket open until the test closes it.
  int fd = test::SendOnly(run.Port(), test::RequestText(run.Port(), "POST", "/api/process", processBody(id)));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::Eventually([&] { return up->gen == 1 && locked(*up); }));
  ::close(fd);
  EXPECT_TRUE(test::Eventually([&] { return !locked(*up); })) << "the request ended";
  releaseSlots(slots);
  EXPECT_EQ(run.Srv().freeSlots(), slots);
  EXPECT_EQ(run.Srv().resultCount(), 0u);
  // Nothing is made, kept or left holding a slot, because preparation only starts once a slot is
  // held.
  EXPECT_EQ(run.Srv().preparedCount(), 0u) << "it never prepared anything";
}

TEST_F(ProcessTest, EditRoute) {
  std::string id = add();
  auto body = [&](std::string_view adj, std::string_view metadata = "") {
    return fmt::format(R"({{"id":"{}","adjust":{},"metadata":"{}"}})", id, adj, metadata);
  };
  test::Answer neutral = run.Do("POST", "/api/edit", body("{}"));
  ASSERT_EQ(neutral.Status, 200) << neutral.Body;
  test::Answer proxy = run.Do("GET", "/api/images/" + id + "/proxy.jpg");
  ASSERT_EQ(proxy.Status, 200);
  // A neutral edit returns the very bytes of the cached display JPEG, and only one prepared image
  // exists.
  EXPECT_EQ(neutral.Body, proxy.Body) << "both are the cached display JPEG";
  EXPECT_EQ(run.Srv().preparedCount(), 1u);

  test::Answer warm = run.Do("POST", "/api/edit", body(R"({"temperature":40})"));
  ASSERT_EQ(warm.Status, 200) << warm.Body;
  EXPECT_TRUE(isJPEG(warm.Body));
  EXPECT_NE(warm.Body, neutral.Body);
  // An adjusted preview is rendered but not kept; the prepared count stays at 1.
  EXPECT_EQ(run.Srv().preparedCount(), 1u) << "the adjusted preview is not kept";

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {body("{}", "exif"), 400, "unknown metadata mode \"exif\""},
      {body(R"({"saturation":500})"), 400, ""},
      {fmt::format(R"({{"id":"{}","pad":"{}"}})", id, std::string(70000, 'x')), 400, ""},
      {R"({"id":"0123456789abcdef"})", 404, "image not found"},
      {R"({"id":"ID","metadata":1})", 400, "metadata must be a string (got number)"},
  };
  for (const auto& c : cases) {
    test::Answer a = run.Do("POST", "/api/edit", c.body);
    EXPECT_EQ(a.Status, c.status) << c.body.substr(0, 80) << a.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(a.Body)["error"], c.error);
    }
  }
}

TEST_F(ProcessTest, ProxyRoute) {
  std::string id = add();
  struct Case {
    std::string query;
    int status;
    std::string body;  // for failures
  } cases[] = {
      {"", 200, ""},
      {"?crop=0.1,0.1,0.5,0.5", 200, ""},
      {"?crop=0,0,1,1&metadata=strip", 200, ""},
      {"?crop=0.1,0.1,0.5", 400, "crop must be x,y,w,h\n"},
      {"?crop=0.5,0.5,0.9,0.9", 400, "adjust: crop must lie inside the image\n"},
      {"?metadata=bogus", 400, "unknown metadata mode \"bogus\"\n"},
  };
  for (const auto& c : cases) {
    test::Answer a = run.Do("GET", "/api/images/" + id + "/proxy.jpg" + c.query);
    EXPECT_EQ(a.Status, c.status) << c.query << a.Body;
    if (c.status == 200) {
      EXPECT_EQ(a.Header.Get("Content-Type"), "image/jpeg");
      EXPECT_TRUE(isJPEG(a.Body));
    } else {
      // Unlike edit, the proxy route answers failures in plain text.
      EXPECT_EQ(a.Body, c.body) << c.query;
      EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  test::Answer missing = run.Do("GET", "/api/images/0123456789abcdef/proxy.jpg");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "not found\n");
}

TEST_F(ProcessTest, PreviewsStayWithin2560) {
  // A 3000 × 12 source must come back exactly 2560 wide; the height is not checked.
  std::string id = add("wide.png", 3000, 12);
  test::Answer a = run.Do("GET", "/api/images/" + id + "/proxy.jpg");
  ASSERT_EQ(a.Status, 200);
  auto img = vips::Load(std::vector<uint8_t>(a.Body.begin(), a.Body.end()), nullptr);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width(), 2560);
}

// A photo whose EXIF orientation turns it is shown upright everywhere: each
// written result asks no further turn, decodes at the answered size, scores
// against its prepared image and verifies when lossless.
TEST_F(ProcessTest, TurnedPhotosStayUpright) {
  // Stored 32 x 48, shown 48 x 32.
  std::string id = run.Upload("turned.jpg", vips::test::OrientedJPEG(32, 48, 6));
  ASSERT_FALSE(id.empty());
  struct Edit {
    std::string adjust;
    int w, h;
  } edits[] = {{"{}", 48, 32},
               {R"({"exposure":0.3})", 48, 32},
               {R"({"crop":{"x":0.25,"y":0,"w":0.5,"h":1}})", 24, 32}};
  // Twelve settings are tried (four outputs × three metadata modes) for each of three edits, 36
  // requests in all.
  const std::string outputs[] = {
      R"("format":"keep","mode":"lossy")",
      R"("format":"avif","mode":"lossy")",
      R"("format":"avif","mode":"lossy","target":{"enabled":true,"score":70,"min_quality":60,"max_quality":70})",
      R"("format":"avif","mode":"lossless")",
  };
  for (const auto& edit : edits) {
    for (const auto& output : outputs) {
      for (std::string metadata : {"all", "icc", "strip"}) {
        const std::string settings = fmt::format(R"({{{},"metadata":"{}"}})", output, metadata);
        SCOPED_TRACE(settings + " " + edit.adjust);
        test::Answer a = process(id, settings, edit.adjust);
        ASSERT_EQ(a.Status, 200) << a.Body;
        json j = json::parse(a.Body);
        EXPECT_EQ(j["width"], edit.w);
        EXPECT_EQ(j["height"], edit.h);
        // Only lossless outputs are verified.
        EXPECT_EQ(j["verified"], output.find("lossless") != std::string::npos);
        const std::string base = "/api/results/" + j["resultId"].get<std::string>();

        test::Answer d = run.Do("GET", base + "/download");
        ASSERT_EQ(d.Status, 200);
        // Checks the downloaded file's size and that it needs no further turn.
        test::ExpectUpright(d.Body, edit.w, edit.h);

        test::Answer s = run.Do("GET", base + "/score");
        EXPECT_EQ(s.Status, 200) << s.Body;
      }
    }
  }

  // The previews show the upright pixels and ask no turn either.
  const std::vector<std::pair<std::string, std::string>> previews = {
      {"POST /api/edit", fmt::format(R"({{"id":"{}","adjust":{{"exposure":0.3}},"metadata":"all"}})", id)},
      {"POST /api/edit", fmt::format(R"({{"id":"{}","adjust":{{}},"metadata":"all"}})", id)},
      {"GET /api/images/" + id + "/proxy.jpg?metadata=all", ""},
  };
  for (const auto& [route, body] : previews) {
    SCOPED_TRACE(route + " " + body);
    // Each entry is "METHOD target" and is split at the first space.
    const size_t space = route.find(' ');
    test::Answer a = run.Do(route.substr(0, space), route.substr(space + 1), body);
    ASSERT_EQ(a.Status, 200) << a.Body;
    test::ExpectUpright(a.Body, 48, 32);
  }
}

TEST_F(ProcessTest, DownloadDispositions) {
  struct Case {
    std::string upload, want;
  } cases[] = {
      {"photo.png", "attachment; filename=photo.webp"},
      {"my%20photo.png", "attachment; filename=\"my photo.webp\""},
      {"caf%C3%A9.png", "attachment; filename*=utf-8''caf%C3%A9.webp"},
  };
  for (const auto& c : cases) {
    // Upload names are sent percent-encoded. The expected headers show them decoded: bare for a
    // plain name, quoted when it has a space, and in the extended filename* form for non-ASCII.
    std::string rid = resultOf(run.Upload(c.upload, pipeline::test::PatternPNG(16, 16)));
    test::Answer d = run.Do("GET", "/api/results/" + rid + "/download");
    EXPECT_EQ(d.Header.Get("Content-Disposition"), c.want) << c.upload;
  }
}

}  // namespace
}  // namespace server
