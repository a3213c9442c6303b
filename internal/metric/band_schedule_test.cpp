/*
 * Runs bandSchedule with one worker and with four over several shapes, and checks each task as it
 * starts against what tracker has seen finish. A sum may start only after every statistic has
 * blurred its band. A statistic's bands must come in order and one at a time. A reusing
 * statistic's band j must wait until band j-2 is fully summed. At the end the number of tasks
 * started must equal the task total, and every counter must be full.
 */
#include "metric/band_schedule.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace metric::detail {
namespace {

struct shape {
  int64_t channels, stats, bands, sumParts;
  std::vector<bool> reusesRows;
};

// What has finished, checked against each task as it starts.
class tracker {
 public:
  explicit tracker(const shape& s)
      : s_(s),
        blurred_(static_cast<size_t>(s.channels * s.stats), 0),
        busy_(static_cast<size_t>(s.channels * s.stats), false),
        sumsDone_(static_cast<size_t>(s.channels * s.bands), 0) {}

  void started(const bandSchedule::task& t) {
    std::lock_guard lock(mu_);
    ++started_;
    if (t.sum) {
      for (int64_t q = 0; q < s_.stats; ++q) {
        EXPECT_GT(blurred_[chain(t.channel, q)], t.band) << "sum of an unblurred band " << t.band;
      }
      EXPECT_LT(t.part, s_.sumParts);
      return;
    }
    const size_t i = chain(t.channel, t.stat);
    EXPECT_FALSE(busy_[i]) << "two bands of one statistic at once";
    EXPECT_EQ(blurred_[i], t.band) << "bands out of order";
    // Bands 0 and 1 are exempt, since their rows have not been used before.
    if (s_.reusesRows[static_cast<size_t>(t.stat)] && t.band >= 2) {
      EXPECT_EQ(sumsDone_[static_cast<size_t>(t.channel * s_.bands + t.band - 2)], s_.sumParts)
          << "rows reused before they were summed, band " << t.band;
    }
    busy_[i] = true;
  }

  void finished(const bandSchedule::task& t) {
    std::lock_guard lock(mu_);
    if (t.sum) {
      ++sumsDone_[static_cast<size_t>(t.channel * s_.bands + t.band)];
      return;
    }
    busy_[chain(t.channel, t.stat)] = false;
    ++blurred_[chain(t.channel, t.stat)];
  }

  void expectAllDone() {
    // The schedule's total: for each channel and band, one blur per statistic plus sumParts sums.
    EXPECT_EQ(started_, s_.channels * s_.bands * (s_.stats + s_.sumParts));
    for (int64_t b : blurred_) EXPECT_EQ(b, s_.bands);
    for (int64_t n : sumsDone_) EXPECT_EQ(n, s_.sumParts);
  }

 private:
  size_t chain(int64_t c, int64_t q) const { return static_cast<size_t>(c * s_.stats + q); }

  const shape& s_;
  std::mutex mu_;
  int64_t started_ = 0;
  std::vector<int64_t> blurred_;
  std::vector<bool> busy_;
  std::vector<int64_t> sumsDone_;
};

// Every task is handed out once, and none before what it reads is done,
// whether one worker takes them all or several take them side by side.
TEST(BandScheduleTest, EveryTaskOnceAfterItsInputs) {
  // Shapes with no sums, with more parts than bands, and with statistics that do and do not reuse
  // rows.
  const shape shapes[] = {
      {1, 1, 1, 0, {false}},
      {1, 5, 7, 2, {true, true, true, true, true}},
      {3, 3, 17, 3, {false, true, true}},
      {3, 2, 9, 0, {false, false}},
      {2, 3, 4, 8, {true, false, true}},
  };
  for (const shape& s : shapes) {
    for (int workers : {1, 4}) {
      bandSchedule schedule(s.channels, s.stats, s.bands, s.sumParts, s.reusesRows);
      tracker seen(s);
      auto work = [&] {
        int64_t chain = -1;
        bandSchedule::task t;
        while (schedule.claim(t, chain)) {
          seen.started(t);
          // finished is called before schedule.done, so any task the schedule then frees for
          // another worker is already counted here.
          seen.finished(t);
          schedule.done(t);
        }
      };
      std::vector<std::thread> threads;
      // The calling thread is the first worker, so with one worker no extra thread is started.
      for (int i = 1; i < workers; ++i) threads.emplace_back(work);
      work();
      for (std::thread& t : threads) t.join();
      seen.expectAllDone();
    }
  }
}

}  // namespace
}  // namespace metric::detail
