// The page's downloads: a ZIP archive is unpacked into a folder the user
// chooses, any other file is saved where the user says. Free of the web
// view: downloads are known by an opaque key, and the glue in WebController
// feeds their events in.
//
// The page reports an export as saved as soon as it hands it over, so when
// the user backs out (a chooser cancelled, a replace declined) the page is
// told that nothing was saved.
#ifndef TAVIN_DOWNLOADS_H_
#define TAVIN_DOWNLOADS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "panels.h"

namespace tavin {

inline constexpr const char* kNothingSaved = "Nothing was saved";

class Downloads {
 public:
  struct Options {
    Panels* panels = nullptr;
    // Where temporary archives and unpack folders go.
    std::string tempDir;
    std::function<void(const std::vector<std::string>&)> reveal;
    // Shows an error toast in the page.
    std::function<void(const std::string&)> toast;
  };
  using Key = const void*;
  // The file the download's bytes go to; nothing cancels it.
  using Answer = std::function<void(std::optional<std::string>)>;

  explicit Downloads(Options options) : options_(std::move(options)) {}

  // Asks for the destination (a folder for a ZIP, else a file) and answers
  // once. A ZIP goes to a temporary "UUID.zip"; a saved file to a temporary
  // file beside its destination, so the old file stays until the new one
  // is complete. A cancelled chooser answers nothing and toasts
  // kNothingSaved.
  void decideDestination(Key key, bool hasWindow, const std::string& suggested, Answer answer);
  // The bytes are complete: the archive is unpacked, the file put in place.
  // A declined replace question toasts kNothingSaved.
  void finished(Key key);
  // The download ended without completing; cancelled ones show nothing.
  void failed(Key key, bool cancelled, const std::string& description);

  // ZIP downloads in progress (tests).
  size_t zipTargets() const { return zipTargets_.size(); }

 private:
  struct Target {
    std::string temp;
    std::string final;  // the chosen folder of a ZIP, or the chosen file
  };

  Options options_;
  std::map<Key, Target> zipTargets_;
  std::map<Key, Target> saveTargets_;
};

}  // namespace tavin

#endif  // TAVIN_DOWNLOADS_H_
