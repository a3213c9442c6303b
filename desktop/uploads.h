// Files opened through the app: folders expanded into image files, each
// file uploaded to the engine in turn, the stored uploads handed to the page
// in one window.zarnAdopt call, each failure shown as a toast.
#ifndef TAVIN_UPLOADS_H_
#define TAVIN_UPLOADS_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _SoupSession SoupSession;
typedef struct _GBytes GBytes;
typedef struct _GError GError;

namespace tavin {

using Record = nlohmann::ordered_json;

// The engine refuses an upload body larger than this.
inline constexpr uint64_t kUploadLimit = 536870912;

// Finder's order of names: letter case ignored, runs of digits compared by
// their value, so img2.png comes before img10.png.
bool naturalLess(std::string_view a, std::string_view b);

// The image files (jpg, jpeg, png, webp in any case) among paths, folders
// walked recursively without their hidden entries, sorted by naturalLess of
// the full paths (stably: duplicates stay, in order). Missing paths are
// skipped; a hidden file given directly is taken. Only regular files (after
// following links) and, inside a walk, folders named like images are taken:
// FIFOs, devices and sockets could stall a read or never end.
std::vector<std::string> expand(const std::vector<std::string>& paths);

// Why a file was not sent.
enum class ReadFailure { kUnreadable, kTooLarge };
using FileRead = std::expected<std::string, ReadFailure>;

// The whole of a regular file of at most limit bytes. Opening never waits
// (a FIFO or a device is refused, not read), the size is checked before
// reading, and nothing past limit is read. Blocks on the disk: never call
// it on the main thread.
FileRead readForUpload(const std::string& path, uint64_t limit = kUploadLimit);

// The toast for a file that was not sent.
std::string readFailureToast(const std::string& name, ReadFailure failure);

// base + "api/images" with the query item name, escaped completely (a "+"
// left as it is would arrive as a space). Nothing when base is no URL.
std::optional<std::string> uploadURL(const std::string& base, std::string_view name);

// The page scripts: an error toast for 6000 ms, and the hand-over of records.
std::string toastScript(const std::string& message);
std::string adoptScript(const std::vector<Record>& done);

// The uploading side of the web view bridge. Lives on the main thread, for
// as long as the web view; every call happens there.
class Uploader {
 public:
  struct Options {
    // Evaluates a script in the page, ignoring its result and errors.
    std::function<void(const std::string&)> evaluate;
    // Called when a run has made its last call to the page (tests).
    std::function<void()> runEnded;
  };

  explicit Uploader(Options options);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;
  ~Uploader();

  // Files given to the app: uploaded at once when the engine's page has
  // loaded, else kept for pageFinished.
  void addFiles(const std::vector<std::string>& paths);

  // The engine's page address, once it is loaded into the view.
  void setBaseURL(std::string base) { baseURL_ = std::move(base); }
  // The engine's page finished loading: uploads what was kept.
  void pageFinished();
  bool pageLoaded() const { return pageLoaded_; }

  // One run of uploads, one file after another, then one zarnAdopt call
  // with done and the new records when there are any.
  void upload(std::vector<std::string> files, std::string base, std::vector<Record> done = {});

  // An error toast in the page.
  void showToast(const std::string& message);

  // One run in flight; public only for the callbacks of the file read and
  // of the HTTP client.
  struct Run;
  void fileRead(Run* run, FileRead outcome);
  void answered(Run* run, GBytes* body, const GError* error);

 private:
  void step(Run* run);

  Options options_;
  std::shared_ptr<int> alive_;  // runs hold it weakly
  SoupSession* session_;
  std::optional<std::string> baseURL_;
  bool pageLoaded_ = false;
  std::vector<std::string> pendingFiles_;
};

}  // namespace tavin

#endif  // TAVIN_UPLOADS_H_
