/*
 * Keeps named window frames in a GLib key file, one group per name with the integer keys x, y,
 * width and height. saveFrame merges into whatever the file already holds, and loadFrame rejects
 * entries that are incomplete or have no size. onSomeMonitor then checks whether a loaded position
 * is still on screen.
 */
#include "frame.h"

#include <glib.h>

#include <filesystem>
#include <memory>

namespace tavin {

namespace {

// Lets a GKeyFile be held by unique_ptr, so every return path frees it.
struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The key order matches the Frame members, so values[i] lines up with x, y, width and height.
const char* const kKeys[] = {"x", "y", "width", "height"};

std::string takeMessage(GError* error) {
  std::string m = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return m;
}

}  // namespace

std::string framesFile(const std::string& configDir) { return configDir + "/tavin/frames.ini"; }

std::optional<Frame> loadFrame(const std::string& file, const std::string& name) {
  KeyFile k(g_key_file_new());
  if (!g_key_file_load_from_file(k.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    GError* error = nullptr;
    // A missing group or key, or a value that is not an integer, sets error. Any one of the four
    // failing makes the whole frame unusable.
    values[i] = g_key_file_get_integer(k.get(), name.c_str(), kKeys[i], &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
  }
  const Frame f{values[0], values[1], values[2], values[3]};
  if (f.width <= 0 || f.height <= 0) return std::nullopt;
  return f;
}

base::Status saveFrame(const std::string& file, const std::string& name, const Frame& frame) {
  KeyFile k(g_key_file_new());
  // Whatever else the file holds stays; a damaged file is started afresh.
  g_key_file_load_from_file(k.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  const int values[] = {frame.x, frame.y, frame.width, frame.height};
  for (int i = 0; i < 4; ++i) g_key_file_set_integer(k.get(), name.c_str(), kKeys[i], values[i]);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (ec) return base::Fail("save window frame: " + ec.message());
  GError* error = nullptr;
  // g_key_file_save_to_file writes a temporary file and renames it.
  if (!g_key_file_save_to_file(k.get(), file.c_str(), &error)) {
    return base::Fail("save window frame: " + takeMessage(error));
  }
  return {};
}

// Overlap is strict on both axes: a frame whose right edge only equals a monitor's left edge, or a
// frame of zero size, counts as off that monitor.
bool onSomeMonitor(const Frame& f, const std::vector<Frame>& monitors) {
  for (const Frame& m : monitors) {
    const bool across = f.x < m.x + m.width && m.x < f.x + f.width;
    const bool down = f.y < m.y + m.height && m.y < f.y + f.height;
    if (across && down) return true;
  }
  return false;
}

}  // namespace tavin
