// The panels as GTK dialogs. Alerts and script dialogs run modally in a
// nested loop; the file choosers answer from their "response" signal.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "alert_text.h"
#include "panels.h"

namespace tavin {

namespace {

// The message goes through "%s", so percent signs in it are shown and not read as format
// directives. GTK_MESSAGE_OTHER shows no icon, and each caller adds its own buttons.
GtkWidget* messageDialog(GtkWindow* parent, const std::string& message, const std::string& detail) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                        message.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", detail.c_str());
  return d;
}

// Program output in a selectable, monospace, scrolled box of bounded
// height, scrolled to its end, where an engine says why it stopped.
GtkWidget* outputBox(const std::string& output) {
  GtkWidget* view = gtk_text_view_new();
  GtkTextView* v = GTK_TEXT_VIEW(view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(v);
  gtk_text_buffer_set_text(buffer, output.c_str(), static_cast<int>(output.size()));
  gtk_text_view_set_editable(v, false);
  gtk_text_view_set_cursor_visible(v, false);
  gtk_text_view_set_monospace(v, true);
  gtk_text_view_set_wrap_mode(v, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(v, 6);
  gtk_text_view_set_right_margin(v, 6);
  gtk_text_view_set_top_margin(v, 4);
  gtk_text_view_set_bottom_margin(v, 4);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  // The mark is created at the end with right gravity and the view scrolls to it, so the box opens
  // at the last lines of the output.
  gtk_text_view_scroll_to_mark(v, gtk_text_buffer_create_mark(buffer, nullptr, &end, false), 0, false, 0, 1);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkScrolledWindow* s = GTK_SCROLLED_WINDOW(scroller);
  // There is no horizontal scrollbar: long lines wrap instead.
  gtk_scrolled_window_set_policy(s, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(s, GTK_SHADOW_IN);
  // Wide enough for the lines of a terminal; wrapped beyond that.
  gtk_widget_set_size_request(scroller, 560, -1);
  // Up to 240 pixels the box takes its natural height; longer output scrolls inside it.
  gtk_scrolled_window_set_max_content_height(s, 240);
  gtk_scrolled_window_set_propagate_natural_height(s, true);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_widget_show_all(scroller);
  return scroller;
}

// Only JPEG, PNG and WebP files show.
void addImageFilter(GtkFileChooser* chooser) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, "Images");
  // A file passes when either its MIME type or one of the patterns matches. The bracket classes
  // make the extensions match in any letter case, e.g. photo.JPG.
  for (const char* type : {"image/jpeg", "image/png", "image/webp"}) gtk_file_filter_add_mime_type(f, type);
  for (const char* p : {"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[pP][nN][gG]", "*.[wW][eE][bB][pP]"}) {
    gtk_file_filter_add_pattern(f, p);
  }
  gtk_file_chooser_add_filter(chooser, f);
}

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  // GTK hands back a list of newly allocated strings. Each string is copied and then freed, and
  // the list itself is freed afterwards.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l != nullptr; l = l->next) {
    out.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return out;
}

// The "Open" of the files-or-folders chooser and the "Export Here" of the
// folder chooser. Not one of GTK's accepting responses, so pressing it with
// folders selected takes them instead of going into the first, and a typed
// path is taken as it is.
constexpr int kChosen = 1;

// Shows chooser and hands its answer to done once (true for accepted),
// then destroys it.
void runChooser(GtkWidget* chooser, std::function<void(GtkFileChooser*, bool)> done,
                int accepted = GTK_RESPONSE_ACCEPT) {
  struct Held {
    std::function<void(GtkFileChooser*, bool)> done;
    int accepted;
  };
  // Held owns done and the accepted response. The destroy notify deletes it when the handler goes
  // away with the destroyed chooser. The lambda captures nothing, and unary plus turns it into a
  // plain function pointer for G_CALLBACK.
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* held = static_cast<Held*>(data);
        // Any other response, such as Cancel or closing the window, arrives as false. Destroying
        // the chooser right afterwards means done runs only for the first response.
        held->done(GTK_FILE_CHOOSER(d), response == held->accepted);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Held{std::move(done), accepted}, [](gpointer data, GClosure*) { delete static_cast<Held*>(data); },
      G_CONNECT_DEFAULT);
  // The chooser is modal but not run in a nested loop: the caller returns at once, and the answer
  // comes later through done.
  gtk_window_set_modal(GTK_WINDOW(chooser), true);
  gtk_widget_show(chooser);
}

