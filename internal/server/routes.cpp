// The route table of the browser UI. Each route names its handler and how
// many body bytes it may read; the web app's files answer every other GET.
#include "server/server.h"

namespace server {

std::span<const Server::route> Server::routes() {
  static const route kRoutes[] = {
      {"GET /api/status", &Server::handleStatus, 0},
      {"POST /api/images", &Server::handleUpload, kUploadLimit},
      {"DELETE /api/images", &Server::handleClear, 0},
      {"DELETE /api/images/{id}", &Server::handleDelete, 0},
      {"GET /api/images/{id}/metadata", &Server::handleMetadata, 0},
      {"GET /api/images/{id}/thumb.jpg", &Server::handleThumb, 0},
  };
  return kRoutes;
}

}  // namespace server
