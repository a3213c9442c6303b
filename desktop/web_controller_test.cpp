// The web view bridge under a virtual display, against the real engine:
// run as `xvfb-run -a dbus-run-session tavin_display_test`.
#include "web_controller.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_testing.h"
#include "testing.h"
#include "zarn_server.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using tavin::testing::childProcess;
using tavin::testing::ScriptedPanels;
using tavin::testing::spinUntil;
using tavin::testing::TempDir;
using tavin::testing::evalJS;

// Each test gets a fresh window and controller, but one engine process serves the whole suite.
class WebControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 is passed as given; the page's address comes from the ready line, not from this
    // number.
    auto s = ZarnServer::start(ZARN_BINARY, 0);
    // Ownership moves to the static pointer. A failed start leaves it null, so SetUp skips every
    // test.
    if (s) engine_ = s->release();
  }
  static void TearDownTestSuite() {
    if (engine_ == nullptr) return;
    // Stop and wait come before delete, because the supervisor's destructor only ends its watcher
    // thread and leaves the engine running.
    engine_->stop();
    engine_->waitUntilExit();
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    if (engine_ == nullptr) GTEST_SKIP() << "the engine did not start";
    // Made before the controller, because its Options name this folder as the place for temporary
    // archives, and several tests check that it ends up empty.
    fs::create_directories(dir.Path("tmp"));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 700);
    // Options fields in order: app name, panels, the browser hook that records addresses, the
    // reveal hook that records selections, and the temporary folder.
    web = std::make_unique<WebController>(WebController::Options{
        "Test App", &panels, [this](const std::string& uri) { browser.push_back(uri); },
        [this](const std::vector<std::string>& p) { revealed.push_back(p); }, dir.Path("tmp")});
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web->webView()));
    // Counts every finished load, including the placeholder's. The unary plus turns the
    // capture-less lambda into a plain function pointer that G_CALLBACK accepts.
    g_signal_connect(web->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* n) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*n;
                     }),
                     &finishedLoads);
    gtk_widget_show_all(window);
  }

  void TearDown() override {
    // The controller goes first, so its web view is released before the window that holds it is
    // destroyed.
    web.reset();
    if (window != nullptr) gtk_widget_destroy(window);
  }

  void loadEngine() {
    web->load(engine_->url());
    // spinUntil returns false when the condition never came true, which turns into this message.
    ASSERT_TRUE(spinUntil([&] { return web->pageLoaded(); })) << "the engine's page did not load";
  }

  // The script's value as text (JSON.stringify it in the script for more).
  std::string eval(const std::string& script) { return run(script, false); }
  // The value of an async function body, its promise awaited.
  std::string awaitJS(const std::string& body) { return run(body, true); }

  // With async set, the text is run as the body of an async function and its promise is awaited;
  // otherwise it is run as an expression.
  std::string run(const std::string& script, bool async) { return evalJS(web->webView(), script, async); }

  // Saves bytes from the page the way the page saves an export.
  void saveFromPage(const std::string& bytes, const std::string& name, const std::string& type) {
    // Base64 carries arbitrary bytes inside a JS string literal. atob turns them back into a
    // string whose char codes, 0 to 255, are copied byte by byte into the array.
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // Name and type are pasted into single-quoted literals as they are, so neither may contain a
    // quote or backslash.
    eval(std::string("(() => { const bin = atob('") + b64 + "'); const a = new Uint8Array(bin.length);" +
         "for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);" +
         "const link = document.createElement('a'); link.href = URL.createObjectURL(new Blob([a], {type: '" + type +
         "'})); link.download = '" + name + "'; document.body.appendChild(link); link.click(); link.remove();" +
         "return 1; })()");
    g_free(b64);
  }

  static ZarnServer* engine_;
  TempDir dir;
  ScriptedPanels panels;
  std::vector<std::string> browser;
  std::vector<std::vector<std::string>> revealed;
  int finishedLoads = 0;
  GtkWidget* window = nullptr;
  std::unique_ptr<WebController> web;
};

ZarnServer* WebControllerTest::engine_ = nullptr;

// Builds the archive in its own temporary folder and returns its bytes, read before that folder is
// removed at return.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir d;
  const std::string path = d.Path("x.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    // With freep 0, libzip does not own the buffer. The strings in entries must stay alive until
    // zip_close, which writes them, and they do.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0);
  }
  zip_close(z);
  return d.Read("x.zip");
}

