/*
 * Pure text helpers for the engine conversation, with no state of their own; callers pass the
 * whole buffer or the previous tail each time. decodeUTF8 runs first and turns raw bytes into
 * valid UTF-8, which trimSpace and lastChars then rely on. scanReady decodes the standard-output
 * buffer and keeps the last ready line. appendTail decodes one error chunk, adds it to the tail
 * and cuts the result with lastChars. earlyEndError and unexpectedExitText turn the error output
 * or the kept tail into the texts the app shows.
 */
#include "engine_text.h"

#include <glib.h>
#include <pango/pango.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavin {

namespace {

constexpr std::string_view kReadyPrefix = "ZARN_READY ";
// The UTF-8 encoding of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isSpace(gunichar c) {
  // g_unichar_isspace leaves out the vertical tab and NEL.
  return g_unichar_isspace(c) || c == 0x0B || c == 0x85;
}

// g_uri_parse succeeds only on an absolute URI with a scheme, so "not a url" and a rest with a
// leading space both fail.
bool isAbsoluteURL(const std::string& s) {
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  g_uri_unref(uri);
  return true;
}

}  // namespace

std::string decodeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    size_t n = base::DecodeRune(bytes, i, &c);
    // A zero length marks a byte that starts no valid sequence; it is replaced and skipped alone,
    // so the next byte gets its own try. A lone "\xC3" therefore becomes one U+FFFD.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += bytes.substr(i, n);
      i += n;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  // s is valid UTF-8 here (decodeUTF8 made it so).
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && isSpace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!isSpace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

std::optional<std::string> scanReady(std::string_view buffer) {
  const std::string text = decodeUTF8(buffer);
  std::optional<std::string> found;
  size_t start = 0;
  // The <= lets the piece after the last line feed be seen even when it is unterminated. For
  // "a\n", the pieces are "a" and then an empty one at start 2.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    if (piece.starts_with(kReadyPrefix)) {
      std::string rest(piece.substr(kReadyPrefix.size()));
      // A later ready line always overrides an earlier one, even when its rest does not parse.
      found = isAbsoluteURL(rest) ? std::optional(rest) : std::nullopt;
    }
    start = end + 1;
  }
  return found;
}

std::string lastChars(std::string_view text, size_t n) {
  const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // Fewer code points than n means fewer clusters too, so the text is kept whole.
  if (static_cast<size_t>(chars) <= n) return std::string(text);
  // Pango fills one attribute per character plus one for the end.
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("C"),
                      attrs.data(), static_cast<int>(attrs.size()));
  // Walk back over cluster starts until n clusters lie behind the cut.
  size_t kept = 0;
  glong cut = chars;
  for (glong i = chars - 1; i >= 0; --i) {
    if (!attrs[static_cast<size_t>(i)].is_cursor_position) continue;
    // Stopping on the next cluster start keeps exactly n clusters. For "e" plus a combining accent
    // with n = 1: index 1 is no cursor position, and index 0 is, so cut = 0 and both code points
    // stay.
    if (kept == n) break;
    ++kept;
    cut = i;
  }
  // cut counts characters, so it is turned into a byte pointer.
  const char* at = g_utf8_offset_to_pointer(text.data(), cut);
  return std::string(at, static_cast<size_t>(text.data() + text.size() - at));
}

std::string appendTail(std::string_view tail, std::string_view chunk) {
  std::string joined(tail);
  // Only the new chunk is decoded, so a sequence split between two chunks becomes two replacement
  // characters.
  joined += decodeUTF8(chunk);
  return lastChars(joined, kTailChars);
}

ServerError earlyEndError(std::string_view stderrBytes, int status) {
  const std::string decoded = decodeUTF8(stderrBytes);
  const std::string text(trimSpace(decoded));
  ServerError e;
  e.message = text.empty() ? fmt::format("The image engine (zarn) exited with status {}", status) : text;
  // A case-sensitive match: "Address already in use" does not set the flag.
  e.portInUse = text.find("address already in use") != std::string::npos;
  return e;
}

std::string unexpectedExitText(const std::string& tail, int status) {
  // A kept tail is returned as it is, without trimming.
  if (!tail.empty()) return tail;
  return fmt::format("The image engine (zarn) stopped (status {}).", status);
}

}  // namespace tavin
