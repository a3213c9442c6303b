#include "base/random.h"
#include "server/server.h"

namespace server {

void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  (void)w.Write(text);  // fails only when the client has gone: no one is left to tell
}

nlohmann::ordered_json errorRecord(const base::Error& err) {
  nlohmann::ordered_json rec;
  rec["error"] = err.Message();
  rec["verifyFailed"] = err.Is(base::ErrorKind::kVerify);
  return rec;
}

void writeErr(httpd::ResponseWriter& w, int status, const base::Error& err) {
  writeJSON(w, status, errorRecord(err));
}

void writeBytes(httpd::ResponseWriter& w, std::string_view type, std::span<const uint8_t> data) {
  w.Header().Set("Content-Type", std::string(type));
  // Fails only when the client has gone: no one is left to tell.
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

base::Result<std::string> newID() { return base::RandomHex(8); }

}  // namespace server
