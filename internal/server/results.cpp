// The result routes: before, after and difference images, the score and the
// download of a kept compression.
#include <nlohmann/json.hpp>

#include "server/names.h"
#include "server/server.h"

namespace server {
namespace {

constexpr std::string_view kExpired = "expired";

// A rendering that failed: no answer when its client has gone (the stop
// ended it), else the failure as plain text.
void failRendering(httpd::Request& req, httpd::ResponseWriter& w, const base::Error& err) {
  if (req.Stop().stop_requested()) return w.Abandon();
  writeText(w, 500, err.Message());
}

}  // namespace

void Server::handleBefore(httpd::Request& req, httpd::ResponseWriter& w) {
  auto png = resultBefore(req.PathValue("rid"));
  if (!png) return writeText(w, 500, png.error().Message());
  if (!*png) return writeText(w, 404, kExpired);
  writeBytes(w, "image/png", **png);
}

void Server::handleAfter(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<resultEntry> r = result(req.PathValue("rid"));
  if (r == nullptr) return writeText(w, 404, kExpired);
  auto png = r->madeAfter();
  if (!png) return writeText(w, 500, png.error().Message());
  if (!*png) {
    // Making it decodes the output: heavy work, in a slot.
    base::HeldSlot slot(sem_, req.Stop());
    if (!slot.Ok()) return w.Abandon();
    png = r->afterPNG(req.Stop());
    if (!png) return failRendering(req, w, png.error());
  }
  writeBytes(w, "image/png", **png);
}

void Server::handleDiff(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<resultEntry> r = result(req.PathValue("rid"));
  if (r == nullptr) return writeText(w, 404, kExpired);
  const int64_t gain = gainOf(req.QueryValue("gain"));
  base::HeldSlot slot(sem_, req.Stop());
  if (!slot.Ok()) return w.Abandon();
  auto png = r->diffPNG(gain, req.Stop());
  if (!png) return failRendering(req, w, png.error());
  writeBytes(w, "image/png", **png);
}

void Server::handleScore(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<resultEntry> r = result(req.PathValue("rid"));
  if (r == nullptr) return writeErr(w, 404, errExpired());
  base::HeldSlot slot(sem_, req.Stop());
  if (!slot.Ok()) return w.Abandon();
  auto score = r->ssimulacra2(req.Stop());
  if (!score) {
    if (req.Stop().stop_requested()) return w.Abandon();
    return writeErr(w, 500, score.error());
  }
  nlohmann::ordered_json ans;
  ans["ssimulacra2"] = *score;
  writeJSON(w, 200, ans);
}

void Server::handleDownload(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<resultEntry> r = result(req.PathValue("rid"));
  if (r == nullptr) return writeText(w, 404, kExpired);
  w.Header().Set("Content-Disposition", attachment(r->filename));
  writeBytes(w, r->mime, r->encoded);
}

}  // namespace server
