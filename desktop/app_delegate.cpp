/*
 * Drives the application's one window. It builds the menu bar and its actions from mainMenu, wraps
 * the WebController's web view in the window, starts the engine and loads the engine's page once
 * it is ready. A shared alive_ token is held weakly by each callback that can outlive the
 * delegate, so late engine, panel and watcher callbacks skip a destroyed delegate. Window moves
 * and resizes are debounced into one write of the frame. runApplication routes the
 * GtkApplication's startup, activate, open and shutdown signals to the single delegate it owns.
 */
#include "app_delegate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "app_name.h"
#include "base/version.h"
#include "menu.h"

namespace tavin {

namespace {

// The first launch's size; a saved frame replaces it in makeWindow.
constexpr int kWidth = 1440;
constexpr int kHeight = 900;
// Given to GTK as a geometry hint, so the window cannot be resized below 960 x 620.
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 620;
// Moves and resizes come in bursts; the frame is written once they settle.
constexpr unsigned kSaveDelayMs = 400;
constexpr const char* kOpenMessage = "Choose images, or a folder of images";
// The blank line at its end lets layOutAlertText keep this sentence as the alert's own text when
// the engine's tail is long enough to go into the box.
constexpr const char* kUnexpectedExit = "The image engine stopped unexpectedly.\n\n";

// A call on the main context for as long as its delegate lives.
struct Later {
  // Expires once the delegate's alive_ is destroyed.
  std::weak_ptr<int> alive;
  std::function<void()> call;
};

// Posts call to the default main context; it runs there only if alive has not expired by then, and
// the destroy notify deletes the Later whether or not the call ran.
void onMainThread(std::weak_ptr<int> alive, std::function<void()> call) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (!later->alive.expired()) later->call();
        return G_SOURCE_REMOVE;
      },
      new Later{std::move(alive), std::move(call)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// The frames of the monitors the window could be placed on.
std::vector<Frame> monitors(GtkWidget* window) {
  // Lets onSomeMonitor reject a saved frame that lay on a monitor no longer present.
  std::vector<Frame> out;
  GdkDisplay* display = gtk_widget_get_display(window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

}  // namespace

// Without injected panels the delegate owns GtkPanels with no parent yet; makeWindow attaches them
// to the window.
AppDelegate::AppDelegate(GtkApplication* app, Options options) : app_(app), options_(std::move(options)) {
  if (options_.panels == nullptr) ownPanels_ = std::make_unique<GtkPanels>(nullptr);
}

// The pending save is cancelled so its timer never fires on a destroyed this, and the engine is
// stopped before it is released.
AppDelegate::~AppDelegate() {
  if (saveTimer_ != 0) g_source_remove(saveTimer_);
  if (server_) server_->stop();
  server_.reset();
  web_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void AppDelegate::didFinishLaunching() {
  buildMenu();

  // The bridge must exist before makeWindow, which puts its web view into the window.
  web_ = std::make_unique<WebController>(WebController::Options{
      options_.appName, &panels(), options_.openInBrowser, options_.reveal, options_.tempDir});
  // Each request on its own, so each keeps its own order.
  for (const std::vector<std::string>& paths : heldFiles_) web_->uploader().addFiles(paths);
  // From now on openURLs hands paths straight to the uploader.
  heldFiles_.clear();

  makeWindow();

  // A server that becomes ready after the delegate is gone is stopped at once rather than left
  // running.
  startServer(
      options_.engine, options_.ports,
      [this, alive = std::weak_ptr<int>(alive_)](std::unique_ptr<ZarnServer> server) {
        if (alive.expired()) {
          server->stop();
          return;
        }
        ready(std::move(server));
      },
      [this, alive = std::weak_ptr<int>(alive_)](std::string text) {
        if (!alive.expired()) fail(text);
      });
}

// Each Menu becomes a submenu, and an item with an empty title closes the current section. Every
// other item gets an action named "app." plus its action, whose activation reaches runAction by
// name.
void AppDelegate::buildMenu() {
  GMenu* bar = g_menu_new();
  for (const Menu& menu : mainMenu(options_.appName)) {
    GMenu* items = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& item : menu.items) {
      // GTK draws a separator between sections.
      if (item.title.empty()) {
        g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      const std::string detailed = "app." + item.action;
      const std::string accel = accelerator(item.key, item.modifiers);
      GMenuItem* entry = g_menu_item_new(item.title.c_str(), detailed.c_str());
      // The attribute only shows the shortcut beside the item; set_accels_for_action below makes
      // the key work.
      if (!accel.empty()) g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
      g_menu_append_item(section, entry);
      g_object_unref(entry);

      GSimpleAction* action = g_simple_action_new(item.action.c_str(), nullptr);
      g_simple_action_set_enabled(action, item.enabled);
      g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, AppDelegate* self) {
                         self->runAction(g_action_get_name(G_ACTION(a)));
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
      // The list must end in nullptr; it is only used when accel is not empty.
      const char* accels[] = {accel.c_str(), nullptr};
      if (!accel.empty()) gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
    }
    // The last section is appended even when it holds no items.
    g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(items));
    g_object_unref(items);
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void AppDelegate::makeWindow() {
  window_ = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.appName.c_str());
  gtk_window_set_default_size(w, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // Requires web_ to exist, so didFinishLaunching creates it first.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_->webView()));

  // The page's own background, shown until the page paints; the theme's
  // dark variant keeps the menu bar on it readable.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", true, nullptr);
  const GdkRGBA background = {0.086, 0.09, 0.1, 1.0};
  char* colour = gdk_rgba_to_string(&background);
  // The rule targets the class added to this window below, so it reaches no other window.
  const std::string css = std::string("window.tavin-main { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(window_);
  gtk_style_context_add_class(style, "tavin-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider lives on after this unref.
  g_object_unref(provider);

  // The owned panels' dialogs get this window as parent; the destroy handler clears it again.
  if (ownPanels_) ownPanels_->setParent(w);

  // The saved frame where there is one; the window system may still place
  // the window itself (Wayland does).
  const std::optional<Frame> saved =
      options_.framesFile.empty() ? std::nullopt : loadFrame(options_.framesFile, kMainFrameName);
  // The saved size is always used, while the saved position is used only when onSomeMonitor
  // accepts it for the current monitors; otherwise the window is centred.
  if (saved) {
    gtk_window_set_default_size(w, saved->width, saved->height);
    if (onSomeMonitor(*saved, monitors(window_))) {
      gtk_window_move(w, saved->x, saved->y);
    } else {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  // Returning false lets GTK go on handling the event as usual.
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, AppDelegate* self) -> gboolean {
                     self->frameChanged();
                     return false;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, AppDelegate* self) -> gboolean {
                     // Kept for frameChanged, which ignores these states, and for the fullscreen
                     // and zoom toggles in runAction.
                     self->fullScreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     self->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return false;
                   }),
                   this);
  // Clearing window_ stops frameChanged, runAction and the destructor from using the destroyed
  // widget.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, AppDelegate* self) {
                     self->window_ = nullptr;
                     if (self->ownPanels_) self->ownPanels_->setParent(nullptr);
                   }),
                   this);

  gtk_widget_show_all(window_);
  gtk_window_present(w);
}

// Records the window's normal frame and restarts a 400 ms timer. A burst of configure events
// therefore leads to one write, 400 ms after the last change.
void AppDelegate::frameChanged() {
  // Full screen and maximized are states, not frames to come back to.
  if (window_ == nullptr || fullScreen_ || maximized_) return;
  Frame f;
  gtk_window_get_position(GTK_WINDOW(window_), &f.x, &f.y);
  gtk_window_get_size(GTK_WINDOW(window_), &f.width, &f.height);
  // Repeated events with the same frame neither restart the timer nor write.
  if (frame_ == f) return;
  frame_ = f;
  if (options_.framesFile.empty()) return;
  // Only one save is ever pending.
  if (saveTimer_ != 0) g_source_remove(saveTimer_);
  saveTimer_ = g_timeout_add(
      kSaveDelayMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<AppDelegate*>(data);
        // Cleared first so saveFrame does not remove the source that is running now.
        self->saveTimer_ = 0;
        self->saveFrame();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Called by the timer and at termination; it cancels any pending timer, so the frame is written
// now and not again later.
void AppDelegate::saveFrame() {
  if (saveTimer_ != 0) {
    g_source_remove(saveTimer_);
    saveTimer_ = 0;
  }
  // Nothing is written before the first normal frame or when no frames file is set.
  if (!frame_ || options_.framesFile.empty()) return;
  // A failed write is only logged as a warning.
  if (auto saved = tavin::saveFrame(options_.framesFile, kMainFrameName, *frame_); !saved) {
    g_warning("%s", saved.error().Message().c_str());
  }
}

// Each call stays one entry of heldFiles_, which didFinishLaunching replays in order.
void AppDelegate::openURLs(const std::vector<std::string>& paths) {
  if (!web_) {
    heldFiles_.push_back(paths);
    return;
  }
  web_->uploader().addFiles(paths);
}

void AppDelegate::willTerminate() {
  saveFrame();
  if (server_) server_->stop();
}

void AppDelegate::openDocument() {
  // A choice that arrives after the delegate is gone, or an empty one, adds nothing.
  panels().chooseToOpen(kOpenMessage, [this, alive = std::weak_ptr<int>(alive_)](std::vector<std::string> paths) {
    if (!alive.expired() && !paths.empty()) web_->uploader().addFiles(paths);
  });
}

// Only the page is fetched again; server_ and its engine stay as they are.
void AppDelegate::reloadPage() { webkit_web_view_reload(web_->webView()); }

void AppDelegate::ready(std::unique_ptr<ZarnServer> server) {
  server_ = std::move(server);
  // The alive token is checked on the main thread when the call runs, so a delegate destroyed
  // meanwhile is never reached.
  server_->setOnUnexpectedExit([this, alive = std::weak_ptr<int>(alive_)](std::string tail) {
    // On the engine's watcher thread: the alert belongs on the main thread.
    onMainThread(alive, [this, text = kUnexpectedExit + tail] { fail(text); });
  });
  // The page is loaded only now, from the address the running engine reports.
  web_->load(server_->url());
}

// Start failures and unexpected exits both end here: the alert is titled with the app's name, and
// the application quits after it.
void AppDelegate::fail(const std::string& text) {
  panels().fatal(options_.appName + " could not run", text);
  g_application_quit(G_APPLICATION(app_));
}

// Window actions are skipped once the window is gone; names matched by none of the branches fall
// through to the Edit table, which needs a web view.
void AppDelegate::runAction(const std::string& name) {
  GtkWindow* w = window_ != nullptr ? GTK_WINDOW(window_) : nullptr;
  WebKitWebView* view = web_ ? web_->webView() : nullptr;
  if (name == "about") {
    // The icon is the desktop entry's.
    gtk_show_about_dialog(w, "program-name", options_.appName.c_str(), "version", std::string(base::kVersion).c_str(),
                          "logo-icon-name", "image-x-generic", nullptr);
  } else if (name == "hide" || name == "minimize") {
    if (w != nullptr) gtk_window_iconify(w);
  } else if (name == "quit") {
    g_application_quit(G_APPLICATION(app_));
  } else if (name == "open") {
    openDocument();
  } else if (name == "close-window") {
    if (w != nullptr) gtk_window_close(w);
  } else if (name == "reload") {
    reloadPage();
  } else if (name == "fullscreen") {
    // Toggles according to the state window-state-event last recorded.
    if (w != nullptr) fullScreen_ ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
  } else if (name == "zoom") {
    if (w != nullptr) maximized_ ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  } else if (view != nullptr) {
    // The Edit items act on the page, so its fields keep their keys.
    static const std::pair<const char*, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    // The names in the table differ, so at most one command runs; an unknown name runs none.
    for (const auto& [action, command] : editing) {
      if (name == action) webkit_web_view_execute_editing_command(view, command);
    }
  }
}

// State lives on this stack frame for the whole of g_application_run, so the signal handlers can
// take its address.
int runApplication(AppDelegate::Options options, int argc, char** argv, std::function<void(AppDelegate&)> started) {
  struct State {
    AppDelegate::Options options;
    std::function<void(AppDelegate&)> started;
    std::unique_ptr<AppDelegate> delegate;
  } state{std::move(options), std::move(started), nullptr};

  // With this flag, files given on the command line arrive through the open signal, including
  // those of a second launch, which GApplication forwards to the running instance.
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* a, State* s) {
                     // The options move into the delegate here; the delegate's panels are set up
                     // before started sees it.
                     s->delegate = std::make_unique<AppDelegate>(GTK_APPLICATION(a), std::move(s->options));
                     s->delegate->didFinishLaunching();
                     if (s->started) s->started(*s->delegate);
                   }),
                   &state);
  // A second launch without files brings the window forward.
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, State* s) {
                     if (s->delegate && s->delegate->window() != nullptr) {
                       gtk_window_present(GTK_WINDOW(s->delegate->window()));
                     }
                   }),
                   &state);
  g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, GFile** files, int n, const char*, State* s) {
                     std::vector<std::string> paths;
                     // Paths keep the order of the files given.
                     for (int i = 0; i < n; ++i) {
                       // Only files on this machine can be read and uploaded.
                       if (char* p = g_file_get_path(files[i])) {
                         paths.emplace_back(p);
                         g_free(p);
                       }
                     }
                     // Files reaching open before startup has made the delegate are dropped by
                     // this check.
                     if (s->delegate) s->delegate->openURLs(paths);
                   }),
                   &state);
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, State* s) {
                     if (s->delegate) s->delegate->willTerminate();
                   }),
                   &state);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The delegate goes before the application it points to is released.
  state.delegate.reset();
  g_object_unref(app);
  return status;
}

}  // namespace tavin
