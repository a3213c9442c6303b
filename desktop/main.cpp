// tavin: the engine's page in a window of its own. The menu, the saved
// window frame, the page's dialogs and downloads come with the application
// shell; this entry starts the engine, shows its page, uploads the files
// given on the command line and stops the engine when the window closes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "uploads.h"
#include "zarn_server.h"

namespace {

constexpr const char* kAppName = "Halden Image Vonta";

struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<tavin::Uploader> uploader;
  std::unique_ptr<tavin::ZarnServer> server;
  bool quitting = false;
};

void fail(App* app, const std::string& text) {
  GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(app->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_NONE, "%s could not run", kAppName);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(alert), "Quit", GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
  app->quitting = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

struct Failure {
  App* app;
  std::string text;
};

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (event != WEBKIT_LOAD_FINISHED || app->server == nullptr) return;
  GUri* now = g_uri_parse(webkit_web_view_get_uri(view), G_URI_FLAGS_NONE, nullptr);
  GUri* base = g_uri_parse(app->server->url().c_str(), G_URI_FLAGS_NONE, nullptr);
  if (now != nullptr && base != nullptr && g_strcmp0(g_uri_get_host(now), g_uri_get_host(base)) == 0 &&
      g_uri_get_port(now) == g_uri_get_port(base)) {
    app->uploader->pageFinished();
  }
  if (now != nullptr) g_uri_unref(now);
  if (base != nullptr) g_uri_unref(base);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), kAppName);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1440, 900);
  app.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(app.view, "load-changed", G_CALLBACK(onLoadChanged), &app);
  gtk_widget_show_all(app.window);

  app.uploader = std::make_unique<tavin::Uploader>(tavin::Uploader::Options{
      [view = app.view](const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      },
      {}});
  std::vector<std::string> given(argv + 1, argv + argc);
  app.uploader->addFiles(given);

  tavin::startServer(
      tavin::findEngine(), tavin::ports,
      [&app](std::unique_ptr<tavin::ZarnServer> server) {
        app.server = std::move(server);
        app.server->setOnUnexpectedExit([&app](std::string tail) {
          // On the watcher thread: the alert belongs on the main thread.
          auto* f = new Failure{&app, "The image engine stopped unexpectedly.\n\n" + tail};
          g_main_context_invoke(
              nullptr,
              [](gpointer d) -> gboolean {
                std::unique_ptr<Failure> failure(static_cast<Failure*>(d));
                fail(failure->app, failure->text);
                return G_SOURCE_REMOVE;
              },
              f);
        });
        app.uploader->setBaseURL(app.server->url());
        webkit_web_view_load_uri(app.view, app.server->url().c_str());
      },
      [&app](std::string text) { fail(&app, text); });

  if (!app.quitting) gtk_main();
  if (app.server) app.server->stop();
  return 0;
}
