#pragma once
// The GTK 3 + WebKitGTK back end of the window shell. This header is free of GTK types: only
// the files of this folder see GTK, WebKit, X11 and the tray library.
//
// Pages come from an asset table served under kelvra://localhost/; every page gets a bridge
// script with kelvra.invoke(command, args) (a promise of the result, rejected with the error)
// and kelvra.listen(event, callback) (callback({event, payload}); returns an unlisten function).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window-shell/page_assets.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::shell::gtk {

class InstanceGuard;

inline constexpr std::string_view kPageScheme = "kelvra";
inline constexpr std::string_view kPageOrigin = kOwnPagesOrigin;
// How long the waiting pages wait for the lead window's page at most.
inline constexpr unsigned kLeadPageWaitSeconds = 5;

struct GtkShellConfig {
  // Program name: names the web view's data folders and the single-instance socket and lock.
  std::string app_id = "nuvrel-kelvra";
  AssetTable pages;
  // Created, in order, when run() starts and before the setup hook.
  std::vector<WindowAttributes> windows;
  // The web view's data folder; absent: nothing is kept on disk.
  std::optional<std::filesystem::path> web_data_dir;
  // Where the single-instance socket and lock live when $XDG_RUNTIME_DIR is not usable; made
  // with mode 0700, and refused when others can write it.
  std::optional<std::filesystem::path> instance_dir;
  // The window whose page loads first. Hidden windows made before its page has loaded (or
  // kLeadPageWaitSeconds after the loop starts) keep their pages back until they are first
  // shown, so that they cost neither its start nor memory in a run that never shows them; such
  // a window appears once its page has loaded. Absent: every page loads when its window is made.
  std::optional<std::string> lead_window;
  // Told, on the main thread, each time a window's page has finished loading.
  std::function<void(const std::string& label)> page_loaded;
  UpdaterConfig updater;
  // The single-instance guard when the program claimed it before building the shell
  // (claim_instance_guard): claim_single_instance then serves it instead of claiming anew.
  std::shared_ptr<InstanceGuard> claimed_instance;
};

// What a window is made of, as GTK reports it (for tests and diagnostics).
struct WindowInspection {
  bool rgba_visual = false;
  bool decorated = true;
  bool skip_taskbar = false;
  bool accept_focus = true;
  bool keep_above = false;
  bool click_through = false;
  Rgba page_background;
  std::string uri;
};

class GtkShell : public Shell {
 public:
  // Evaluates script in the window's page and returns its value as JSON text. Not callable on
  // the main thread, whose loop must run for the answer to come.
  virtual ShellResult<std::string> evaluate_script(std::string_view label, std::string_view script) = 0;
  virtual ShellResult<WindowInspection> inspect(std::string_view label) = 0;
  // Asks the window to close as the window manager's close button does (for tests).
  virtual ShellResult<void> request_close(std::string_view label) = 0;
};

// Opens the display and prepares GTK and WebKit on the calling thread, which becomes the main
// thread and must be the one that calls run(). Once per process.
ShellResult<std::shared_ptr<GtkShell>> make_gtk_shell(GtkShellConfig config);

// Opens the display and starts the web engine, its context and its web process, ahead of
// make_gtk_shell: the web process takes most of a start's time, and what the program prepares
// before it builds the shell then runs while that process starts. make_gtk_shell on the same
// thread with the same app_id and web_data_dir takes the engine over; with others it makes its
// own and this one is dropped. Once per process, before make_gtk_shell.
ShellResult<void> start_web_engine(std::string_view app_id, const std::optional<std::filesystem::path>& web_data_dir);

// A message box before (or without) a shell: opens the display itself. False when there is no
// display to show it on; otherwise waits until the user dismisses it. secondary: a second,
// smaller paragraph under the message (empty: none).
bool show_message_without_shell(const MessageDialog& dialog, const std::string& secondary = {});

}  // namespace kelvra::shell::gtk