// Puts message at the top of a chooser: it stays in sight also where
// windows have no title bar.
void showMessage(GtkWidget* chooser, const std::string& message) {
  GtkWidget* label = gtk_label_new(message.c_str());
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_margin_start(label, 12);
  gtk_widget_set_margin_top(label, 8);
  gtk_widget_set_margin_bottom(label, 4);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(chooser));
  gtk_box_pack_start(GTK_BOX(content), label, false, false, 0);
  // Packing appends the label after the chooser's own widgets; moving it to index 0 puts it above
  // them.
  gtk_box_reorder_child(GTK_BOX(content), label, 0);
  gtk_widget_show(label);
}

// What a chooser answered with its custom response: the selection or the
// typed path, else the folder on show.
std::vector<std::string> chosenOrShownFolder(GtkFileChooser* chooser) {
  std::vector<std::string> paths = chosenPaths(chooser);
  // When nothing is selected or typed, this falls back to the folder being browsed. That folder
  // may also be absent, which leaves the result empty.
  if (paths.empty()) {
    if (char* folder = gtk_file_chooser_get_current_folder(chooser)) {
      paths.emplace_back(folder);
      g_free(folder);
    }
  }
  return paths;
}

}  // namespace

void GtkPanels::alert(const std::string& message, const std::string& detail) {
  GtkWidget* d = messageDialog(parent_, message, detail);
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  // Blocks in a nested main loop until any response arrives. The result is ignored, since there is
  // only one button.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

bool GtkPanels::ask(const std::string& message, const std::string& detail, const std::string& first,
                    const std::string& second) {
  GtkWidget* d = messageDialog(parent_, message, detail);
  gtk_dialog_add_button(GTK_DIALOG(d), first.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(d), second.c_str(), GTK_RESPONSE_CANCEL);
  // Only the first button counts as yes. Anything else, such as the second button or closing the
  // window, gives false.
  const bool yes = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(d);
  return yes;
}

std::optional<std::string> GtkPanels::prompt(const std::string& message, const std::string& defaultText) {
  GtkWidget* d = messageDialog(parent_, message, "");
  GtkWidget* field = gtk_entry_new();
  gtk_widget_set_size_request(field, 280, 24);
  gtk_entry_set_text(GTK_ENTRY(field), defaultText.c_str());
  // Enter in the field triggers the default response set below, so it acts as OK.
  gtk_entry_set_activates_default(GTK_ENTRY(field), true);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), field, false, false, 0);
  gtk_widget_show(field);
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(field);
  std::optional<std::string> out;
  // The text is copied into out before the dialog and its entry are destroyed.
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) out = gtk_entry_get_text(GTK_ENTRY(field));
  gtk_widget_destroy(d);
  return out;
}

void GtkPanels::fatal(const std::string& message, const std::string& detail) {
  GtkWidget* d = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                        message.c_str());
  // The engine's output can run to thousands of characters: beyond a few
  // lines it scrolls in a box, so the title and the button stay on screen.
  const AlertText text = layOutAlertText(detail);
  if (!text.lead.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.lead.c_str());
  // The box part is packed into the message area under the lead text and expands with the dialog.
  if (!text.box.empty()) {
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), outputBox(text.box),
                       true, true, 0);
  }
  gtk_dialog_add_button(GTK_DIALOG(d), "Quit", GTK_RESPONSE_CLOSE);
  // Only the Quit button is offered, and the response, including closing the window, is not looked
  // at.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

