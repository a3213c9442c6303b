/*
 * Draws a one-line progress bar and throttles its redraws. Add and Finish both hold mu_, so counts
 * from several threads are serialized, and Add redraws through drawLocked, which formats with the
 * static Render and rewrites the line after a carriage return. Finish runs once, also from the
 * destructor, and blanks the widest line drawn.
 */
#include "cli/progress.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/screen.h"

namespace cli {

std::string FormatSeconds(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  int64_t s = duration_cast<milliseconds>(d).count();
  // Negative durations clamp to zero and adding 500 ms rounds halves up: 499 ms gives 0s, 500 ms
  // gives 1s.
  s = s < 0 ? 0 : (s + 500) / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

std::string ProgressBar::Render(std::string_view description, int64_t count, int64_t total,
                                std::chrono::steady_clock::duration elapsed) {
  // A count above total is capped for the bar and percentage; a total of 0 shows 0% and an empty
  // bar. For 4 of 10, percent is 40 and 12 of 30 cells are filled.
  int64_t shown = total > 0 ? std::min(count, total) : 0;
  int64_t percent = total > 0 ? shown * 100 / total : 0;
  int64_t filled = total > 0 ? shown * kWidth / total : 0;
  std::string bar;
  for (int64_t i = 0; i < kWidth; ++i) bar += i < filled ? "█" : " ";
  auto remaining = std::chrono::steady_clock::duration::zero();
  // The average time per item times the items left: 2s elapsed after 4 of 10 gives 2s / 4 * 6 =
  // 3s.
  if (count > 0 && total > count) remaining = elapsed / count * (total - count);
  return fmt::format("{} {:3d}% |{}| ({}/{}) [{}:{}]", description, percent, bar, count, total,
                     FormatSeconds(elapsed), FormatSeconds(remaining));
}

ProgressBar::ProgressBar(std::ostream* out, int64_t total, std::string description, Clock clock)
    : out_(out),
      total_(total),
      description_(std::move(description)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      start_(clock_()) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::drawLocked(std::chrono::steady_clock::time_point now) {
  std::string line = Render(description_, count_, total_, now - start_);
  // The block character is several bytes, so the column count comes from VisibleWidth, not from
  // the string size.
  size_t width = static_cast<size_t>(VisibleWidth(line));
  // Padding to the widest earlier line overwrites any leftover characters from it.
  if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
  *out_ << '\r' << line;
  out_->flush();
  drawnWidth_ = std::max(width, drawnWidth_);
  lastDraw_ = now;
  drawn_ = true;
}

void ProgressBar::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // The count keeps growing even when nothing is drawn.
  if (out_ == nullptr || finished_) return;
  auto now = clock_();
  // The first Add always draws; later ones wait out kThrottle.
  if (drawn_ && now - lastDraw_ < kThrottle) return;
  drawLocked(now);
}

void ProgressBar::Finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  // A bar that never drew leaves the output untouched.
  if (out_ == nullptr || !drawn_) return;
  *out_ << '\r' << std::string(drawnWidth_, ' ') << '\r';
  out_->flush();
}

}  // namespace cli