TEST_F(WebControllerTest, PlaceholderThenPage) {
  // Waits for the placeholder's finished load only; the engine's address has not been loaded yet.
  ASSERT_TRUE(spinUntil([&] { return finishedLoads > 0; }));
  // The placeholder's text is built from appName ("Test App").
  EXPECT_EQ(eval("document.body.textContent"), "Starting Test App\u2026");
  EXPECT_EQ(eval("getComputedStyle(document.body).backgroundColor"), "rgb(22, 23, 26)");
  EXPECT_FALSE(web->pageLoaded());
  loadEngine();
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(web->webView())).starts_with(engine_->url()));
  // Loading the engine's own address must not reach the browser hook.
  EXPECT_TRUE(browser.empty());

  // The window's page as drawn, for people to look at.
  awaitJS("return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))));");
  // Filled by the C callback; the test spins the main loop until done is set.
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      web->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spinUntil([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  // SCREENSHOT is a path given to the build. A failed write fails the test but still frees the
  // surface below.
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, SCREENSHOT), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

TEST_F(WebControllerTest, ScriptDialogs) {
  loadEngine();
  panels.confirmAnswer = true;
  // Each native panel answer comes from ScriptedPanels, and String() turns the boolean into text
  // for the comparison.
  EXPECT_EQ(eval("String(confirm('Delete it?'))"), "true");
  panels.confirmAnswer = false;
  EXPECT_EQ(eval("String(confirm('Really?'))"), "false");
  panels.promptAnswer = "typed";
  EXPECT_EQ(eval("JSON.stringify(prompt('Name?', 'given'))"), "\"typed\"");
  panels.promptAnswer = std::nullopt;
  // A missing answer stands for a cancelled prompt, which the page sees as null. A prompt with no
  // default records an empty field after the bar.
  EXPECT_EQ(eval("JSON.stringify(prompt('Other name?'))"), "null");
  // The comma gives the script 1 as its value rather than alert's undefined.
  eval("alert('Hello'), 1");
  // Each entry reads as kind, then message, then after the bar the buttons or the default text, in
  // the order the dialogs were opened.
  EXPECT_EQ(panels.seen, (std::vector<std::string>{"ask: Delete it?|OK/Cancel", "ask: Really?|OK/Cancel",
                                                   "prompt: Name?|given", "prompt: Other name?|", "alert: Hello|"}));
}

TEST_F(WebControllerTest, ZipFromThePageUnpackedIntoChosenFolder) {
  loadEngine();
  panels.folder = dir.Path("out");
  fs::create_directories(*panels.folder);
  // The upper-case ".ZIP" extension is still treated as an archive and unpacked.
  saveFromPage(zipOf({{"a.webp", "AAA"}, {"b.png", "BBB"}}), "Export.ZIP", "application/zip");
  ASSERT_TRUE(spinUntil([&] { return !revealed.empty(); })) << ::testing::PrintToString(panels.seen);
  EXPECT_EQ(dir.Read("out/a.webp"), "AAA");
  EXPECT_EQ(dir.Read("out/b.png"), "BBB");
  EXPECT_EQ(revealed[0].size(), 2u);
  // An empty temporary folder means the downloaded archive was removed after it was unpacked.
  EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));
  // An empty list means the unpack asked no question and showed no alert.
  EXPECT_TRUE(panels.seen.empty()) << ::testing::PrintToString(panels.seen);
}

