// Keys read from a terminal in raw mode: control bytes, escape sequences of
// the arrow and editing keys, and UTF-8 characters.
#ifndef ZARN_CLI_KEYS_H_
#define ZARN_CLI_KEYS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

enum class Key {
  kNone,  // a byte or sequence without a meaning here
  kChar,  // a printable character, in KeyEvent::text
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kDelete,
  kBackspace,
  kClearLine,  // Ctrl+U
  kEnter,
  kTab,
  kEscape,
  kInterrupt,  // Ctrl+C
};

struct KeyEvent {
  Key key = Key::kNone;
  std::string text;  // the character's UTF-8 bytes for kChar
};

// Decodes the key at the start of buf into out and returns the bytes it
// took, or 0 when buf ends inside a sequence that more bytes may complete
// (only when moreMayCome; otherwise an incomplete sequence is taken as it is).
size_t DecodeKey(std::string_view buf, bool moreMayCome, KeyEvent& out);

// Reads keys one at a time from a file descriptor.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  // Blocks until a key arrives; fails at the end of input or on a read error.
  base::Result<KeyEvent> Next();

 private:
  int fd_;
  std::string buf_;
};

}  // namespace cli

#endif  // ZARN_CLI_KEYS_H_
