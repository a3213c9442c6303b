/*
 * Turns user-supplied names and query text into the values the preview and export routes need. It
 * produces file names that are safe on disk, download names, content types and Content-Disposition
 * headers, gain and crop values, and preview settings. Most functions are independent, stateless
 * text transforms. entryNames alone keeps state: the lower-cased set of every archive entry name
 * it has handed out.
 */
#include "server/names.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "base/utf8.h"

namespace server {
namespace {

// The byte cap cleanName cuts to, measured in UTF-8 bytes rather than characters.
constexpr size_t kNameBytes = 120;
// The width and height, in pixels, that editSettings fits previews within.
constexpr int64_t kPreviewSide = 2560;

// RFC 2045 tspecials.
bool special(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }

// Printable ASCII other than space and the tspecials. Space and DEL fall outside the range test.
bool tokenChar(unsigned char c) { return c > ' ' && c < 0x7f && !special(c); }

// An empty name is not a token, but attachment catches the empty case before it ever asks.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Whether s needs the extended notation: a control character other than
// tab, or anything outside ASCII.
bool needsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// Encodes a code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xc0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3f)=0xA9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// The punctuation list is checked only below 0x80, so strchr only ever sees ASCII values. NUL is
// caught by the r < 0x20 test, so strchr never matches the list's terminator.
bool unsafeInName(char32_t r) {
  return r < 0x20 || r == 0x7f || (r < 0x80 && std::strchr("/\\:*?\"<>|", static_cast<int>(r)) != nullptr);
}

// A float as Go's ParseFloat reads it, near enough: an optional sign, then
// what from_chars takes, to the end of the text.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars refuses a leading '+', so it is removed here first. "+-0" is refused so that the
  // text cannot carry two signs.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "0.5x", " 0" and an empty field all fail, and so does an
  // out-of-range value such as "1e400".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Folds only ASCII letters, so non-ASCII letters in entry names still compare by their exact
// bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t r = 0xfffd;
    size_t n = base::DecodeRune(name, i, &r);
    i += n == 0 ? 1 : n;
    if (!unsafeInName(r)) appendRune(kept, r);
  }
  // Space is trimmed before the dots and never again, so ". . ." becomes " . ".
  std::string_view t = base::TrimSpace(kept);
  while (t.starts_with('.')) t.remove_prefix(1);
  while (t.ends_with('.')) t.remove_suffix(1);
  // Every character is whole UTF-8 now, so a cut backs up to a lead byte.
  while (t.size() > kNameBytes) {
    // Steps back over continuation bytes to the last lead byte and cuts there. For "x" followed by
    // 50 three-byte signs (151 bytes), the first cut lands at 118, which is "x" plus 39 whole
    // signs.
    size_t end = t.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xc0) == 0x80) --end;
    t = t.substr(0, end);
  }
  return std::string(t);
}

