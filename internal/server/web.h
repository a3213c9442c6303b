// The web app's files (web/index.html, app.css, app.js), built into the
// program from the folder web/ next to this file.
#ifndef ZARN_SERVER_WEB_H_
#define ZARN_SERVER_WEB_H_

#include <span>

#include "httpd/static.h"

namespace server {

std::span<const httpd::File> WebFiles();

}  // namespace server

#endif  // ZARN_SERVER_WEB_H_
