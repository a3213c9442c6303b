// A failure says only its own reason: libvips' one error buffer also holds
// the warnings of decodes that succeed and the words of other threads.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/pending_testing.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Must;

class ErrorTextTest : public test::LeakCheckedTest {};

Bytes cutJPEG() {
  Bytes jpeg = Must(test::Noise(64, 64).SaveJPEG(90, SubsampleOn, false, false, KeepNone));
  jpeg.resize(jpeg.size() / 2);
  return jpeg;
}

// A failing call and the message it gives.
struct Failing {
  const char* name;
  std::function<std::string()> run;
};

std::vector<Failing> failingCalls() {
  return {
      {"decode of a short png", [] { return LoadInput(test::ShortPNG()).error().Message(); }},
      {"decode of a cut jpeg", [] { return LoadInput(cutJPEG()).error().Message(); }},
      {"header of a cut png",
       [] {
         Bytes png = test::ShortPNG();
         png.resize(20);
         return ReadHeader(png).error().Message();
       }},
      {"crop", [] { return test::RGB(10, 10).Crop(5, 5, 10, 10).error().Message(); }},
      {"reduced decode of a cut jpeg", [] { return LoadReduced(cutJPEG(), 2, 0).error().Message(); }},
  };
}

TEST_F(ErrorTextTest, AFailureAfterAWarningNamesOnlyItsOwnReason) {
  const Bytes warning = test::WarningJPEG();
  for (const Failing& f : failingCalls()) {
    SCOPED_TRACE(f.name);
    const std::string alone = f.run();
    EXPECT_EQ(alone.find("VipsJpeg: Corrupt"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("no reason"), std::string::npos) << alone;
    for (auto decode : {&Load, &LoadInput}) {
      VIPS_ASSIGN_OR_FAIL(img, decode(warning, nullptr, {}));
      EXPECT_EQ(img.Height(), 64);
      EXPECT_EQ(f.run(), alone);
    }
  }
}

// What runs on another thread meanwhile, over and over.
struct Other {
  const char* name;
  std::function<void()> once;
};

// Every failure beside other calls says what it says alone: never another
// call's words, never a warning, and never nothing because another call
// took or cleared the text.
TEST_F(ErrorTextTest, FailuresBesideOtherCallsNameOnlyTheirOwnReason) {
  const Bytes warning = test::WarningJPEG();
  const Bytes png = test::ShortPNG();
  const Bytes cut = cutJPEG();
  const std::string pngAlone = LoadInput(png).error().Message();
  const std::string cutAlone = LoadInput(cut).error().Message();
  const Image flat = test::Flat(512, 512);
  std::atomic<int> otherWrong{0};
  const Other others[] = {
      {"warning decodes", [&] { (void)Must(LoadInput(warning)); }},
      {"stopped renders",
       [&] {
         test::ReadCounter counter;
         counter.After = 512 * 64;
         auto r = test::Counted(flat, counter).Materialize(counter.Stop.get_token());
         if (r || !r.error().Is(base::ErrorKind::kCanceled)) ++otherWrong;
       }},
      {"other failures", [&] {
         if (LoadInput(cut).error().Message() != cutAlone) ++otherWrong;
       }}};
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    otherWrong = 0;
    std::atomic<bool> done{false};
    std::thread beside([&] {
      while (!done) other.once();
    });
    int wrong = 0;
    std::string example;
    for (int i = 0; i < 300; ++i) {
      const std::string got = LoadInput(png).error().Message();
      if (got == pngAlone) continue;
      ++wrong;
      example = got;
    }
    done = true;
    beside.join();
    EXPECT_EQ(wrong, 0) << "for instance: " << example;
    EXPECT_EQ(otherWrong, 0);
  }
}

// As in a batch: 200 damaged files among 200 warning JPEGs, taken by 8 or
// 16 workers at once, each fail with exactly their own words.
TEST_F(ErrorTextTest, ManyWorkersFailWithTheirOwnWords) {
  const Bytes warning = test::WarningJPEG();
  const Bytes damaged[] = {test::ShortPNG(), cutJPEG()};
  const std::string alone[] = {LoadInput(damaged[0]).error().Message(),
                               LoadInput(damaged[1]).error().Message()};
  for (int workers : {8, 16}) {
    SCOPED_TRACE(workers);
    std::atomic<int> next{0}, wrong{0}, failed{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (int job; (job = next++) < 400;) {
          if (job % 2 == 0) {
            if (!LoadInput(warning)) ++wrong;
            continue;
          }
          auto r = LoadInput(damaged[job / 2 % 2]);
          ++failed;
          if (r || r.error().Message() != alone[job / 2 % 2]) ++wrong;
        }
      });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failed, 200);
    EXPECT_EQ(wrong, 0);
  }
}

// A stopped call returns the cancellation and leaves the text where it is:
// another call that failed may be about to read its words there.
TEST_F(ErrorTextTest, AStoppedCallLeavesAnotherCallsText) {
  test::PendingText pending("VipsForeignLoad: another call's reason");
  test::ReadCounter counter;
  counter.After = 64;
  auto r = test::Counted(test::Flat(256, 256), counter).Materialize(counter.Stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_EQ(pending.Words(), "VipsForeignLoad: another call's reason\n");
}

// No call waits for another call's failure, however long that other call
// runs: beside a render held in flight, a failing decode, a decode and a
// header read all begin and end, the failure with its own words; the held
// call, whose words a libvips worker thread wrote, then fails with those.
TEST_F(ErrorTextTest, NoCallWaitsOnAFailureBesideALongCall) {
  const Bytes png = test::ShortPNG();
  const Bytes good = Must(test::RGB(64, 48).SavePNG(1, false, 90, 256, 0, KeepNone));
  const std::string alone = LoadInput(png).error().Message();
  test::Hold hold;
  const Image held = test::Held(64, 64, hold);
  auto render = std::async(std::launch::async, [&] { return held.Materialize(); });
  // However the test ends, the render is let go before its future waits.
  const struct letGo {
    test::Hold& hold;
    ~letGo() { hold.Release(); }
  } guard{hold};
  ASSERT_TRUE(hold.WaitEntered(std::chrono::seconds(20)));

  auto failed = std::async(std::launch::async, [&] { return LoadInput(png).error().Message(); });
  auto decoded = std::async(std::launch::async, [&] { return LoadInput(good).has_value(); });
  auto header = std::async(std::launch::async, [&] { return ReadHeader(good).has_value(); });
  // Generous: a regression fails here rather than hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool inTime = failed.wait_until(deadline) == std::future_status::ready &&
                      decoded.wait_until(deadline) == std::future_status::ready &&
                      header.wait_until(deadline) == std::future_status::ready;
  EXPECT_EQ(render.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  hold.Release();
  EXPECT_TRUE(inTime) << "calls waited for the held one";
  EXPECT_EQ(failed.get(), alone);
  EXPECT_TRUE(decoded.get());
  EXPECT_TRUE(header.get());
  auto r = render.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "render: held: the held call's reason");
}

}  // namespace
}  // namespace vips
