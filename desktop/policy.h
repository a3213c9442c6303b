// What the web view does with a navigation, a response or a new window: plain
// functions of addresses and headers, so they are tested without a display.
#ifndef TAVIN_POLICY_H_
#define TAVIN_POLICY_H_

#include <optional>
#include <string>
#include <string_view>

namespace tavin {

enum class NavigationDecision { kAllow, kDownload, kOpenInBrowser };

// Whether two addresses name the same host and the same port (an absent port
// on both sides counts as equal; scheme and path are not compared). An
// address that does not parse has neither host nor port.
bool sameHostAndPort(std::string_view a, std::optional<std::string_view> b);

// A navigation in the view: a requested download downloads; non-web schemes
// (the placeholder, object URLs) and the engine's own host and port stay;
// every other web address goes to the default browser and is cancelled.
NavigationDecision navigationPolicy(bool shouldDownload, std::optional<std::string_view> url,
                                    std::optional<std::string_view> baseURL);

// A response becomes a download when its Content-Disposition begins with
// "attachment" (case-sensitive) or when the view cannot show its type.
bool responseDownloads(std::optional<std::string_view> contentDisposition, bool canShow);

// The address a new window asked for goes to the default browser only when
// it is an http or https address; nothing else is handed to the desktop.
std::optional<std::string> newWindowTarget(std::optional<std::string_view> url);

// A download whose suggested name ends in ".zip", in any letter case, is
// unpacked into a folder; any other is saved as one file.
bool isZipName(std::string_view suggested);

// The page shown while the engine starts; text is inserted unescaped.
std::string placeholder(std::string_view text);

}  // namespace tavin

#endif  // TAVIN_POLICY_H_
