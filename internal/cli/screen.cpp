/*
 * Redraws one block of terminal lines in place. Draw returns the cursor to the block's first row
 * using the row count the previous Draw recorded, clears below and writes the new lines joined by
 * CRLF. Clear does the same return and clear, then shows the cursor again. Each call sends its
 * whole output in one WriteAll.
 */
#include "cli/screen.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli/term.h"

namespace cli {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kClearBelow = "\x1b[J";

}  // namespace

int VisibleWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A CSI sequence is skipped through its final byte, any byte from 0x40 to 0x7E.
    if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      continue;
    }
    // Each UTF-8 lead byte counts one column, so double-width characters are undercounted.
    if ((c & 0xC0) == 0x80 || c < 0x20) continue;  // continuation or control byte
    ++width;
  }
  return width;
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("write terminal: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Screen::~Screen() {
  if (drawn_) (void)Clear();
}

std::string Screen::home() const {
  std::string out = "\r";
  // The cursor sits on the block's last row, so it moves up rows_ - 1 rows after the carriage
  // return.
  if (rows_ > 1) out += fmt::format("\x1b[{}A", rows_ - 1);
  return out;
}

base::Status Screen::Draw(const std::vector<std::string>& lines) {
  const int cols = TerminalWidth(fd_);
  std::string out;
  if (drawn_) {
    out = home();
  } else {
    out = kHideCursor;
  }
  out += kClearBelow;
  int rows = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
    int w = VisibleWidth(lines[i]);
    // A line wraps onto the ceiling of width over columns: 85 columns on an 80-column terminal
    // take 2 rows, and an empty line still takes 1.
    rows += w == 0 ? 1 : (w + cols - 1) / cols;
  }
  rows_ = rows;
  drawn_ = true;
  return WriteAll(fd_, out);
}

base::Status Screen::Clear() {
  // With nothing drawn only the cursor is shown again.
  if (!drawn_) return WriteAll(fd_, kShowCursor);
  std::string out = home();
  out += kClearBelow;
  out += kShowCursor;
  drawn_ = false;
  rows_ = 0;
  return WriteAll(fd_, out);
}

}  // namespace cli
