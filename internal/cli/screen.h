// Inline drawing of one block of lines below the cursor: each Draw replaces
// the block drawn before, Clear removes it. Lines may carry ANSI styles;
// lines wider than the terminal are counted by the rows they wrap onto.
#ifndef ZARN_CLI_SCREEN_H_
#define ZARN_CLI_SCREEN_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

// Columns that text takes on a terminal: one per character, none for
// escape sequences.
int VisibleWidth(std::string_view text);

class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}
  // Clears what is still drawn; failures are ignored here.
  ~Screen();

  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Replaces the block with these lines, cursor hidden at the end of the
  // last line.
  base::Status Draw(const std::vector<std::string>& lines);
  // Removes the block and shows the cursor again.
  base::Status Clear();

 private:
  std::string home() const;

  int fd_;
  int rows_ = 0;  // rows of the drawn block; the cursor is on its last row
  bool drawn_ = false;
};

// Writes all of data to fd, retrying after interrupts and short writes.
base::Status WriteAll(int fd, std::string_view data);

}  // namespace cli

#endif  // ZARN_CLI_SCREEN_H_
