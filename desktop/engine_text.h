// The texts of the engine conversation as plain functions of bytes and exit
// statuses: the ready-line scan, the kept error tail and the failure texts.
#ifndef TAVIN_ENGINE_TEXT_H_
#define TAVIN_ENGINE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server_error.h"

namespace tavin {

// Characters the supervisor keeps of the engine's error output.
inline constexpr size_t kTailChars = 4000;

// bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string decodeUTF8(std::string_view bytes);

// s without Unicode white space and line breaks at either end.
std::string_view trimSpace(std::string_view s);

// The address of the last ready line in everything the engine has written to
// standard output so far, or nothing. The whole buffer is decoded and split
// at line feeds every time; a last piece without its line feed counts, and a
// last ready line whose rest is not an absolute URL counts as none.
std::optional<std::string> scanReady(std::string_view buffer);

// The last n user-perceived characters (grapheme clusters) of a UTF-8 text.
std::string lastChars(std::string_view text, size_t n);

// stderrTail after a chunk of error output arrived: the chunk is decoded on
// its own and the result cut to kTailChars characters.
std::string appendTail(std::string_view tail, std::string_view chunk);

// The error of an engine that ended standard output before its ready line,
// from its complete error output and exit status.
ServerError earlyEndError(std::string_view stderrBytes, int status);

// What onUnexpectedExit receives: the kept tail, unchanged, or a text with
// the exit status when nothing was kept.
std::string unexpectedExitText(const std::string& tail, int status);

}  // namespace tavin

#endif  // TAVIN_ENGINE_TEXT_H_
