// The main window's frame, kept between runs under a name in a key file in
// the user's configuration folder.
#ifndef TAVIN_FRAME_H_
#define TAVIN_FRAME_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavin {

// The name the main window's frame is saved under.
inline constexpr char kMainFrameName[] = "zarn.main";

// A window's position (root coordinates of its top-left corner, as the
// window system reports it) and size.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Frame&) const = default;
};

// The key file that holds saved frames below configDir.
std::string framesFile(const std::string& configDir);

// The frame saved under name in file; nothing when the file, the name or
// one of its values is missing, or the size is not positive.
std::optional<Frame> loadFrame(const std::string& file, const std::string& name);

// Saves frame under name, keeping the other names in file; creates the
// folder. Written to a temporary file and renamed over the old one.
base::Status saveFrame(const std::string& file, const std::string& name, const Frame& frame);

// Whether a window at frame would show on one of the monitors (their
// rectangles in root coordinates): a frame saved on a monitor that is gone
// is not used for the position.
bool onSomeMonitor(const Frame& frame, const std::vector<Frame>& monitors);

}  // namespace tavin

#endif  // TAVIN_FRAME_H_