void GtkPanels::chooseToOpen(const std::string& message, Paths done) {
  GtkWidget* c = gtk_file_chooser_dialog_new(message.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
                                             GTK_RESPONSE_CANCEL, "Open", kChosen, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(c), true);
  addImageFilter(GTK_FILE_CHOOSER(c));
  showMessage(c, message);
  // With kChosen as the default, Enter on a typed path answers kChosen, which runChooser below
  // treats as accepted.
  gtk_dialog_set_default_response(GTK_DIALOG(c), kChosen);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(c), g_get_home_dir());
  // A double-clicked file opens; a double-clicked folder is entered.
  g_signal_connect(c, "file-activated", G_CALLBACK(+[](GtkFileChooser* f, gpointer) {
                     gtk_dialog_response(GTK_DIALOG(f), kChosen);
                   }),
                   nullptr);
  runChooser(
      c,
      [done](GtkFileChooser* chooser, bool ok) {
        // An empty list stands for a cancel. An accepted answer can also be empty when
        // chosenOrShownFolder finds nothing.
        done(ok ? chosenOrShownFolder(chooser) : std::vector<std::string>{});
      },
      kChosen);
}

void GtkPanels::chooseImages(bool multiple, Paths done) {
  GtkWidget* c = gtk_file_chooser_dialog_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
                                             GTK_RESPONSE_CANCEL, "Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(c), multiple);
  addImageFilter(GTK_FILE_CHOOSER(c));
  // This uses GTK's accepting response, so unlike chooseToOpen, pressing Open on a selected folder
  // enters it instead of returning it.
  runChooser(c, [done](GtkFileChooser* chooser, bool ok) { done(ok ? chosenPaths(chooser) : std::vector<std::string>{}); });
}

void GtkPanels::chooseExportFolder(Path done) {
  const std::string message = "Choose the folder for the exported images";
  GtkWidget* c = gtk_file_chooser_dialog_new(message.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                             "Cancel", GTK_RESPONSE_CANCEL, "Export Here", kChosen, nullptr);
  // The user can make a new folder from inside the chooser.
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(c), true);
  showMessage(c, message);
  gtk_dialog_set_default_response(GTK_DIALOG(c), kChosen);
  // Never "Recent", where no folder can be chosen.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(c),
                                      lastExportFolder_.empty() ? g_get_home_dir() : lastExportFolder_.c_str());
  runChooser(
      c,
      [this, done](GtkFileChooser* chooser, bool ok) {
        const std::vector<std::string> paths = ok ? chosenOrShownFolder(chooser) : std::vector<std::string>{};
        // A cancel or an empty answer reports nullopt and leaves lastExportFolder_ unchanged.
        if (paths.empty()) return done(std::nullopt);
        // Remembered so the next export chooser starts here.
        lastExportFolder_ = paths.front();
        done(paths.front());
      },
      kChosen);
}

void GtkPanels::chooseSaveFile(const std::string& suggested, Path done) {
  GtkWidget* c = gtk_file_chooser_dialog_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "Cancel",
                                             GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(c), true);
  // GTK asks before an existing file is replaced, so done only receives a name the user confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(c), true);
  // Only the name field is filled; no starting folder is set here.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(c), suggested.c_str());
  runChooser(c, [done](GtkFileChooser* chooser, bool ok) {
    const std::vector<std::string> paths = ok ? chosenPaths(chooser) : std::vector<std::string>{};
    // Only the first path is used; a cancel or an empty list gives nullopt.
    done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
  });
}

void openInDefaultBrowser(const std::string& uri) {
  // Errors are not reported: no launch context and no GError are passed.
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void revealInFileManager(const std::vector<std::string>& paths) {
  // With nothing to show, no D-Bus call is made and no folder is opened.
  if (paths.empty()) return;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& p : paths) {
    // Paths that cannot become file URIs are skipped, so the list may end up empty.
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = nullptr;
  if (bus != nullptr) {
    // Passing the builder to g_variant_new ends it, so it is cleared by hand only in the else
    // branch. The empty string is the startup id, and the call waits at most 5000 ms.
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems",
                                        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                        nullptr, nullptr);
    g_object_unref(bus);
  } else {
    g_variant_builder_clear(&uris);
  }
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // When no file manager answered, the first path's parent folder is opened with the default
  // handler instead, without selecting anything.
  const std::string folder = std::filesystem::path(paths.front()).parent_path().string();
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri != nullptr) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
}

}  // namespace tavin
