// GTK's file chooser behind FileDialogs. The dialog lives on GTK's main thread; the caller's
// thread only posts the request and waits for the answer.
#include <gtk/gtk.h>

#include <exception>
#include <future>

#include "platform/dialogs/file_dialogs.hpp"

namespace lindevar::platform {
namespace {

namespace fs = std::filesystem;

// One dialog's request: created by the calling thread, then owned by the main thread.
template <typename T>
struct Request {
  GtkFileChooserAction action;
  std::string suggested_name;  // save only
  std::promise<Result<T>> promise;
  bool answered = false;

  void answer(Result<T> result) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

// Paths stay the bytes GTK gives (the file-system encoding), never re-encoded.
Result<std::vector<fs::path>> chosen(GtkFileChooser* chooser, const Request<std::vector<fs::path>>&) {
  std::vector<fs::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it; it = it->next) paths.emplace_back(std::string(static_cast<const char*>(it->data)));
  g_slist_free_full(names, g_free);
  return paths;
}

Result<std::optional<fs::path>> chosen(GtkFileChooser* chooser, const Request<std::optional<fs::path>>&) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (!name) return fail("the save dialog gave no local file");
  fs::path path{std::string(name)};
  g_free(name);
  return std::optional(std::move(path));
}

void configure(GtkFileChooser* chooser, const Request<std::vector<fs::path>>&) {
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
}

void configure(GtkFileChooser* chooser, const Request<std::optional<fs::path>>& request) {
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // GTK takes the name as UTF-8 and complains about anything else.
  if (g_utf8_validate(request.suggested_name.data(), static_cast<gssize>(request.suggested_name.size()), nullptr)) {
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  } else {
    gchar* valid = g_utf8_make_valid(request.suggested_name.data(), static_cast<gssize>(request.suggested_name.size()));
    gtk_file_chooser_set_current_name(chooser, valid);
    g_free(valid);
  }
}

template <typename T>
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<Request<T>*>(data);
  try {
    request->answer(response == GTK_RESPONSE_ACCEPT ? chosen(GTK_FILE_CHOOSER(dialog), *request) : Result<T>(T{}));
  } catch (const std::exception& e) {
    request->answer(fail(e.what()));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog goes, answered or not: one destroyed by someone else counts as cancelled.
template <typename T>
void on_dialog_gone(gpointer data, GClosure*) {
  auto* request = static_cast<Request<T>*>(data);
  request->answer(T{});
  delete request;
}

template <typename T>
gboolean show(gpointer data) {
  auto* request = static_cast<Request<T>*>(data);
  if (!gdk_display_get_default()) {
    request->answer(fail("file dialogs need an open display"));
    delete request;
    return G_SOURCE_REMOVE;
  }
  const bool open = request->action == GTK_FILE_CHOOSER_ACTION_OPEN;
  // GTK's own translations of its button labels.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      nullptr, nullptr, request->action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
      g_dgettext("gtk30", open ? "_Open" : "_Save"), GTK_RESPONSE_ACCEPT, static_cast<const char*>(nullptr));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  configure(GTK_FILE_CHOOSER(dialog), *request);
  g_signal_connect_data(dialog, "response", G_CALLBACK(&on_response<T>), request, &on_dialog_gone<T>,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

template <typename T>
Result<T> ask(GtkFileChooserAction action, std::string suggested_name) {
  // The main thread would wait for itself.
  if (g_main_context_is_owner(g_main_context_default()))
    return fail("file dialogs cannot be shown from the GUI's main thread");
  try {
    auto* request = new Request<T>{action, std::move(suggested_name), {}};
    auto answer = request->promise.get_future();
    // An idle source always runs on the loop's thread; g_main_context_invoke could run it here.
    g_idle_add_full(G_PRIORITY_DEFAULT, &show<T>, request, nullptr);
    return answer.get();
  } catch (const std::exception& e) {
    return fail(std::string("file dialog: ") + e.what());
  }
}

class GtkFileDialogs final : public FileDialogs {
 public:
  Result<std::vector<fs::path>> open_files() override {
    return ask<std::vector<fs::path>>(GTK_FILE_CHOOSER_ACTION_OPEN, {});
  }
  Result<std::optional<fs::path>> save_file(const std::string& suggested_name) override {
    return ask<std::optional<fs::path>>(GTK_FILE_CHOOSER_ACTION_SAVE, suggested_name);
  }
};

}  // namespace

std::shared_ptr<FileDialogs> make_system_file_dialogs() {
  try {
    return std::make_shared<GtkFileDialogs>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace lindevar::platform
