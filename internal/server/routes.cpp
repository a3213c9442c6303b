// The route table of the browser UI. Each route names its handler and how
// many body bytes it may read; the web app's files answer every other GET.
#include "server/server.h"

namespace server {

std::span<const Server::route> Server::routes() {
  static const route kRoutes[] = {
      {"GET /api/status", &Server::handleStatus, 0},
  };
  return kRoutes;
}

}  // namespace server
