#pragma once
// The tray icon and its menu: the first menu that the setup step builds, the refresh that
// makes the labels, enabled states and icon follow the application's state, and what each
// menu choice and a click on the icon do.
//
// Only "quit" and "toggle_pill" act on the main thread; every other choice and every refresh
// runs as a task. A refresh takes its locks one at a time and never two at once.

#include <memory>
#include <string_view>

#include "app/shutdown.hpp"
#include "core/tasks.hpp"
#include "window-shell/tray.hpp"
#include "window-shell/types.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::app {

inline constexpr std::string_view kTrayId = "tolva-tray";

// The menu before any refresh: fixed labels, every item enabled.
shell::Menu first_tray_menu();

// What a refreshed menu shows.
struct TrayView {
  bool first_run_completed = false;
  bool typing_active = false;
  bool subtitles_active = false;
  bool meeting_mode_active = false;
  bool show_conference_window = false;
  bool meeting_window_visible = false;  // read only when show_conference_window is on
  bool toolbar_visible = false;
};

shell::Menu tray_menu_for(const TrayView& view);
// The active icon while any mode runs.
bool tray_shows_active_icon(const TrayView& view);

// Rebuilds the menu and swaps the icon from the application's state; every failure leaves
// what was there. No tray yet: nothing changes.
core::Task<void> refresh_tray_menu(std::shared_ptr<shell::Shell> app);
// The tray's Notes and Meeting items: the main window shown on its scratchpad; a meeting
// started or stopped (the performance setup shown first when it was never done, the meeting
// window when the conference window is chosen).
core::Task<void> open_scratchpad(std::shared_ptr<shell::Shell> app);
core::Task<void> meeting_action(std::shared_ptr<shell::Shell> app);

// Starts refresh_tray_menu as a task that nobody waits for.
void schedule_tray_refresh(const std::shared_ptr<shell::Shell>& app);

// The two handlers, run by the window shell on its main thread. The shell is held weakly
// (it owns the tray, which owns the handlers); `hooks` reach the quit's shutdown sequence.
shell::TrayMenuHandler make_tray_menu_handler(std::weak_ptr<shell::Shell> app, ShutdownHooks hooks = {});
shell::TrayIconHandler make_tray_icon_handler(std::weak_ptr<shell::Shell> app);

// Creates the tray icon with the idle icon, the first menu and both handlers; the menu opens
// on a right click only. The window shell's error when it cannot be built.
shell::ShellResult<void> build_tray(const std::shared_ptr<shell::Shell>& app, ShutdownHooks hooks = {});

}  // namespace kelvra::app
