// tavin: the engine's page in a window of its own. The menu and the saved
// window frame come with the application shell; this entry makes the
// window and the web view bridge, starts the engine, shows its page,
// uploads the files given on the command line and stops the engine when
// the window closes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "panels.h"
#include "web_controller.h"
#include "zarn_server.h"

namespace {

constexpr const char* kAppName = "Halden Image Vonta";

struct App {
  GtkWidget* window = nullptr;
  std::unique_ptr<tavin::GtkPanels> panels;
  std::unique_ptr<tavin::WebController> web;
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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), kAppName);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1440, 900);
  app.panels = std::make_unique<tavin::GtkPanels>(GTK_WINDOW(app.window));
  tavin::WebController::Options options;
  options.appName = kAppName;
  options.panels = app.panels.get();
  app.web = std::make_unique<tavin::WebController>(std::move(options));
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.web->webView()));
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(app.window);

  std::vector<std::string> given(argv + 1, argv + argc);
  app.web->uploader().addFiles(given);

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
        app.web->load(app.server->url());
      },
      [&app](std::string text) { fail(&app, text); });

  if (!app.quitting) gtk_main();
  if (app.server) app.server->stop();
  return 0;
}
