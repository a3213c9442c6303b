// The whole of tavin under a virtual display, against the real engine: run
// as `xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session app_test`.
// The app runs in this process with its panels answered by the test, or as
// the built program; keys go in through xdotool.
#include "app_delegate.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_name.h"
#include "display_testing.h"
#include "frame.h"
#include "testing.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using tavin::testing::childProcess;
using tavin::testing::evalJS;
using tavin::testing::ScriptedPanels;
using tavin::testing::script;
using tavin::testing::spinUntil;
using tavin::testing::TempDir;

std::string configDir() { return std::getenv("XDG_CONFIG_HOME"); }

// A small image of one colour, written by GdkPixbuf ("png" or "jpeg").
void writeImage(const std::string& path, const char* format) {
  fs::create_directories(fs::path(path).parent_path());
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, 64, 48);
  gdk_pixbuf_fill(p, 0x3080c0ff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), format, nullptr, nullptr)) << path;
  g_object_unref(p);
}

// Runs a tool to its end without the main loop (the tool must not need
// this process); its standard output, trimmed.
std::string tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                           &status, nullptr))
      << args[0];
  std::string text = out != nullptr ? out : "";
  g_free(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// From GDK's X11 backend; its header's X macros clash with the test framework.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

std::string xid(GtkWidget* window) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

// Keys as a person types them, into the focused window.
void keys(const std::string& window, const std::string& combo) {
  tool({"xdotool", "windowfocus", "--sync", window});
  tool({"xdotool", "key", "--clearmodifiers", combo});
}

Frame geometry(const std::string& window);

// The window as the screen shows it, into the build folder (cut from the
// screen: the web view's layer is missing from the window's own image).
void shot(const std::string& window, const std::string& name) {
  fs::create_directories(SHOTS);
  const Frame f = geometry(window);
  tool({"import", "-window", "root", "-crop", fmt::format("{}x{}+{}+{}", f.width, f.height, f.x, f.y),
        std::string(SHOTS) + "/" + name + ".png"});
}

std::string clipboardText() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

std::string pageNames(AppDelegate& app) {
  return evalJS(app.web()->webView(), "JSON.stringify(S.images.map(i => i.name))");
}

// Returns once the window has drawn what the page holds now: the page's
// next frames, then the view's next draw on the screen.
void painted(AppDelegate& app) {
  int draws = 0;
  const gulong id = g_signal_connect_after(app.web()->webView(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, int* n) {
                                             ++*n;
                                             return false;
                                           }),
                                           &draws);
  evalJS(app.web()->webView(),
         "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))));", true);
  const int seen = draws;
  spinUntil([&] { return draws > seen; }, 5);
  g_signal_handler_disconnect(app.web()->webView(), id);
}

// Keeps every text the page's toast shows in window.toasts, from now on.
void recordToasts(AppDelegate& app) {
  evalJS(app.web()->webView(),
         "window.toasts = []; new MutationObserver(() => toasts.push(document.getElementById('toast').textContent))"
         ".observe(document.getElementById('toast'), {childList: true, characterData: true, subtree: true}), 1");
}

std::string toasts(AppDelegate& app) { return evalJS(app.web()->webView(), "JSON.stringify(window.toasts)"); }

int pageCount(AppDelegate& app) {
  return std::atoi(evalJS(app.web()->webView(), "S.images.length").c_str());
}

// The built program, started with its own environment and reaped by a
// child watch so the main loop keeps running meanwhile.
struct Program {
  GPid pid = 0;
  bool exited = false;
  int status = -1;

  void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char** envp = g_get_environ();
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), true);
    }
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
    g_strfreev(envp);
    g_child_watch_add(
        pid,
        +[](GPid p, int st, gpointer data) {
          auto* self = static_cast<Program*>(data);
          self->status = st;
          self->exited = true;
          g_spawn_close_pid(p);
        },
        this);
  }
  bool waitExit() { return spinUntil([&] { return exited; }); }
  ~Program() {
    if (!exited && pid > 0) {
      kill(pid, SIGKILL);
      spinUntil([&] { return exited; });
    }
  }
};

