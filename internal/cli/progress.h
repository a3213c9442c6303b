// A one-line progress bar for counted work: description, percentage, a bar
// 30 characters wide, the count, the elapsed and the predicted remaining
// time. Safe to advance from several threads; redrawn at most every 100 ms;
// Finish removes it from the line.
#ifndef ZARN_CLI_PROGRESS_H_
#define ZARN_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

namespace cli {

class ProgressBar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kWidth = 30;
  static constexpr std::chrono::milliseconds kThrottle{100};

  // out may be null: the bar then draws nothing. clock defaults to the
  // steady clock.
  ProgressBar(std::ostream* out, int64_t total, std::string description, Clock clock = {});
  ~ProgressBar();

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Counts n more done items and redraws unless the last redraw was less
  // than kThrottle ago.
  void Add(int64_t n = 1);
  // Clears the bar's line; later calls do nothing.
  void Finish();

  // The line for a count after elapsed time, without carriage return.
  static std::string Render(std::string_view description, int64_t count, int64_t total,
                            std::chrono::steady_clock::duration elapsed);

 private:
  void drawLocked(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::ostream* out_;
  int64_t total_;
  std::string description_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  int64_t count_ = 0;
  size_t drawnWidth_ = 0;  // columns of the line on screen, 0 when none
  bool drawn_ = false;
  bool finished_ = false;
};

// A duration rounded to whole seconds in the form 0s, 45s, 1m5s, 2h0m3s.
std::string FormatSeconds(std::chrono::steady_clock::duration d);

}  // namespace cli

#endif  // ZARN_CLI_PROGRESS_H_
