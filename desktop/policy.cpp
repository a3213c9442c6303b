/*
 * Decides what the web view does with navigations, responses, new windows and downloads. GLib's
 * URI parser is used only to pull out the scheme, host and port. Each function takes plain
 * strings, so a missing or unparseable address falls through to a fixed answer.
 */
#include "policy.h"

#include <glib.h>

namespace tavin {

namespace {

struct HostPort {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  int port = -1;  // -1: absent
};

// Absent text or a failed parse yields an empty HostPort: no scheme, no host, and port -1.
HostPort parse(std::optional<std::string_view> text) {
  HostPort out;
  if (!text) return out;
  GUri* uri = g_uri_parse(std::string(*text).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return out;
  if (const char* s = g_uri_get_scheme(uri)) out.scheme = s;
  if (const char* h = g_uri_get_host(uri)) out.host = h;
  out.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return out;
}

bool isWebScheme(const std::optional<std::string>& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool sameHostAndPort(std::string_view a, std::optional<std::string_view> b) {
  const HostPort x = parse(a);
  const HostPort y = parse(b);
  // Two addresses that both fail to parse compare equal here, since each has no host and port -1.
  return x.host == y.host && x.port == y.port;
}

NavigationDecision navigationPolicy(bool shouldDownload, std::optional<std::string_view> url,
                                    std::optional<std::string_view> baseURL) {
  if (shouldDownload) return NavigationDecision::kDownload;
  if (!url) return NavigationDecision::kAllow;
  // Schemes compare as written: "HTTP:" is not a web address here.
  const std::string_view u = *url;
  const bool web = u.starts_with("http:") || u.starts_with("https:");
  if (!web) return NavigationDecision::kAllow;
  // A missing baseURL has no host, so any web address with a host goes to the browser.
  if (sameHostAndPort(u, baseURL)) return NavigationDecision::kAllow;
  return NavigationDecision::kOpenInBrowser;
}

bool responseDownloads(std::optional<std::string_view> contentDisposition, bool canShow) {
  // An attachment disposition wins even when the view could show the type.
  if (contentDisposition && contentDisposition->starts_with("attachment")) return true;
  return !canShow;
}

std::optional<std::string> newWindowTarget(std::optional<std::string_view> url) {
  if (!url || !isWebScheme(parse(url).scheme)) return std::nullopt;
  return std::string(*url);
}

bool isZipName(std::string_view suggested) {
  // Four bytes are the minimum: ".zip" itself counts, but "zip" does not.
  if (suggested.size() < 4) return false;
  const std::string_view tail = suggested.substr(suggested.size() - 4);
  return g_ascii_strncasecmp(tail.data(), ".zip", 4) == 0;
}

std::string placeholder(std::string_view text) {
  return "<html><body style=\"margin:0;height:100vh;display:grid;place-content:center;background:#16171a;"
         "color:#9097a1;font:14px -apple-system,sans-serif\">" +
         std::string(text) + "</body></html>";
}

}  // namespace tavin
