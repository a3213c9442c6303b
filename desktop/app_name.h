// The name tavin shows for itself: the display name of its desktop entry,
// else the built-in one.
#ifndef TAVIN_APP_NAME_H_
#define TAVIN_APP_NAME_H_

#include <optional>
#include <string>
#include <vector>

namespace tavin {

// The application id; the desktop entry is this id + ".desktop".
inline constexpr char kAppId[] = "org.zarn.tavin";
inline constexpr char kDefaultAppName[] = "Halden Image Vonta";

// The "Name" of the first desktop entry called desktopId found in the
// "applications" folder of dataDirs, in order (translated for the user's
// language when the entry has it); nothing when no such entry has one.
std::optional<std::string> desktopEntryName(const std::vector<std::string>& dataDirs, const std::string& desktopId);

// The display name when there is one, unchanged even when empty; else the
// built-in name.
std::string appNameFrom(const std::optional<std::string>& displayName);

// The user's and then the system's data folders (XDG_DATA_HOME,
// XDG_DATA_DIRS).
std::vector<std::string> dataDirs();

}  // namespace tavin

#endif  // TAVIN_APP_NAME_H_