// The visible window of a program, by its process id.
std::string windowOf(GPid pid) {
  std::string found;
  spinUntil([&] {
    found = tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    return !found.empty();
  });
  return found.substr(0, found.find('\n'));
}

// X, Y, WIDTH and HEIGHT of a window as the X server has it.
Frame geometry(const std::string& window) {
  Frame f;
  std::istringstream in(tool({"xdotool", "getwindowgeometry", "--shell", window}));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") f.x = value;
    if (key == "Y") f.y = value;
    if (key == "WIDTH") f.width = value;
    if (key == "HEIGHT") f.height = value;
  }
  return f;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.Path("tmp")); }

  AppDelegate::Options options() {
    AppDelegate::Options o;
    o.appName = kDefaultAppName;
    o.engine = ZARN_BINARY;
    o.ports = {0};
    o.framesFile = framesFile(configDir());
    o.panels = &panels;
    o.openInBrowser = [this](const std::string& uri) { browser.push_back(uri); };
    o.reveal = [](const std::vector<std::string>&) {};
    o.tempDir = dir.Path("tmp");
    return o;
  }

  // Runs the app on args; body runs inside its main loop once the files
  // given have been opened, and the app is asked to quit after it.
  int run(AppDelegate::Options o, const std::vector<std::string>& args, std::function<void(AppDelegate&)> body) {
    std::vector<std::string> all = {"tavin"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    struct Pending {
      std::function<void(AppDelegate&)> body;
      AppDelegate* app = nullptr;
    } pending{std::move(body), nullptr};
    return runApplication(std::move(o), static_cast<int>(all.size()), argv.data(), [&pending](AppDelegate& app) {
      pending.app = &app;
      g_idle_add(
          +[](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (p->body) p->body(*p->app);
            g_application_quit(g_application_get_default());
            return G_SOURCE_REMOVE;
          },
          &pending);
    });
  }

  static bool pageLoaded(AppDelegate& app) { return app.web()->pageLoaded(); }

  // Counts the activations of one of the app's actions.
  static void countAction(const char* name, int* count) {
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(g_application_get_default()), name);
    ASSERT_NE(action, nullptr) << name;
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, int* n) { ++*n; }), count);
  }

  TempDir dir;
  ScriptedPanels panels;
  std::vector<std::string> browser;
};

TEST_F(AppTest, CommandLineFilesAndFolderUploadInOrder) {
  writeImage(dir.Path("in/b-photo.jpg"), "jpeg");
  writeImage(dir.Path("in/a-shot.png"), "png");
  writeImage(dir.Path("in/trip/img10.png"), "png");
  writeImage(dir.Path("in/trip/img2.png"), "png");
  writeImage(dir.Path("in/trip/.hidden.png"), "png");
  dir.Write("in/trip/notes.txt", "not an image");
  pid_t engine = -1;
  int quits = 0;
  run(options(), {dir.Path("in/b-photo.jpg"), dir.Path("in/a-shot.png"), dir.Path("in/trip")}, [&](AppDelegate& app) {
    GtkWindow* w = GTK_WINDOW(app.window());
    EXPECT_STREQ(gtk_window_get_title(w), "Halden Image Vonta");
    // First launch: 1440 x 900, centred on the 1600 x 1000 screen.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    EXPECT_EQ((Frame{x, y, width, height}), (Frame{80, 50, 1440, 900}));

    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app); }));
    ASSERT_TRUE(spinUntil([&] { return pageCount(app) == 4; })) << pageNames(app);
    EXPECT_EQ(pageNames(app), R"(["a-shot.png","b-photo.jpg","img2.png","img10.png"])");
    EXPECT_TRUE(panels.seen.empty()) << ::testing::PrintToString(panels.seen);
    spinUntil([&] { return evalJS(app.web()->webView(), "document.querySelectorAll('#list .item').length") == "4"; });
    painted(app);
    shot(xid(app.window()), "page-with-images");

    // The window never becomes smaller than 960 x 620.
    gtk_window_resize(w, 300, 200);
    EXPECT_TRUE(spinUntil([&] {
      gtk_window_get_size(w, &width, &height);
      return width == 960 && height == 620;
    })) << width << " x " << height;

    engine = childProcess("zarn");
    EXPECT_GT(engine, 0);
    countAction("quit", &quits);
    keys(xid(app.window()), "ctrl+q");
    EXPECT_TRUE(spinUntil([&] { return quits == 1; }));
  });
  // Quitting closed the engine's input: it stops by itself.
  EXPECT_TRUE(spinUntil([&] { return ended(engine); }));
}

