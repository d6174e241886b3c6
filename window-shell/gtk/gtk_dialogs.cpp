/*
 * Shows message boxes and file choosers through GTK, behind the shell's Dialogs interface. The
 * blocking calls run their dialog on the main thread through run_on_main and hand back its result,
 * while message_async posts a job and answers later through a callback. The dialogs object holds
 * the shell weakly, and once the shell is gone its calls show nothing. One free function shows a
 * message with no shell at all, for use where none exists.
 */
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// Main thread only, as it reads the window's view. The toplevel is reached through the web view,
// so a window whose page is still held back counts as having no parent; GTK takes null as a dialog
// with no parent.
GtkWindow* parent_of(GtkShellImpl& shell, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto w = shell.find(*label);
  if (!w || !w->view()) return nullptr;
  return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->view())));
}

// A dialog over its window, or in the middle of the screen when it has none, instead of where
// the window manager puts a new window (the top-left, under the pill).
void centre(GtkWidget* dialog) {
  // Reads the transient parent, so the dialog must have been built with its parent before this is
  // called.
  gtk_window_set_position(GTK_WINDOW(dialog), gtk_window_get_transient_for(GTK_WINDOW(dialog))
                                                  ? GTK_WIN_POS_CENTER_ON_PARENT
                                                  : GTK_WIN_POS_CENTER);
}

// Returns the dialog built but not yet shown; the caller shows it and destroys it. A kind or
// button set not tested below falls back to information with a single OK.
GtkWidget* make_message(GtkShellImpl& shell, const MessageDialog& d) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (d.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (d.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (d.buttons == MessageButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (d.buttons == MessageButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
  // The text goes in as data, never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(shell, d.parent_label), GTK_DIALOG_MODAL, type, buttons, "%s",
                                             d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  centre(dialog);
  return dialog;
}

// Closing the dialog by its frame or with Escape gives another response and so counts as a
// refusal, even when OK is the only button.
bool accepted(int response) { return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES; }

class GtkDialogs final : public Dialogs {
 public:
  // The shell must already be owned by a shared_ptr here, or the weak pointer stays empty and no
  // dialog is ever shown. It is weak because the shell itself owns this object.
  explicit GtkDialogs(GtkShellImpl& shell) : shell_(shell.weak_from_this()) {}

  bool message(const MessageDialog& d) override {
    auto shell = shell_.lock();
    if (!shell) return false;
    auto r = shell->run_on_main([&]() -> bool {
      GtkWidget* dialog = make_message(*shell, d);
      // Turns a nested main loop until the user answers, so other events and posted jobs can still
      // run meanwhile.
      const int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return accepted(response);
    });
    // A job that could not be run reads the same as a refusal.
    return r.value_or(false);
  }

  void message_async(MessageDialog d, std::function<void(bool)> done) override {
    auto shell = shell_.lock();
    if (!shell) return;
    (void)shell->post([shell, d = std::move(d), done = std::move(done)]() mutable {
      GtkWidget* dialog = make_message(*shell, d);
      // The answer comes after this job has returned, so the callback moves to the heap. The
      // signal connection owns it and deletes it once the dialog's destruction has released the
      // handler.
      auto* callback = new std::function<void(bool)>(std::move(done));
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
            auto* cb = static_cast<std::function<void(bool)>*>(data);
            if (*cb) guarded("dialog callback", [&] { (*cb)(accepted(response)); });
            gtk_widget_destroy(GTK_WIDGET(self));
          }),
          callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
          GConnectFlags(0));
      gtk_widget_show(dialog);
    });
  }

  std::optional<std::filesystem::path> pick_file(const FileDialog& d) override {
    return choose(d, d.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                  d.folder ? "_Select" : "_Open");
  }

  std::optional<std::filesystem::path> save_file(const FileDialog& d) override {
    return choose(d, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  }

 private:
  // Empty when the user cancels, when the shell is gone and when the job could not be run; callers
  // cannot tell these apart.
  std::optional<std::filesystem::path> choose(const FileDialog& d, GtkFileChooserAction action, const char* accept) {
    auto shell = shell_.lock();
    if (!shell) return std::nullopt;
    auto r = shell->run_on_main([&]() -> std::optional<std::filesystem::path> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.c_str(), parent_of(*shell, d.parent_label), action,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      centre(dialog);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // Without a folder of the caller's, the chooser opens on its recent files, where a folder
      // cannot be chosen and a typed path has nothing to be relative to: start at home instead.
      gtk_file_chooser_set_current_folder(chooser, d.directory ? d.directory->c_str() : g_get_home_dir());
      // Return in the location field is the dialog's accept, so a typed and entered path is chosen.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      if (d.file_name && action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(chooser, d.file_name->c_str());
      for (const auto& f : d.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without their dot: "png" becomes "*.png". A file matching any one
        // pattern passes the filter.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      std::optional<std::filesystem::path> out;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // GTK allocates the name, so it is copied into the path and then freed; it is null when
        // the choice has no local path.
        gchar* name = gtk_file_chooser_get_filename(chooser);
        // Accepting a folder dialog with nothing selected means the folder it stands in.
        if (!name && action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) name = gtk_file_chooser_get_current_folder(chooser);
        if (name) {
          out = std::filesystem::path(name);
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      return out;
    });
    return r.value_or(std::nullopt);
  }

  std::weak_ptr<GtkShellImpl> shell_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(GtkShellImpl& shell) { return std::make_unique<GtkDialogs>(shell); }

// True means the message was shown, whatever the answer; false means GTK could not start, as with
// no display. The buttons and parent label of d are not used.
bool show_message_without_shell(const MessageDialog& d, const std::string& secondary) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (d.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (d.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", d.message.c_str());
  if (!secondary.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace kelvra::shell::gtk
