// The application shell: the menu, the one window with its saved frame,
// the engine's start and its fatal alert, files opened with the app, and
// the engine's stop when the app ends. Everything here runs on the main
// thread.
#ifndef TAVIN_APP_DELEGATE_H_
#define TAVIN_APP_DELEGATE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "panels.h"
#include "web_controller.h"
#include "zarn_server.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace tavin {

class AppDelegate {
 public:
  struct Options {
    std::string appName;
    // The engine to run; nothing when it is missing.
    std::optional<std::string> engine;
    std::vector<int> ports{tavin::ports.begin(), tavin::ports.end()};
    // The key file the window's frame is kept in; empty keeps none.
    std::string framesFile;
    // Answers every panel; GtkPanels on the window when absent.
    Panels* panels = nullptr;
    std::function<void(const std::string&)> openInBrowser = openInDefaultBrowser;
    std::function<void(const std::vector<std::string>&)> reveal = revealInFileManager;
    std::string tempDir;
  };

  AppDelegate(GtkApplication* app, Options options);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;
  ~AppDelegate();

  // Menu, web view bridge, window, then the engine's start.
  void didFinishLaunching();
  // Files opened with the app, in their order; held until the bridge exists.
  void openURLs(const std::vector<std::string>& paths);
  // Saves the window's frame and stops the engine.
  void willTerminate();

  // File > Open… and View > Reload.
  void openDocument();
  void reloadPage();

  // The engine is running: keep it, watch for its end, load its page.
  void ready(std::unique_ptr<ZarnServer> server);
  // The critical alert, then the app ends.
  void fail(const std::string& text);

  GtkWidget* window() const { return window_; }
  WebController* web() const { return web_.get(); }
  ZarnServer* server() const { return server_.get(); }
  Panels& panels() { return options_.panels != nullptr ? *options_.panels : *ownPanels_; }

 private:
  void buildMenu();
  void makeWindow();
  void runAction(const std::string& name);
  void frameChanged();
  void saveFrame();

  GtkApplication* app_;
  Options options_;
  std::unique_ptr<GtkPanels> ownPanels_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<WebController> web_;
  std::unique_ptr<ZarnServer> server_;
  std::vector<std::vector<std::string>> heldFiles_;  // open requests before the bridge
  std::optional<Frame> frame_;  // the window's last normal frame
  bool fullScreen_ = false;
  bool maximized_ = false;
  unsigned saveTimer_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // callbacks hold it weakly
};

// The GtkApplication with open support, its signals handed to one
// AppDelegate made at start-up; started, when given, runs right after the
// launch. Runs the application with argv and returns its exit status.
int runApplication(AppDelegate::Options options, int argc, char** argv,
                   std::function<void(AppDelegate&)> started = {});

}  // namespace tavin

#endif  // TAVIN_APP_DELEGATE_H_
