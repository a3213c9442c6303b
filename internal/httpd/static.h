// Files built into the program, served by name.
#ifndef ZARN_HTTPD_STATIC_H_
#define ZARN_HTTPD_STATIC_H_

#include <span>
#include <string_view>

#include "httpd/message.h"

namespace httpd {

struct File {
  std::string_view Name;  // "index.html", "app.js"
  std::string_view Data;
};

// The content type for a file name's extension: text types carry
// "; charset=utf-8"; unknown extensions give "application/octet-stream".
std::string_view ContentType(std::string_view name);

// Serves GET and HEAD: "/" answers index.html and "/<name>" the file of that
// name, each with the content type of its extension; every other path 404.
// files must outlive the handler (static data does).
Handler StaticFiles(std::span<const File> files);

}  // namespace httpd

#endif  // ZARN_HTTPD_STATIC_H_