TEST_F(AppTest, FrameSavedAndUsedOnRelaunch) {
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.Path("config"),
                                        "XDG_DATA_HOME=" + dir.Path("data")};
  Program first;
  first.start({TAVIN_BINARY}, env);
  const std::string window = windowOf(first.pid);
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(tool({"xdotool", "getwindowname", window}), "Halden Image Vonta");
  EXPECT_EQ(geometry(window), (Frame{80, 50, 1440, 900}));

  tool({"xdotool", "windowsize", "--sync", window, "1200", "700"});
  tool({"xdotool", "windowmove", "--sync", window, "120", "90"});
  const std::string file = framesFile(dir.Path("config"));
  EXPECT_TRUE(spinUntil([&] { return loadFrame(file, kMainFrameName) == Frame{120, 90, 1200, 700}; }));
  keys(window, "ctrl+q");
  ASSERT_TRUE(first.waitExit());
  EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.status;

  // The desktop entry's name is the app's name from now on.
  dir.Write("data/applications/" + std::string(kAppId) + ".desktop",
            "[Desktop Entry]\nType=Application\nName=Vonta Test\nExec=tavin\n");
  Program second;
  second.start({TAVIN_BINARY}, env);
  const std::string again = windowOf(second.pid);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(geometry(again), (Frame{120, 90, 1200, 700}));
  EXPECT_EQ(tool({"xdotool", "getwindowname", again}), "Vonta Test");
  // Closing the window ends the app.
  keys(again, "ctrl+w");
  ASSERT_TRUE(second.waitExit());
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.status;
}

// What an alert showed, read on the tick after it was mapped, once it has
// been drawn.
struct AlertSeen {
  int alerts = 0;
  std::string text, secondary;
};

// Watches for mapped message dialogs while it lives: records what each
// showed and hands it to answer for the test's own checks and its answer.
class AlertWatch {
 public:
  explicit AlertWatch(std::function<void(GtkWidget*)> answer)
      : answer_(std::move(answer)), source_(g_timeout_add(50, &AlertWatch::tick, this)) {}
  ~AlertWatch() { g_source_remove(source_); }
  AlertWatch(const AlertWatch&) = delete;
  AlertWatch& operator=(const AlertWatch&) = delete;

  const AlertSeen& seen() const { return seen_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<AlertWatch*>(data);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
      const int ticks = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "ticks"));
      g_object_set_data(G_OBJECT(w), "ticks", GINT_TO_POINTER(ticks + 1));
      if (ticks != 1) continue;
      ++self->seen_.alerts;
      gchar *text = nullptr, *secondary = nullptr;
      g_object_get(w, "text", &text, "secondary-text", &secondary, nullptr);
      self->seen_.text = text != nullptr ? text : "";
      self->seen_.secondary = secondary != nullptr ? secondary : "";
      g_free(text);
      g_free(secondary);
      self->answer_(w);
    }
    g_list_free(all);
    return G_SOURCE_CONTINUE;
  }

  AlertSeen seen_;
  std::function<void(GtkWidget*)> answer_;
  unsigned source_;
};

