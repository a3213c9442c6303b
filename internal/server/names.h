// The pure rules of the preview and export routes: download and export
// names, content types and dispositions, and the query items of the image
// routes.
#ifndef ZARN_SERVER_NAMES_H_
#define ZARN_SERVER_NAMES_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "adjust/params.h"
#include "base/error.h"
#include "settings/settings.h"

namespace server {

// A user-given name made safe as a file name: control characters, U+007F
// and / \ : * ? " < > | removed, then white space and "." trimmed at both
// ends, then cut to at most 120 bytes on a character boundary. Invalid
// UTF-8 bytes become U+FFFD. May be empty.
std::string cleanName(std::string_view name);

// name without its extension: the last "." and what follows, when there is
// one.
std::string_view stripExt(std::string_view name);

// The download name of a result: the upload's name without its extension,
// then the output format's extension.
std::string downloadName(std::string_view uploadName, std::string_view outputFormat);

// The content type of an output format name; "application/octet-stream"
// for any other name.
std::string_view mimeOf(std::string_view format);

// The "Content-Disposition" value of a download: "attachment" with the
// file name as a token, quoted, or in the RFC 2231 extended notation
// (filename*=utf-8''...), whichever the name needs; an empty name gives
// "download".
std::string attachment(std::string_view filename);

// The gain of a difference image from its query item: a decimal integer
// (missing or malformed counts as 0) limited to 1 to 100.
int64_t gainOf(std::string_view text);

// The crop of a proxy request: empty text is no crop; otherwise four
// numbers "x,y,w,h" that pass the crop validation.
base::Result<std::optional<adjust::Crop>> parseCrop(std::string_view text);

// The settings of the edit and proxy previews for a metadata mode ("" is
// "icc"): within 2560 x 2560, never enlarged.
base::Result<settings::Settings> editSettings(std::string_view metadata);

// Entry names of an archive, each distinct from all before it even where
// only letter case differs: a name already taken gets "_2", "_3", ... before
// its extension, the first number that is free.
class entryNames {
 public:
  std::string Take(std::string_view name);

 private:
  std::set<std::string, std::less<>> used_;  // folded to lower case
};

}  // namespace server

#endif  // ZARN_SERVER_NAMES_H_
