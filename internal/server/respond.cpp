#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/syserr.h"
#include "server/server.h"

namespace server {

void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  (void)w.Write(text);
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

base::Result<std::string> newID() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("random identifier: {}", base::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4],
                     b[5], b[6], b[7]);
}

}  // namespace server
