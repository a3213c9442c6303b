// The one web view of tavin: the placeholder while the engine starts, the
// engine's page once it is ready, navigation kept on the engine's address,
// downloads, the page's dialogs as native panels, a reload when the content
// process dies, and the uploads of files opened through the app.
#ifndef TAVIN_WEB_CONTROLLER_H_
#define TAVIN_WEB_CONTROLLER_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloads.h"
#include "panels.h"
#include "uploads.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tavin {

class WebController {
 public:
  struct Options {
    std::string appName;
    Panels* panels = nullptr;
    // Hands an http or https address to the default browser.
    std::function<void(const std::string&)> openInBrowser = openInDefaultBrowser;
    // Shows unpacked items selected in the file manager.
    std::function<void(const std::vector<std::string>&)> reveal = revealInFileManager;
    // Where temporary archives go; empty for the user's temporary folder.
    std::string tempDir;
  };

  // Makes the web view (owned here; the caller puts it in a window) and
  // shows the placeholder. Main thread only, as every call here.
  explicit WebController(Options options);
  WebController(const WebController&) = delete;
  WebController& operator=(const WebController&) = delete;
  ~WebController();

  WebKitWebView* webView() const { return view_; }
  Uploader& uploader() { return *uploader_; }
  bool pageLoaded() const { return uploader_->pageLoaded(); }
  const std::optional<std::string>& baseURL() const { return baseURL_; }
  const Options& options() const { return options_; }

  // Remembers the engine's address and loads it, giving up after 60 s.
  void load(const std::string& url);

  // Signal handlers; public for the C callbacks only.
  void loadFinished();
  void downloadStarted(WebKitDownload* download);
  Downloads& downloads() { return downloads_; }

 private:
  Options options_;
  WebKitWebView* view_;
  WebKitWebContext* context_;
  std::unique_ptr<Uploader> uploader_;
  Downloads downloads_;
  std::optional<std::string> baseURL_;
  std::set<WebKitDownload*> active_;  // each holds a reference
  unsigned loadTimer_ = 0;
};

}  // namespace tavin

#endif  // TAVIN_WEB_CONTROLLER_H_
