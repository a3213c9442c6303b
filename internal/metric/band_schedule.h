// The order in which the workers of a run of channel streams take its
// tasks: every statistic's bands one after another, and the sums of a
// channel's band once all of its statistics are blurred. A task is handed out as soon as what it reads
// is done, so no worker waits at a common step while others finish.
#ifndef ZARN_METRIC_BAND_SCHEDULE_H_
#define ZARN_METRIC_BAND_SCHEDULE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace metric::detail {

class bandSchedule {
 public:
  struct task {
    bool sum = false;
    int64_t channel = 0;
    int64_t stat = 0;  // of a blur: the statistic's index among those blurred
    int64_t band = 0;
    int64_t part = 0;  // of a sum: its share of the band's rows
  };

  // channels × stats chains of bands 0 … bands-1, and per channel and band
  // sumParts sums (none when 0). The blurred rows of a statistic marked in
  // reusesRows go to two bands of rows in turn, so its band j waits until
  // band j-2 is summed.
  bandSchedule(int64_t channels, int64_t stats, int64_t bands, int64_t sumParts, std::vector<bool> reusesRows);

  // A task that can run now, into t; false when every task has been
  // handed out. Waits while those left wait for tasks in progress (which
  // wait for nothing, so they finish). chain: the chain of the caller's
  // last blur, tried first so that its rows stay in that processor's
  // cache; updated when a blur is handed out.
  bool claim(task& t, int64_t& chain);
  // t has finished.
  void done(const task& t);

 private:
  bool blurReady(int64_t chain) const;
  bool sumReady(int64_t c) const;
  bool tryClaim(task& t, int64_t& chain);

  const int64_t channels_, stats_, bands_, sumParts_;
  const std::vector<bool> reusesRows_;
  std::mutex mu_;
  std::atomic<int64_t> finished_{0};  // tasks done, for callers waiting without the lock
  int64_t left_ = 0;                 // tasks not yet handed out
  std::vector<int64_t> blurred_;     // per chain: bands done
  std::vector<bool> busy_;           // per chain: a band in progress
  std::vector<int64_t> nextSum_;     // per channel: band·sumParts + part of the next sum
  std::vector<int64_t> summed_;      // per channel: bands whose sums are all done
  std::vector<int64_t> partsDone_;   // per channel and band: sums done
};

}  // namespace metric::detail

#endif  // ZARN_METRIC_BAND_SCHEDULE_H_
