/*
 * Shows GTK message boxes and file choosers, for plug-in commands and for the program itself.
 * DialogPlugin::invoke keeps the invocation and a copy of its options on the heap, posts the work
 * to the event loop and returns; there run_message or run_file_chooser blocks in gtk_dialog_run
 * until the user answers, and the result becomes the reply. The program's own message functions go
 * straight to run_message, so they block their caller.
 */
#include "plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::plugins {
namespace {

using json = nlohmann::json;

// An "options" object wins over the top level: {"options": {"title": "A"}} and {"title": "A"} give
// the same title. The result refers into `inv` or to the static empty object.
const json& options_of(const framework::Invocation& inv) {
  static const json empty = json::object();
  if (inv.body.is_raw() || !inv.body.json().is_object()) return empty;
  const json& args = inv.body.json();
  if (auto it = args.find("options"); it != args.end() && it->is_object()) return *it;
  return args;
}

// A value of another type counts as missing, so {"title": 5} gives the fallback.
std::string text_of(const json& o, const char* key, std::string fallback = {}) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// An unknown kind falls back to the info icon.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// command: "message", "ask" or "confirm"; the answer: null, or whether the user said yes / OK.
framework::ReplyValue run_message(const std::string& command, const json& o) {
  GtkButtonsType buttons = command == "ask"       ? GTK_BUTTONS_YES_NO
                           : command == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                  : GTK_BUTTONS_OK;
  // The text goes in through "%s" because GTK takes a printf format here; a message such as "50%
  // done" would otherwise be read as one.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(text_of(o, "kind", "info")), buttons,
                             "%s", text_of(o, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_of(o, "title", "Vantrel").c_str());
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run leaves the dialog in place when it returns, so it is destroyed here.
  gtk_widget_destroy(dialog);
  if (command == "message") return nullptr;
  // Closing the window gives another response code and so counts as No or Cancel.
  return response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
}

// Malformed entries are skipped. An extension comes without its dot: "png" becomes the pattern
// "*.png". The chooser takes over each filter, so nothing is freed here.
void add_filters(GtkFileChooser* chooser, const json& o) {
  auto it = o.find("filters");
  if (it == o.end() || !it->is_array()) return;
  for (const json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name", "Files").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const json& e : *ext)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

framework::ReplyValue run_file_chooser(bool save, const json& o) {
  // A save names one file, so both flags are ignored for it; GTK does not allow multiple selection
  // in save mode.
  const bool directory = !save && flag_of(o, "directory");
  const bool multiple = !save && flag_of(o, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(text_of(o, "title", save ? "Save" : "Open").c_str(),
                                                  nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // A folder is opened as it is. For a save, "/tmp/report.txt" opens /tmp and fills in report.txt,
  // which need not exist yet; for an open, the file itself is selected.
  if (std::string path = text_of(o, "defaultPath"); !path.empty()) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      gchar* base = g_path_get_basename(path.c_str());
      gchar* dir = g_path_get_dirname(path.c_str());
      // When the parent folder does not exist, only the name is filled in.
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
      g_free(dir);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  add_filters(chooser, o);
  framework::ReplyValue answer = nullptr;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (multiple) {
      // With `multiple` the answer is an array even for one file; a cancelled dialog leaves it
      // null.
      answer = framework::ReplyValue::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        answer.push_back(static_cast<const char*>(f->data));
        // GTK hands over both the names and the list, so each name is freed here and the list
        // nodes after the loop.
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace

void show_message_dialog(const std::string& title, const std::string& message, const std::string& kind) {
  (void)run_message("message", json{{"title", title}, {"message", message}, {"kind", kind}});
}

bool show_message_dialog_before_start(const std::string& title, const std::string& message, const std::string& kind) {
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // program.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  show_message_dialog(title, message, kind);
  return true;
}

bool DialogPlugin::invoke(std::string_view command, framework::Invocation&& invocation,
                          const framework::PluginGrant&) {
  const std::string name(command);
  if (name != "message" && name != "ask" && name != "confirm" && name != "open" && name != "save")
    return false;
  // The reply lives in the invocation and is needed after this method has returned, so the posted
  // function shares ownership of it.
  auto inv = std::make_shared<framework::Invocation>(std::move(invocation));
  auto options = std::make_shared<json>(options_of(*inv));
  framework::AppHandle app = inv->app;
  // The return value true means that the command was accepted; the reply follows when the dialog
  // closes.
  app.run_on_event_loop([inv, options, name] {
    framework::ReplyValue answer = name == "open" || name == "save"
                                       ? run_file_chooser(name == "save", *options)
                                       : run_message(name, *options);
    inv->reply.resolve(answer);
  });
  return true;
}

}  // namespace vantrel::plugins