TEST_F(AppTest, EngineEndingEarlyShowsTheAlert) {
  // The alert as GTK draws it, read and answered here.
  const std::string engine = script(dir, "zarn", "echo '  Error: the image engine cannot start  ' >&2\nexit 1");
  AppDelegate::Options o = options();
  o.engine = engine;
  o.panels = nullptr;
  std::string button;
  AlertWatch watch([&](GtkWidget* w) {
    GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_CLOSE);
    if (quit != nullptr) button = gtk_button_get_label(GTK_BUTTON(quit));
    shot(xid(w), "fatal-alert");
    if (quit != nullptr) gtk_button_clicked(GTK_BUTTON(quit));
  });
  const AlertSeen& seen = watch.seen();
  run(std::move(o), {}, [&](AppDelegate&) { spinUntil([&] { return seen.alerts > 0; }); });
  EXPECT_EQ(seen.alerts, 1);
  EXPECT_EQ(seen.text, "Halden Image Vonta could not run");
  EXPECT_EQ(seen.secondary, "Error: the image engine cannot start");
  EXPECT_EQ(button, "Quit");
}

// Every widget below w, internal children included, in order.
void widgetsBelow(GtkWidget* w, std::vector<GtkWidget*>* out) {
  out->push_back(w);
  if (!GTK_IS_CONTAINER(w)) return;
  gtk_container_forall(
      GTK_CONTAINER(w), +[](GtkWidget* child, gpointer data) {
        widgetsBelow(child, static_cast<std::vector<GtkWidget*>*>(data));
      },
      out);
}

// Whether a widget lies wholly on the screen's first monitor.
bool onScreen(GtkWidget* w) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
  if (gtk_widget_get_has_window(w)) a.x = a.y = 0;
  GdkRectangle m;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gtk_widget_get_display(w), 0), &m);
  return x + a.x >= m.x && y + a.y >= m.y && x + a.x + a.width <= m.x + m.width &&
         y + a.y + a.height <= m.y + m.height;
}

// Engine output of many lines: the whole of it before the ready line
// reaches the alert; after it, the kept tail.
TEST_F(AppTest, LongEngineErrorsFitTheAlertOnTheScreen) {
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += fmt::format("line {:03}: the image engine reports something at length\n", i);
  const std::string tail = lines.substr(lines.size() - 4000);
  struct Case {
    const char* name;
    std::string script;
    std::string secondary;  // the alert's own text
    std::string box;        // the scrolled text, empty for none
    bool waitsForGo = false;  // the engine writes its lines once the file "go" exists
  };
  const std::string writeLines = "i=0; while [ $i -lt 300 ]; do printf 'line %03d: the image engine reports something "
                                 "at length\\n' $i >&2; i=$((i+1)); done";
  const Case cases[] = {
      {"short", "echo 'Error: no good' >&2\nexit 1", "Error: no good", ""},
      {"before ready", writeLines + "\nexit 1", "", lines.substr(0, lines.size() - 1)},
      {"after ready", "echo 'ZARN_READY http://localhost:1/'\nwhile [ ! -e go ]; do sleep 0.05; done\n" + writeLines +
       "\nexit 3", "The image engine stopped unexpectedly.", tail, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppDelegate::Options o = options();
    o.engine = script(dir, fmt::format("zarn-{}", &c - cases), c.script);
    o.panels = nullptr;
    struct Shown {
      std::string box;
      std::vector<std::string> buttons;
      bool onScreen = false, quitOnScreen = false, monospace = false, editable = true;
      int boxHeight = 0;
    } shown;
    const std::string shotName = fmt::format("fatal-alert-long-{}", &c - cases);
    AlertWatch watch([&](GtkWidget* w) {
      shown.onScreen = onScreen(w);
      std::vector<GtkWidget*> below;
      widgetsBelow(w, &below);
      for (GtkWidget* b : below) {
        if (GTK_IS_BUTTON(b) && gtk_widget_get_mapped(b) && gtk_button_get_label(GTK_BUTTON(b)) != nullptr) {
          shown.buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
        }
        if (GTK_IS_TEXT_VIEW(b) && gtk_widget_get_mapped(b)) {
          GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(b));
          GtkTextIter start, end;
          gtk_text_buffer_get_bounds(buffer, &start, &end);
          gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, false);
          shown.box = text;
          g_free(text);
          shown.monospace = gtk_text_view_get_monospace(GTK_TEXT_VIEW(b));
          shown.editable = gtk_text_view_get_editable(GTK_TEXT_VIEW(b));
          GtkWidget* scroller = gtk_widget_get_ancestor(b, GTK_TYPE_SCROLLED_WINDOW);
          shown.boxHeight = scroller != nullptr ? gtk_widget_get_allocated_height(scroller) : -1;
        }
      }
      shot(xid(w), shotName);
      GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_CLOSE);
      if (quit != nullptr) {
        shown.quitOnScreen = onScreen(quit);
        gtk_button_clicked(GTK_BUTTON(quit));
      }
    });
    const AlertSeen& seen = watch.seen();
    run(std::move(o), {}, [&](AppDelegate& app) {
      // Lines written only once tavin has taken the ready line belong to
      // the kept tail.
      if (c.waitsForGo) {
        ASSERT_TRUE(spinUntil([&] { return app.server() != nullptr; }));
        dir.Write("go");
      }
      spinUntil([&] { return seen.alerts > 0; });
    });
    EXPECT_EQ(seen.alerts, 1);
    EXPECT_EQ(seen.text, "Halden Image Vonta could not run");
    // Texts of many lines: compared whole, reported by size.
    EXPECT_TRUE(seen.secondary == c.secondary) << seen.secondary.size() << " bytes, not " << c.secondary.size();
    EXPECT_TRUE(shown.box == c.box) << shown.box.size() << " bytes, not " << c.box.size();
    EXPECT_EQ(shown.buttons, std::vector<std::string>{"Quit"});
    EXPECT_TRUE(shown.onScreen);
    EXPECT_TRUE(shown.quitOnScreen);
    if (!c.box.empty()) {
      EXPECT_TRUE(shown.monospace);
      EXPECT_FALSE(shown.editable);
      EXPECT_GT(shown.boxHeight, 0);
      EXPECT_LE(shown.boxHeight, 400);
    }
  }
}