// The page's own export: two uploads converted into one archive by the
// engine, saved by the page as a download.
TEST_F(WebControllerTest, EngineExportUnpackedIntoChosenFolder) {
  loadEngine();
  // Draws an 8 by 8 canvas with a filled 4 by 4 corner and posts it as PNG. It returns the
  // engine's id, or "status N" when the answer is not 200.
  const std::string upload =
      "async (name) => { const c = document.createElement('canvas'); c.width = 8; c.height = 8;"
      "c.getContext('2d').fillRect(0, 0, 4, 4);"
      "const blob = await new Promise(r => c.toBlob(r, 'image/png'));"
      "const res = await fetch('api/images?name=' + encodeURIComponent(name), {method: 'POST', body: blob});"
      "return res.status === 200 ? (await res.json()).id : 'status ' + res.status; }";
  const std::string first = awaitJS("return await (" + upload + ")('one.png');");
  ASSERT_FALSE(first.starts_with("status ")) << first;
  const std::string second = awaitJS("return await (" + upload + ")('two.png');");
  panels.folder = dir.Path("out");
  fs::create_directories(*panels.folder);
  // The file name comes from Content-Disposition: for example, 'attachment; filename="x.zip"'
  // yields x.zip. Without the header, the link is named "converted".
  const std::string status = awaitJS(
      "const res = await fetch('api/convert', {method: 'POST', headers: {'Content-Type': "
      "'application/json'}, body: JSON.stringify({ids: ['" + first + "', '" + second + "'], settings: {format: 'webp', mode: 'lossy', metadata: 'strip'}})});"
      "const m = /filename=\"?([^\";]+)/.exec(res.headers.get('Content-Disposition') || '');"
      "const link = document.createElement('a'); link.href = URL.createObjectURL(await res.blob());"
      "link.download = m ? m[1] : 'converted'; document.body.appendChild(link); link.click(); link.remove();"
      "return 'status ' + res.status;");
  ASSERT_EQ(status, "status 200");
  ASSERT_TRUE(spinUntil([&] { return !revealed.empty(); })) << ::testing::PrintToString(panels.seen);
  EXPECT_EQ(revealed[0].size(), 2u);
  // Exactly two entries, the unpacked images, are in the chosen folder; the archive itself is not.
  EXPECT_EQ(std::distance(fs::directory_iterator(*panels.folder), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_empty(dir.Path("tmp")));
}

// Every file and folder below root, with the contents of the files.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders map to the word "folder" and files to their bytes, so comparing two snapshots
    // catches new, changed and removed entries alike.
    out[e.path().string()] = e.is_directory() ? "folder" : base::testing::ReadAll(e.path().string());
  }
  return out;
}

