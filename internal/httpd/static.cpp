/*
 * Maps file extensions to content types and builds a handler that serves a fixed list of in-memory
 * files by request path. Only GET and HEAD are served; other methods get 405 with an Allow header,
 * and a name not in the list gets 404.
 */
#include "httpd/static.h"

#include <utility>

namespace httpd {

std::string_view ContentType(std::string_view name) {
  // The table is scanned in order and the first suffix match wins. The match is case-sensitive, so
  // "A.PNG" falls through to the octet-stream default.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

Handler StaticFiles(std::span<const File> files) {
  return [files](Request& req, ResponseWriter& w) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      TextError(w, 405, "Method Not Allowed");
      return;
    }
    // The leading slash is cut off, so "/app.js" looks up "app.js". A path like "/dir/x" looks up
    // "dir/x", which matches only a File named with that slash.
    std::string_view name = req.Path == "/" ? "index.html" : std::string_view(req.Path).substr(1);
    for (const File& f : files) {
      if (f.Name == name) {
        w.Header().Set("Content-Type", std::string(ContentType(f.Name)));
        (void)w.Write(f.Data);  // fails only when the client has gone
        return;
      }
    }
    TextError(w, 404, "404 page not found");
  };
}

}  // namespace httpd