std::string_view stripExt(std::string_view name) {
  // Only the last dot counts: "photo.final.png" gives "photo.final", and ".webp" gives "".
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string downloadName(std::string_view uploadName, std::string_view outputFormat) {
  // The extension comes from settings::Extension, which can differ from the format name: "jpeg"
  // gives ".jpg".
  return std::string(stripExt(uploadName)) + settings::Extension(outputFormat);
}

std::string_view mimeOf(std::string_view format) {
  struct row {
    std::string_view format, mime;
  };
  // Matches format names exactly, so "jpg" and "" both fall through to the generic type.
  static constexpr row kTypes[] = {
      {settings::kJpeg, "image/jpeg"}, {settings::kPng, "image/png"},
      {settings::kWebp, "image/webp"}, {settings::kAvif, "image/avif"},
      {settings::kJxl, "image/jxl"},
  };
  for (const row& r : kTypes) {
    if (r.format == format) return r.mime;
  }
  return "application/octet-stream";
}

std::string attachment(std::string_view filename) {
  // An empty name still produces a quoted filename parameter, never an empty one.
  if (filename.empty()) return "attachment; filename=\"download\"";
  std::string out = "attachment; filename";
  // Control characters other than tab, and any non-ASCII byte, switch to filename*. Each UTF-8
  // byte is percent-encoded on its own: "café 1" becomes "caf%C3%A9%201".
  if (needsEncoding(filename)) {
    out += "*=utf-8''";
    for (unsigned char c : filename) {
      // '*', '\'' and '%' are escaped as well, because they delimit or introduce escapes in the
      // extended value.
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || special(c)) {
        out += fmt::format("%{:02X}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  } else if (isToken(filename)) {
    out += "=";
    out += filename;
  } else {
    // Anything else that is printable ASCII or tab is quoted, with '"' and '\' escaped by a
    // backslash.
    out += "=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  return out;
}

int64_t gainOf(std::string_view text) {
  int64_t g = 0;
  std::string_view digits = text;
  bool negative = false;
  // One optional sign is accepted: "--5" leaves "-5", which then fails the digit check.
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone "+", a decimal point or a space all make the text malformed, and g stays 0.
  bool wellFormed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (wellFormed) {
    // Parses only the digits after the sign, located by their offset from the end of text.
    auto [end, ec] = std::from_chars(text.data() + (text.size() - digits.size()), text.data() + text.size(), g);
    if (ec == std::errc::result_out_of_range) {
      // Beyond 64 bits is still a number beyond the limits.
      g = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    } else if (negative) {
      g = -g;
    }
  }
  // Malformed text and anything below 1 give 1, and anything above 100 gives 100. For example, "0"
  // gives 1 and "250" gives 100.
  return std::clamp<int64_t>(g, 1, 100);
}

base::Result<std::optional<adjust::Crop>> parseCrop(std::string_view text) {
  // No crop is a success holding nullopt, not an error.
  if (text.empty()) return std::nullopt;
  std::vector<double> v;
  for (size_t from = 0;;) {
    size_t comma = text.find(',', from);
    // With npos as the count, substr takes the rest. A trailing comma leaves an empty last field,
    // which parseFloat refuses.
    auto n = parseFloat(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (!n) return base::Fail("crop must be x,y,w,h");
    v.push_back(*n);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (v.size() != 4) return base::Fail("crop must be x,y,w,h");
  adjust::Crop c{v[0], v[1], v[2], v[3]};
  // Parsing can succeed and validation still refuse the crop, as with "0.5,0.5,0.8,0.8". The
  // validation message is passed through unchanged.
  ZARN_RETURN_IF_ERROR(c.Validate());
  return c;
}

base::Result<settings::Settings> editSettings(std::string_view metadata) {
  // Only the three named modes are accepted. An unknown mode is quoted in the error, with its
  // quotes escaped.
  if (metadata.empty()) metadata = settings::kICC;
  if (metadata != settings::kICC && metadata != settings::kAll && metadata != settings::kStrip) {
    return base::Failf("unknown metadata mode {}", base::Quote(metadata));
  }
  settings::Settings s = settings::Base();
  s.Metadata = std::string(metadata);
  // Fit within a 2560 × 2560 box. The final false is what keeps smaller images at their own size.
  s.Resize = settings::Resize{settings::kFit, kPreviewSide, kPreviewSide, false};
  return s;
}

std::string entryNames::Take(std::string_view name) {
  std::string chosen(name);
  // Names are compared lower-cased, so "Photo.webp" blocks "photo.webp".
  if (used_.contains(lower(chosen))) {
    size_t dot = name.rfind('.');
    // Splits at the last dot. ".webp" has an empty stem and gives "_2.webp".
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    // Tries _2, _3 and so on until a number is free. A number already taken by an earlier upload,
    // such as photo_2, is skipped.
    for (int64_t n = 2;; ++n) {
      chosen = fmt::format("{}_{}{}", stem, n, ext);
      if (!used_.contains(lower(chosen))) break;
    }
  }
  // The chosen name is recorded lower-cased, so a generated "photo_2.webp" also blocks a later
  // upload of that exact name.
  used_.insert(lower(chosen));
  return chosen;
}

}  // namespace server
