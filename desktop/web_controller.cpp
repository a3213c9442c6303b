/*
 * Owns a WebKitGTK view and its context. It routes the view's signals to the policy functions, to
 * the Panels dialogs, to the Uploader and to Downloads. load keeps the base URL, passes it to the
 * uploader and starts a 60-second timer. loadFinished runs for a page on the base's host and port:
 * it stops the timer and lets the uploader send the files it kept. Each download of this view is
 * referenced in active_ from its start until "finished" or the destructor. The destructor
 * disconnects handlers before releasing objects, so no callback reaches a dead controller.
 */
#include "web_controller.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "policy.h"

namespace tavin {

namespace {

// A page still loading after this many seconds is stopped by the load timer.
constexpr unsigned kLoadTimeoutSeconds = 60;

// Returns null when the action or its request is missing, so callers pass it through optionalText.
const char* requestURI(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

std::optional<std::string_view> optionalText(const char* s) {
  return s != nullptr ? std::optional<std::string_view>(s) : std::nullopt;
}

// True only when the view's topmost ancestor is a toplevel window; dialogs and choosers need that
// window.
bool hasWindow(WebKitWebView* view) { return gtk_widget_is_toplevel(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// Static handlers that receive the controller as their user data.
struct Signals {
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               WebController* self);
  static WebKitWebView* create(WebKitWebView*, WebKitNavigationAction* action, WebController* self);
  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, WebController* self);
  static gboolean fileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, WebController* self);
};

}  // namespace

// g_object_ref_sink takes over the view's floating reference, and the destructor releases it. The
// uploader's evaluate captures the raw view pointer and ignores results. The toast callback for
// Downloads reaches uploader_ through this only when it is called.
WebController::WebController(Options options)
    : options_(std::move(options)),
      view_(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()))),
      // Held apart from the view, which its window may dispose first.
      context_(WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view_)))),
      uploader_(std::make_unique<Uploader>(Uploader::Options{
          [view = view_](const std::string& script) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
          },
          {}})),
      downloads_(Downloads::Options{options_.panels,
                                    options_.tempDir.empty() ? g_get_tmp_dir() : options_.tempDir,
                                    options_.reveal,
                                    [this](const std::string& message) { uploader_->showToast(message); }}) {
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), true);
  // A fully transparent background colour.
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, WebController* self) {
                     if (e == WEBKIT_LOAD_FINISHED) self->loadFinished();
                   }),
                   this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(Signals::scriptDialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(Signals::fileChooser), this);
  // A dead content process: one reload each time.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_reload(v);
                   }),
                   nullptr);
  // The context can report downloads from other views, so only those of this view are taken.
  g_signal_connect(context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, WebController* self) {
                     if (webkit_download_get_web_view(d) == self->webView()) self->downloadStarted(d);
                   }),
                   this);

  // A placeholder page is shown until load gives the real address.
  webkit_web_view_load_html(view_, placeholder("Starting " + options_.appName + "\u2026").c_str(), nullptr);
}

// Handlers are disconnected before each release and cancel, so "failed" or "finished" never runs
// with this. The timer is removed because its callback uses this. The uploader goes before the
// view because its evaluate holds the raw view pointer.
WebController::~WebController() {
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(context_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (WebKitDownload* d : active_) {
    g_signal_handlers_disconnect_by_data(d, this);
    webkit_download_cancel(d);
    g_object_unref(d);
  }
  if (loadTimer_ != 0) g_source_remove(loadTimer_);
  uploader_.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
  }
  g_object_unref(view_);
}