// The mapped file chooser dialog on screen, or null.
GtkWidget* shownChooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(w)) found = w;
  }
  g_list_free(all);
  return found;
}

std::string currentFolder(GtkWidget* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  std::string out = folder != nullptr ? folder : "";
  g_free(folder);
  return out;
}

// The export folder chooser starts at home with its message in sight, takes
// a typed path, and starts in the folder last chosen the next time.
TEST_F(AppTest, ExportFolderChooserStartsAtHomeAndTakesATypedPath) {
  fs::create_directories(dir.Path("exports"));
  AppDelegate::Options o = options();
  o.panels = nullptr;
  run(std::move(o), {}, [&](AppDelegate& app) {
    std::optional<std::optional<std::string>> chosen;
    app.panels().chooseExportFolder([&](std::optional<std::string> folder) { chosen = folder; });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (chooser = shownChooser()) != nullptr; }));
    // The folder shows once GIO has looked at it.
    EXPECT_TRUE(spinUntil([&] { return currentFolder(chooser) == g_get_home_dir(); })) << currentFolder(chooser);
    std::vector<GtkWidget*> below;
    widgetsBelow(chooser, &below);
    int messages = 0;
    int exportButtons = 0;
    for (GtkWidget* w : below) {
      if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
          std::string(gtk_label_get_text(GTK_LABEL(w))) == "Choose the folder for the exported images") {
        ++messages;
      }
      if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr &&
          std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Export Here" && gtk_widget_is_sensitive(w)) {
        ++exportButtons;
      }
    }
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(exportButtons, 1);
    int draws = 0;
    const gulong id = g_signal_connect_after(chooser, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, int* n) {
                                               ++*n;
                                               return false;
                                             }),
                                             &draws);
    gtk_widget_queue_draw(chooser);
    spinUntil([&] { return draws > 0; }, 5);
    g_signal_handler_disconnect(chooser, id);
    shot(xid(chooser), "export-chooser");

    const std::string window = xid(chooser);
    keys(window, "ctrl+l");
    tool({"xdotool", "type", "--delay", "20", dir.Path("exports")});
    keys(window, "Return");
    ASSERT_TRUE(spinUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, dir.Path("exports"));
    ASSERT_TRUE(spinUntil([&] { return shownChooser() == nullptr; }));

    // The next export starts where the last one went.
    chosen.reset();
    app.panels().chooseExportFolder([&](std::optional<std::string> folder) { chosen = folder; });
    ASSERT_TRUE(spinUntil([&] { return (chooser = shownChooser()) != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return currentFolder(chooser) == dir.Path("exports"); })) << currentFolder(chooser);
    keys(xid(chooser), "Escape");
    ASSERT_TRUE(spinUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, std::nullopt);
  });
}

