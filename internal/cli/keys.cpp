/*
 * DecodeKey turns the key at the start of a byte buffer into a KeyEvent and returns how many bytes
 * it used, or 0 to ask for more. KeyReader::Next keeps unused bytes in buf_ and decodes from them.
 * It reads more from the descriptor when the buffer is empty or holds only part of a key. If a
 * partial key gets no more bytes within kSequenceWaitMs, Next decodes again with moreMayCome
 * false, so the fragment is taken as it stands; a lone ESC becomes kEscape.
 */
#include "cli/keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceWaitMs = 50;

// The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
// For example, 0xC3, the lead byte of é, gives 2.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;  // a continuation byte or an invalid lead
}

// Letter finals ignore their parameters, so "\x1b[1;5A" is still kUp. '~' finals go by their
// parameter, and unknown ones give kNone.
Key csiKey(char final, std::string_view params) {
  switch (final) {
    case 'A': return Key::kUp;
    case 'B': return Key::kDown;
    case 'C': return Key::kRight;
    case 'D': return Key::kLeft;
    case 'H': return Key::kHome;
    case 'F': return Key::kEnd;
    case '~':
      if (params == "1" || params == "7") return Key::kHome;
      if (params == "4" || params == "8") return Key::kEnd;
      if (params == "3") return Key::kDelete;
      return Key::kNone;
    default: return Key::kNone;
  }
}

// buf[0] is ESC. The result is the number of bytes used, and 0 means wait for more.
size_t decodeEscape(std::string_view buf, bool moreMayCome, KeyEvent& out) {
  if (buf.size() == 1) {
    if (moreMayCome) return 0;
    out.key = Key::kEscape;
    return 1;
  }
  if (buf[1] == '[') {
    // CSI: parameter bytes, then one final byte.
    for (size_t i = 2; i < buf.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      // A byte in 0x40–0x7E ends the sequence. For "\x1b[3~", i is 3 at '~', csiKey('~', "3")
      // gives kDelete, and 4 bytes are used.
      if (c >= 0x40 && c <= 0x7E) {
        out.key = csiKey(static_cast<char>(c), buf.substr(2, i - 2));
        return i + 1;
      }
      // A byte outside both the parameter range and the final range ends a malformed sequence
      // before it. That byte is left for the next call.
      if (c < 0x20 || c > 0x3F) {  // not a sequence after all
        out.key = Key::kNone;
        return i;
      }
    }
    if (moreMayCome) return 0;
    out.key = Key::kNone;
    return buf.size();
  }
  // SS3 form: exactly one byte follows the 'O'.
  if (buf[1] == 'O') {
    if (buf.size() == 2) {
      if (moreMayCome) return 0;
      out.key = Key::kNone;
      return 2;
    }
    out.key = csiKey(buf[2], "");
    return 3;
  }
  // Alt with a key: nothing uses it.
  out.key = Key::kNone;
  // ESC and the byte after it are used together as kNone; for example, "\x1bx" uses 2 bytes.
  return 2;
}

}  // namespace

size_t DecodeKey(std::string_view buf, bool moreMayCome, KeyEvent& out) {
  // The reset leaves text empty for every key except kChar.
  out = KeyEvent{};
  if (buf.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(buf[0]);
  switch (c) {
    case 0x03: out.key = Key::kInterrupt; return 1;
    case '\r':
    case '\n': out.key = Key::kEnter; return 1;
    case '\t': out.key = Key::kTab; return 1;
    case 0x7F:
    case 0x08: out.key = Key::kBackspace; return 1;
    case 0x01: out.key = Key::kHome; return 1;
    case 0x05: out.key = Key::kEnd; return 1;
    case 0x15: out.key = Key::kClearLine; return 1;
    case 0x0E: out.key = Key::kDown; return 1;  // Ctrl+N
    case 0x10: out.key = Key::kUp; return 1;    // Ctrl+P
    case 0x1B: return decodeEscape(buf, moreMayCome, out);
    default: break;
  }
  // Control bytes not listed above are used one at a time as kNone.
  if (c < 0x20) return 1;  // other control keys
  size_t n = utf8Length(c);
  // A stray continuation byte or an invalid lead byte such as 0x80 is dropped alone.
  if (n == 0) return 1;
  // A truncated character waits for more bytes or, when none may come, is used whole as kNone.
  if (buf.size() < n) {
    if (moreMayCome) return 0;
    return buf.size();
  }
  for (size_t i = 1; i < n; ++i) {
    // Stops before the first byte that is not a continuation, so that byte starts the next key.
    if ((static_cast<unsigned char>(buf[i]) & 0xC0) != 0x80) return i;  // broken character
  }
  out.key = Key::kChar;
  out.text = std::string(buf.substr(0, n));
  return n;
}

base::Result<KeyEvent> KeyReader::Next() {
  bool moreMayCome = true;
  for (;;) {
    KeyEvent ev;
    size_t used = DecodeKey(buf_, moreMayCome, ev);
    if (used > 0) {
      buf_.erase(0, used);
      return ev;
    }
    // A fragment is buffered. A timeout retries the decode without waiting, EINTR polls again, and
    // otherwise the code falls through to read.
    if (!buf_.empty()) {
      // Part of a sequence: give the rest a moment to arrive.
      struct pollfd p = {.fd = fd_, .events = POLLIN, .revents = 0};
      int r = poll(&p, 1, kSequenceWaitMs);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        moreMayCome = false;
        continue;
      }
    }
    char chunk[64];
    // One read may bring several keys; the ones left over stay in buf_ for later calls.
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Failf("read terminal: {}", std::strerror(errno));
    if (got == 0) return base::Fail("read terminal: end of input");
    buf_.append(chunk, static_cast<size_t>(got));
    // New bytes may complete a pending sequence, so waiting is allowed again.
    moreMayCome = true;
  }
}

}  // namespace cli