// Convert & download, then the user backs out: the page has already said
// "Saved ..."; the window says that nothing was, and nothing is written.
TEST_F(WebControllerTest, CancelledChooserSaysNothingWasSaved) {
  loadEngine();
  // Uploads two images, hands their records to the page, opens the Convert tab, and records every
  // change of the toast text in window.toasts.
  const std::string upload =
      "const c = document.createElement('canvas'); c.width = 8; c.height = 8;"
      "c.getContext('2d').fillRect(0, 0, 4, 4);"
      "const blob = await new Promise(r => c.toBlob(r, 'image/png'));"
      "const records = [];"
      "for (const name of ['one.png', 'two.png']) {"
      "  const res = await fetch('api/images?name=' + name, {method: 'POST', body: blob});"
      "  if (res.status !== 200) return 'status ' + res.status;"
      "  records.push(await res.json()); }"
      "window.zarnAdopt(records);"
      "document.querySelector('.tab[data-tab=convert]').click();"
      "window.toasts = [];"
      "new MutationObserver(() => toasts.push(document.getElementById('toast').textContent))"
      "  .observe(document.getElementById('toast'), {childList: true, characterData: true, subtree: true});"
      "return 'ok';";
  ASSERT_EQ(awaitJS(upload), "ok");
  const std::string out = dir.Path("out");
  // The cases share page state and run in order. The second narrows the selection to the first
  // image, and the third selects again through convAll.
  const struct {
    const char* what;
    const char* select;  // the page's selection for Convert & download
    bool clash;          // a folder is chosen that holds the first output
    std::vector<std::string> seen;
  } cases[] = {
      {"ZIP, folder chooser cancelled", "document.getElementById('convAll').click()", false, {}},
      {"single file, save chooser cancelled", "S.convSel.delete(S.images[1].id)", false, {}},
      {"ZIP, replace declined", "document.getElementById('convAll').click()", true,
       {"ask: Replace 1 existing file?|Replace/Cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    panels.seen.clear();
    panels.folder = std::nullopt;
    // Writes a file named as the page's first output into the chosen folder, so the page asks
    // whether to replace it, and the answer is no.
    if (c.clash) {
      panels.folder = out;
      panels.confirmAnswer = false;
      dir.Write("out/" + eval("outName(S.images[0])"), "old");
    }
    // Taken after the clashing file is written, so the old file must survive unchanged.
    const auto before = filesUnder(dir.Root());
    // Applies the selection, empties the toast log without replacing the array the observer pushes
    // into, and yields 1.
    ASSERT_EQ(eval(std::string("(") + c.select + ", window.toasts.length = 0, 1)"), "1");
    eval("document.getElementById('convGo').click(), 1");
    EXPECT_TRUE(spinUntil([&] { return eval("window.toasts.at(-1) || ''") == "Nothing was saved"; }))
        << eval("JSON.stringify(window.toasts)");
    // Some earlier toast already said "Saved", before the final one took it back.
    EXPECT_EQ(eval("String(window.toasts.slice(0, -1).some(t => t.startsWith('Saved ')))"), "true")
        << eval("JSON.stringify(window.toasts)");
    EXPECT_EQ(eval("document.getElementById('toast').className"), "err");
    EXPECT_EQ(filesUnder(dir.Root()), before);
    EXPECT_EQ(panels.seen, c.seen);
  }
}

TEST_F(WebControllerTest, SingleFileFromThePageReplacesTheChosenFile) {
  loadEngine();
  // The save panel answers with this existing file, which holds "old".
  panels.file = dir.Write("saved.png", "old");
  saveFromPage("new bytes", "photo.png", "image/png");
  ASSERT_TRUE(spinUntil([&] { return dir.Read("saved.png") == "new bytes"; }));
  // Only the saved file is left in its folder.
  ASSERT_TRUE(spinUntil([&] {
    // Two entries, tmp and saved.png, mean no partial or temporary file was left beside the saved
    // one.
    return std::distance(fs::directory_iterator(dir.Root()), fs::directory_iterator()) == 2;  // tmp, saved.png
  }));
  // Choosing the file in the save panel counts as consent, so no separate replace question
  // follows.
  EXPECT_TRUE(panels.seen.empty()) << ::testing::PrintToString(panels.seen);
}

TEST_F(WebControllerTest, NewWindowsAndForeignAddressesGoToTheBrowserOnce) {
  loadEngine();
  const std::string page = webkit_web_view_get_uri(web->webView());
  eval("(() => { const a = document.createElement('a'); a.href = 'https://example.com/blank'; a.target = '_blank';"
       "document.body.appendChild(a); a.click(); return 1; })()");
  eval("window.open('https://example.org/opened'), 1");
  // A file address is neither opened in the page nor handed to the browser: only the two https
  // addresses are expected below.
  eval("window.open('file:///etc/passwd'), 1");
  ASSERT_TRUE(spinUntil([&] { return browser.size() >= 2; }));
  // This extra round trip gives a late third hand-off time to show up before the list is compared.
  eval("1");  // one more round trip: no late third call
  EXPECT_EQ(browser, (std::vector<std::string>{"https://example.com/blank", "https://example.org/opened"}));

  // Same port on 127.0.0.1 is another host: the browser gets it, the page stays.
  std::string other = engine_->url();
  other.replace(other.find("localhost"), 9, "127.0.0.1");
  browser.clear();
  eval("location.href = '" + other + "x', 1");
  ASSERT_TRUE(spinUntil([&] { return browser.size() == 1; }));
  EXPECT_EQ(browser[0], other + "x");
  // The view's address is unchanged, so the foreign navigation was stopped and not followed.
  EXPECT_EQ(webkit_web_view_get_uri(web->webView()), page);
}

TEST_F(WebControllerTest, KilledContentProcessReloads) {
  loadEngine();
  const int before = finishedLoads;
  // When no child process is found under this name, the else branch has WebKit end the content
  // process instead.
  const pid_t pid = childProcess("WebKitWebProces");
  if (pid > 0) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
  } else {
    webkit_web_view_terminate_web_process(web->webView());
  }
  // The reload shows up as one more finished load after the count taken before the kill.
  ASSERT_TRUE(spinUntil([&] { return finishedLoads > before; }));
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(web->webView())).starts_with(engine_->url()));
  EXPECT_EQ(eval("1 + 1"), "2");
  EXPECT_TRUE(web->pageLoaded());
}

}  // namespace
}  // namespace tavin

int main(int argc, char** argv) {
  // GTK is initialised before the tests are set up, and it takes its own options out of argv
  // before Google Test reads the rest.
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