TEST_F(AppTest, MissingEngineShowsTheAlert) {
  AppDelegate::Options missing = options();
  missing.engine = std::nullopt;
  run(std::move(missing), {}, {});
  EXPECT_EQ(panels.seen, std::vector<std::string>{"fatal: Halden Image Vonta could not run|The image engine (zarn) "
                                                  "is missing from tavin's folder."});
}

TEST_F(AppTest, KilledEngineShowsTheUnexpectedExit) {
  run(options(), {}, [&](AppDelegate& app) {
    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app); }));
    const pid_t engine = childProcess("zarn");
    ASSERT_GT(engine, 0);
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    EXPECT_TRUE(spinUntil([&] { return !panels.seen.empty(); }));
  });
  EXPECT_EQ(panels.seen, std::vector<std::string>{"fatal: Halden Image Vonta could not run|The image engine stopped "
                                                  "unexpectedly.\n\nThe image engine (zarn) stopped (status 9)."});
}

TEST_F(AppTest, ReloadAndOpenFromTheMenu) {
  writeImage(dir.Path("photos/one.png"), "png");
  writeImage(dir.Path("photos/two.jpeg"), "jpeg");
  dir.Write("photos/bad.png", "not an image");
  run(options(), {}, [&](AppDelegate& app) {
    WebKitWebView* view = app.web()->webView();
    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app); }));
    const std::string window = xid(app.window());
    const pid_t engine = childProcess("zarn");

    // View > Reload: a fresh page from the same engine.
    evalJS(view, "window.marker = 7, 1");
    int loads = 0;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* n) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*n;
                     }),
                     &loads);
    keys(window, "ctrl+r");
    ASSERT_TRUE(spinUntil([&] { return loads > 0; }));
    EXPECT_EQ(evalJS(view, "typeof window.marker"), "undefined");
    EXPECT_EQ(childProcess("zarn"), engine);

    // File > Open…, cancelled, then with a folder.
    recordToasts(app);
    keys(window, "ctrl+o");
    ASSERT_TRUE(spinUntil([&] { return panels.seen.size() == 1; }));
    panels.openAnswer = {dir.Path("photos")};
    keys(window, "ctrl+o");
    ASSERT_TRUE(spinUntil([&] { return pageCount(app) == 2; }));
    EXPECT_EQ(pageNames(app), R"(["one.png","two.jpeg"])");
    EXPECT_EQ(toasts(app), R"(["bad.png: not a recognised image file"])");
    EXPECT_EQ(panels.seen, std::vector<std::string>(2, "open: Choose images, or a folder of images"));

    // The Edit keys reach the page's fields.
    evalJS(view,
           "for (const id of ['t1', 't2']) { const i = document.createElement('input'); i.id = id;"
           "document.body.appendChild(i); } document.getElementById('t1').focus(), 1");
    gtk_widget_grab_focus(GTK_WIDGET(view));
    tool({"xdotool", "windowfocus", "--sync", window});
    tool({"xdotool", "type", "hello"});
    ASSERT_TRUE(spinUntil([&] { return evalJS(view, "document.getElementById('t1').value") == "hello"; }));
    keys(window, "ctrl+a");
    ASSERT_TRUE(spinUntil([&] { return evalJS(view, "String(document.getSelection())") == "hello"; }));
    keys(window, "ctrl+c");
    ASSERT_TRUE(spinUntil([&] { return clipboardText() == "hello"; }));
    evalJS(view, "document.getElementById('t2').focus(), 1");
    keys(window, "ctrl+v");
    EXPECT_TRUE(spinUntil([&] { return evalJS(view, "document.getElementById('t2').value") == "hello"; }));
    keys(window, "ctrl+z");
    EXPECT_TRUE(spinUntil([&] { return evalJS(view, "document.getElementById('t2').value") == ""; }));
  });
}

