// The preset routes: list, read and save the settings presets.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "server/body.h"
#include "server/server.h"
#include "settings/json.h"

namespace server {

void Server::handlePresets(httpd::Request&, httpd::ResponseWriter& w) {
  auto names = settings::List();
  if (!names) return writeErr(w, 500, names.error());
  nlohmann::ordered_json ans;
  ans["presets"] = nlohmann::ordered_json::array();
  for (const std::string& n : *names) ans["presets"].push_back(n);
  writeJSON(w, 200, ans);
}

void Server::handlePresetGet(httpd::Request& req, httpd::ResponseWriter& w) {
  auto path = settings::PresetPath(req.PathValue("name"));
  if (!path) return writeErr(w, 400, path.error());
  auto s = settings::Load(*path);
  if (!s) return writeErr(w, 404, s.error());
  writeJSON(w, 200, settings::ToJSON(*s));
}

void Server::handlePresetSave(httpd::Request& req, httpd::ResponseWriter& w) {
  std::string name;
  settings::Settings s = settings::Base();
  bool overwrite = false;
  if (auto ok = readRequest(req, {{"name", &name}, {"settings", &s}, {"overwrite", &overwrite}}); !ok) {
    return writeErr(w, 400, ok.error());
  }
  auto path = settings::PresetPath(name);
  if (!path) return writeErr(w, 400, path.error());
  // Any file of that name counts, also one that does not load (hand-edited
  // or from a newer version): it is replaced only when asked to.
  struct stat st {};
  if (!overwrite && ::lstat(path->c_str(), &st) == 0) {
    nlohmann::ordered_json rec;
    rec["error"] = "a preset with that name exists";
    rec["exists"] = true;
    return writeJSON(w, 409, rec);
  }
  auto written = settings::Save(name, s);
  if (!written) return writeErr(w, 400, written.error());
  nlohmann::ordered_json ans;
  ans["path"] = *written;
  ans["name"] = base::TrimSpace(name);
  writeJSON(w, 200, ans);
}

}  // namespace server