void WebController::load(const std::string& url) {
  baseURL_ = url;
  uploader_->setBaseURL(url);
  webkit_web_view_load_uri(view_, url.c_str());
  // A second load replaces the first timer instead of leaving two.
  if (loadTimer_ != 0) g_source_remove(loadTimer_);
  // WebKitGTK's requests carry no time-out of their own.
  loadTimer_ = g_timeout_add_seconds(
      kLoadTimeoutSeconds,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<WebController*>(data);
        // The timer is cleared before the source ends, so the destructor and loadFinished do not
        // remove a source that is gone.
        self->loadTimer_ = 0;
        if (webkit_web_view_is_loading(self->view_)) webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebController::loadFinished() {
  // Before load, and for the placeholder or any page that fails sameHostAndPort with the base, the
  // kept files stay kept.
  if (!baseURL_) return;
  const char* now = webkit_web_view_get_uri(view_);
  if (now == nullptr || !sameHostAndPort(now, *baseURL_)) return;
  if (loadTimer_ != 0) {
    g_source_remove(loadTimer_);
    loadTimer_ = 0;
  }
  uploader_->pageFinished();
}

void WebController::downloadStarted(WebKitDownload* download) {
  // This reference is dropped in "finished", or by the destructor if the download is still running
  // then.
  active_.insert(WEBKIT_DOWNLOAD(g_object_ref(download)));
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const char* suggested, WebController* self) -> gboolean {
                     // An extra reference for the asynchronous choice, released in its callback.
                     // Returning true tells WebKit that the destination will be set later.
                     g_object_ref(d);
                     self->downloads_.decideDestination(
                         d, hasWindow(self->view_), suggested != nullptr ? suggested : "",
                         [d](std::optional<std::string> path) {
                           if (path) {
                             webkit_download_set_allow_overwrite(d, true);
                             webkit_download_set_destination(d, path->c_str());
                           } else {
                             webkit_download_cancel(d);
                           }
                           g_object_unref(d);
                         });
                     return true;
                   }),
                   this);
  // "failed" comes before "finished"; only a clean end reaches finished.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, WebController* self) {
                     // Marks the download so that the "finished" handler that follows does not
                     // report it as finished too.
                     g_object_set_data(G_OBJECT(d), "tavin-failed", GINT_TO_POINTER(1));
                     const bool cancelled =
                         g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                     self->downloads_.failed(d, cancelled, error != nullptr ? error->message : "");
                   }),
                   this);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, WebController* self) {
                     if (g_object_get_data(G_OBJECT(d), "tavin-failed") == nullptr) self->downloads_.finished(d);
                     g_signal_handlers_disconnect_by_data(d, self);
                     // The erase check releases the reference from downloadStarted once only.
                     if (self->active_.erase(d) > 0) g_object_unref(d);
                   }),
                   this);
}

namespace {

gboolean Signals::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               WebController* self) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = requestURI(action);
      const std::optional<std::string_view> base =
          self->baseURL() ? std::optional<std::string_view>(*self->baseURL()) : std::nullopt;
      // WebKitGTK turns links with a download attribute into downloads itself.
      switch (navigationPolicy(false, optionalText(uri), base)) {
        case NavigationDecision::kAllow:
          webkit_policy_decision_use(decision);
          break;
        case NavigationDecision::kDownload:
          webkit_policy_decision_download(decision);
          break;
        case NavigationDecision::kOpenInBrowser:
          self->options().openInBrowser(uri);
          // Ignored after handing the address to the browser, so the view stays on its page.
          webkit_policy_decision_ignore(decision);
          break;
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Goes on to "create", which hands it to the browser once.
      webkit_policy_decision_use(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
      SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
      const char* disposition =
          headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      // Takes the Content-Disposition header, when there is one, and whether WebKit can show the
      // response's MIME type.
      if (responseDownloads(optionalText(disposition), webkit_response_policy_decision_is_mime_type_supported(d))) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return true;
    }
    default:
      // Other decision types return false, which leaves them to WebKit.
      return false;
  }
}

WebKitWebView* Signals::create(WebKitWebView*, WebKitNavigationAction* action, WebController* self) {
  if (auto target = newWindowTarget(optionalText(requestURI(action)))) {
    self->options().openInBrowser(*target);
  }
  // Returning null keeps every page in the one view.
  return nullptr;  // never a second view
}

// Each dialog is answered through Panels. Returning true tells WebKit the dialog has been handled.
gboolean Signals::scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, WebController* self) {
  Panels& panels = *self->options().panels;
  const std::string message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      panels.alert(message, "");
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The answer from panels.ask becomes the result of confirm.
      webkit_script_dialog_confirm_set_confirmed(dialog, panels.ask(message, "", "OK", "Cancel"));
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      const char* given = webkit_script_dialog_prompt_get_default_text(dialog);
      // Left unanswered, the page's prompt returns null.
      if (auto text = panels.prompt(message, given != nullptr ? given : "")) {
        webkit_script_dialog_prompt_set_text(dialog, text->c_str());
      }
      break;
    }
  }
  return true;
}

gboolean Signals::fileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, WebController* self) {
  // With no window, the request is cancelled at once instead of showing a chooser with no parent.
  if (!hasWindow(view)) {
    webkit_file_chooser_request_cancel(request);
    return true;
  }
  // Kept alive until the asynchronous chooser calls back; an empty choice cancels the request.
  g_object_ref(request);
  self->options().panels->chooseImages(
      webkit_file_chooser_request_get_select_multiple(request), [request](std::vector<std::string> paths) {
        if (paths.empty()) {
          webkit_file_chooser_request_cancel(request);
        } else {
          std::vector<const char*> list;
          for (const std::string& p : paths) list.push_back(p.c_str());
          // select_files takes a null-ended array. The c_str pointers stay valid because paths
          // lives through the call.
          list.push_back(nullptr);
          webkit_file_chooser_request_select_files(request, list.data());
        }
        g_object_unref(request);
      });
  return true;
}

}  // namespace

}  // namespace tavin