// A FIFO and a file over the engine's limit in an opened folder: neither is
// read, the window goes on answering, and the other files arrive in order.
TEST_F(AppTest, SpecialAndOversizedFilesLeaveTheWindowAnswering) {
  writeImage(dir.Path("in/a.png"), "png");
  writeImage(dir.Path("in/sub/c.jpg"), "jpeg");
  const std::string big = dir.Write("in/big.png", "");
  fs::resize_file(big, kUploadLimit + 1);  // sparse: nothing is written
  // Ticks of a main-loop timer. Should tavin open the FIFO, the writer holds
  // it open until the timer has ticked twice more (or 10 s have passed).
  std::atomic<int> ticks{0};
  std::atomic<bool> frozen{false};
  tavin::testing::FifoWriter fifo(dir.Path("in/pipe.png"), [&] {
    const int start = ticks;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks < start + 2 && std::chrono::steady_clock::now() < limit) g_usleep(10000);
    frozen = ticks < start + 2;
  });
  const unsigned timer = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        ++*static_cast<std::atomic<int>*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  run(options(), {}, [&](AppDelegate& app) {
    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app); }));
    recordToasts(app);
    panels.openAnswer = {dir.Path("in")};
    app.openDocument();
    ASSERT_TRUE(spinUntil([&] { return pageCount(app) == 2; })) << pageNames(app);
    EXPECT_EQ(pageNames(app), R"(["a.png","c.jpg"])");
    EXPECT_EQ(toasts(app), R"(["big.png: file too large"])");
  });
  g_source_remove(timer);
  EXPECT_FALSE(fifo.Opened()) << "the FIFO was opened";
  EXPECT_FALSE(frozen) << "the main loop stood still while the FIFO was read";
  EXPECT_GT(ticks, 0);
}

// The open request can come before the launch: its files wait, in order,
// for the engine's page.
TEST_F(AppTest, FilesOpenedBeforeTheLaunchWaitForThePage) {
  writeImage(dir.Path("first/b.png"), "png");
  writeImage(dir.Path("first/a.png"), "png");
  writeImage(dir.Path("second.jpg"), "jpeg");
  GtkApplication* gtkApp = gtk_application_new("org.zarn.tavin.held", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(gtkApp), nullptr, nullptr));
  {
    AppDelegate app(gtkApp, options());
    app.openURLs({dir.Path("second.jpg")});
    app.openURLs({dir.Path("first")});
    app.didFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app) && pageCount(app) == 3; }));
    EXPECT_EQ(pageNames(app), R"(["second.jpg","a.png","b.png"])");
  }
  g_object_unref(gtkApp);
}

TEST_F(AppTest, SecondLaunchOpensInTheFirst) {
  writeImage(dir.Path("later.png"), "png");
  run(options(), {}, [&](AppDelegate& app) {
    ASSERT_TRUE(spinUntil([&] { return pageLoaded(app); }));
    Program second;
    second.start({TAVIN_BINARY, dir.Path("later.png")});
    ASSERT_TRUE(second.waitExit());
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.status;
    ASSERT_TRUE(spinUntil([&] { return pageCount(app) == 1; }));
    EXPECT_EQ(pageNames(app), R"(["later.png"])");
    // The second launch started no window and no engine of its own.
    EXPECT_EQ(tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(second.pid)}), "");
  });
}

}  // namespace
}  // namespace tavin

int main(int argc, char** argv) {
  // Fresh user folders for this run, before GLib reads them.
  tavin::testing::TempDir home;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string path = home.Root() + "/" + std::string(name).substr(4);
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  }
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
