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
      {"GET /api/images/{id}/proxy.jpg", &Server::handleProxy, 0},
      {"POST /api/edit", &Server::handleEdit, kEditLimit},
      {"POST /api/process", &Server::handleProcess, kJSONLimit},
      {"GET /api/results/{rid}/before.png", &Server::handleBefore, 0},
      {"GET /api/results/{rid}/after.png", &Server::handleAfter, 0},
      {"GET /api/results/{rid}/diff.png", &Server::handleDiff, 0},
      {"GET /api/results/{rid}/score", &Server::handleScore, 0},
      {"GET /api/results/{rid}/download", &Server::handleDownload, 0},
      {"POST /api/convert", &Server::handleConvert, kJSONLimit},
      {"GET /api/presets", &Server::handlePresets, 0},
      {"GET /api/presets/{name}", &Server::handlePresetGet, 0},
      {"POST /api/presets", &Server::handlePresetSave, kJSONLimit},
  };
  return kRoutes;
}

}  // namespace server
