/*
 * Hands out a run's blur and sum tasks under one mutex. It counts the bands blurred for each
 * chain, and for each channel the bands that are fully summed. done advances these counts, and the
 * counts make later tasks ready. When no task is ready, claim releases the lock and spins until
 * finished_ moves. It returns false once left_ reaches zero.
 */
#include "metric/band_schedule.h"

#include <thread>
#include <utility>

namespace metric::detail {

namespace {

// A spin-wait hint: the pause instruction on x86, nothing elsewhere.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// left_ counts every task once: 3 channels, 3 statistics, 17 bands and 3 parts give 3·17·(3+3) =
// 306.
bandSchedule::bandSchedule(int64_t channels, int64_t stats, int64_t bands, int64_t sumParts,
                           std::vector<bool> reusesRows)
    : channels_(channels),
      stats_(stats),
      bands_(bands),
      sumParts_(sumParts),
      reusesRows_(std::move(reusesRows)),
      left_(channels * bands * (stats + sumParts)),
      blurred_(static_cast<size_t>(channels * stats), 0),
      busy_(static_cast<size_t>(channels * stats), false),
      nextSum_(static_cast<size_t>(channels), 0),
      summed_(static_cast<size_t>(channels), 0),
      partsDone_(static_cast<size_t>(channels * bands), 0) {}

bool bandSchedule::blurReady(int64_t chain) const {
  const auto i = static_cast<size_t>(chain);
  const int64_t j = blurred_[i];
  if (busy_[i] || j >= bands_) return false;
  const bool reuses = reusesRows_[static_cast<size_t>(chain % stats_)];
  // A reusing statistic's band j writes over band j-2's rows, so bands 0 … j-2 must already be
  // summed: for j = 3, summed_ must be at least 2.
  return !reuses || j < 2 || summed_[static_cast<size_t>(chain / stats_)] >= j - 1;
}

bool bandSchedule::sumReady(int64_t c) const {
  if (sumParts_ == 0) return false;
  // With sumParts 3, counter 7 is band 2, part 1, and it waits until every statistic of the
  // channel has blurred band 2.
  const int64_t j = nextSum_[static_cast<size_t>(c)] / sumParts_;
  if (j >= bands_) return false;
  for (int64_t q = 0; q < stats_; ++q) {
    if (blurred_[static_cast<size_t>(c * stats_ + q)] <= j) return false;
  }
  return true;
}

bool bandSchedule::tryClaim(task& t, int64_t& chain) {
  auto blur = [&](int64_t ch) {
    const auto i = static_cast<size_t>(ch);
    busy_[i] = true;
    t = {false, ch / stats_, ch % stats_, blurred_[i], 0};
    chain = ch;
    return true;
  };
  // The caller's own chain first, then sums (they free rows that blurs
  // wait for), then the chain furthest behind.
  if (chain >= 0 && blurReady(chain)) return blur(chain);
  for (int64_t c = 0; c < channels_; ++c) {
    if (!sumReady(c)) continue;
    const int64_t k = nextSum_[static_cast<size_t>(c)]++;
    t = {true, c, 0, k / sumParts_, k % sumParts_};
    return true;
  }
  int64_t best = -1;
  for (int64_t ch = 0; ch < channels_ * stats_; ++ch) {
    if (blurReady(ch) && (best < 0 || blurred_[static_cast<size_t>(ch)] < blurred_[static_cast<size_t>(best)])) {
      best = ch;
    }
  }
  return best >= 0 && blur(best);
}

bool bandSchedule::claim(task& t, int64_t& chain) {
  for (;;) {
    int64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (left_ == 0) return false;
      if (tryClaim(t, chain)) {
        --left_;
        return true;
      }
      // Read under the lock, so any done after this point changes the value and ends the wait
      // below.
      seen = finished_.load(std::memory_order_relaxed);
    }
    // What is left waits for tasks in progress, which take well under a
    // millisecond: too short a wait to sleep. Watched without the lock,
    // which the running tasks need.
    for (int spins = 0; finished_.load(std::memory_order_relaxed) == seen; ++spins) {
      if (spins < 1024) {
        cpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void bandSchedule::done(const task& t) {
  std::lock_guard lock(mu_);
  finished_.fetch_add(1, std::memory_order_relaxed);
  if (!t.sum) {
    const auto i = static_cast<size_t>(t.channel * stats_ + t.stat);
    busy_[i] = false;
    ++blurred_[i];
    return;
  }
  const auto c = static_cast<size_t>(t.channel);
  ++partsDone_[static_cast<size_t>(t.channel * bands_ + t.band)];
  // Parts can finish out of band order, and summed_ passes only complete bands. A finished band 1
  // waits for band 0's last part, and then summed_ moves on by two.
  while (summed_[c] < bands_ && partsDone_[static_cast<size_t>(t.channel * bands_ + summed_[c])] == sumParts_) {
    ++summed_[c];
  }
}

}  // namespace metric::detail
