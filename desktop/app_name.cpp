/*
 * Finds the app's display name in desktop entries and lists the XDG data folders to search.
 * desktopEntryName stops at the first folder whose entry loads, so a user entry overrides a system
 * one even when it has no Name.
 */
#include "app_name.h"

#include <glib.h>

namespace tavin {

std::optional<std::string> desktopEntryName(const std::vector<std::string>& dirs, const std::string& desktopId) {
  for (const std::string& dir : dirs) {
    GKeyFile* k = g_key_file_new();
    const std::string path = dir + "/applications/" + desktopId;
    std::optional<std::string> name;
    // A missing or unreadable file counts as not found, and the search moves on to the next
    // folder.
    bool found = g_key_file_load_from_file(k, path.c_str(), G_KEY_FILE_NONE, nullptr);
    if (found) {
      // Reads Name for the current locale, falling back to the untranslated value.
      char* value = g_key_file_get_locale_string(k, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr,
                                                 nullptr);
      if (value != nullptr) name = value;
      g_free(value);
    }
    g_key_file_free(k);
    // The first entry found is the one the desktop uses, name or not.
    if (found) return name;
  }
  return std::nullopt;
}

std::string appNameFrom(const std::optional<std::string>& displayName) {
  return displayName ? *displayName : std::string(kDefaultAppName);
}

std::vector<std::string> dataDirs() {
  std::vector<std::string> out{g_get_user_data_dir()};
  for (const char* const* d = g_get_system_data_dirs(); *d != nullptr; ++d) out.emplace_back(*d);
  return out;
}

}  // namespace tavin
