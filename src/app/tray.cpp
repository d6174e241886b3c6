/*
 * Turns tray clicks into work on windows, dictation, meetings and subtitles, and redraws the tray
 * from the application's state. A menu choice reaches the closure from make_tray_menu_handler,
 * which matches the item's id and for most ids starts a coroutine through start_action; the window
 * calls in those coroutines run inside on_main. Nobody awaits the tasks, so their errors end in
 * the log. refresh_tray_menu copies the state into a TrayView, from which tray_menu_for and
 * tray_shows_active_icon choose labels and icon without touching shared state. The ids in both
 * menus and in the handler must agree, or a choice does nothing.
 */
#include "app/tray.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "app/app_helpers.hpp"
#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "live/dictation_toggle.hpp"
#include "live/recording_modes.hpp"
#include "commands/windows.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "dist/tray_icons.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

namespace {

using shell::MenuItem;
using shell::MenuSeparator;

using detail::info;

// Whether the window exists and says it is visible; a visibility that cannot be read counts
// as hidden. On the main thread.
bool window_visible(shell::Shell& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

// Shows the window and gives it the focus, ignoring failures; optionally unminimizes first.
// On the main thread.
void bring_forward(shell::Shell& app, std::string_view label, bool unminimize = false) {
  auto window = app.get_window(label);
  if (!window) return;
  // Only icon_click_action asks for this; the other callers go straight to show and focus.
  if (unminimize) (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

// Creates the window when it is missing, on the main thread, and passes the result on. The lambda
// captures by reference, which holds because this coroutine stays suspended until the lambda has
// run. app is itself a reference to the caller's pointer and label is only a view, so a caller
// must await the task at once and keep both alive until then.
core::Task<core::TextResult<>> ensure_window(const std::shared_ptr<shell::Shell>& app,
                                                           std::string_view label) {
  auto made = co_await app->on_main([&] { return commands::ensure_window_exists(*app, label); });
  co_return made;
}

// Null when the registry holds no recording modes, so a caller must test the pointer before use.
std::shared_ptr<live::RecordingModes> recording_modes(shell::Shell& app) {
  return app.state().try_get<live::RecordingModes>();
}

// Creating the window and bringing it forward are two separate trips to the main thread. If the
// window disappears between them, bring_forward finds nothing and returns.
core::Task<void> show_dashboard(std::shared_ptr<shell::Shell> app) {
  auto made = co_await ensure_window(app, "main");
  if (!made) {
    core::log_error(core::kRootTarget, "[Tray] Failed to create main window: {}", made.error());
    co_return;
  }
  (void)co_await app->on_main([&] { bring_forward(*app, "main"); });
}

// Leaves both the window and the navigation to show_main_at, so only a failure is handled here.
core::Task<void> open_settings(std::shared_ptr<shell::Shell> app) {
  auto shown = co_await commands::show_main_at(app, "settings");
  if (!shown) core::log_error(core::kRootTarget, "[Tray] settings handler failed: {}", shown.error());
}

}  // namespace

// The order matters: the window must exist before it is brought forward, and the navigation event
// goes out last, after the pause. A failure in either of the first two steps ends the task without
// sending the event.
core::Task<void> open_scratchpad(std::shared_ptr<shell::Shell> app) {
  info("[DEBUG-WIN] toggle_notes async task started");
  auto made = co_await ensure_window(app, "main");
  if (!made) {
    core::log_error(core::kRootTarget, "[DEBUG-WIN] Failed to ensure main window: {}", made.error());
    co_return;
  }
  // Looks the window up again, since it may have gone after ensure_window returned, and reports
  // whether it was there.
  auto found = co_await app->on_main([&] {
    if (!app->get_window("main")) return false;
    info("[DEBUG-WIN] Found main window, navigating to note view...");
    bring_forward(*app, "main");
    return true;
  });
  // Covers two failures: the trip to the main thread gave no value, or it ran and found no window.
  // In both cases there is no page to navigate.
  if (!found || !*found) co_return;
  // A page opened just now needs a moment before it listens for the navigation.
  co_await core::sleep_for(std::chrono::milliseconds(500));
  (void)app->emit_all(events::kNavigateTo, "\"note\"");
  info("[DEBUG-WIN] toggle_notes handler complete");
}

// Tries three cases in order and runs the first that fits: unfinished setup, then the conference
// window, then a direct toggle of the recording. With has_completed_performance_setup false and
// show_conference_window true, for example, the setup is shown and the meeting window is not
// touched. Without an AppState nothing happens.
core::Task<void> meeting_action(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return;
  // The guard is a temporary that unlocks at the end of this statement. Copying the flag out keeps
  // the lock from being held across the co_awaits below.
  const bool setup_done = core::lock_or_recover(state->prefs_general)->has_completed_performance_setup;
  if (!setup_done) {
    core::log_info(core::kRootTarget, "[Tray] Performance setup not completed, showing setup first");
    auto made = co_await ensure_window(app, "main");
    if (!made) {
      core::log_error(core::kRootTarget, "[Tray] Failed to ensure main window: {}", made.error());
      co_return;
    }
    (void)co_await app->on_main([&] { bring_forward(*app, "main"); });
    (void)app->emit_all(events::kShowPerformanceSetup, "null");
    co_return;
  }
  const bool conference = core::lock_or_recover(state->prefs_general)->show_conference_window;
  if (conference) {
    auto made = co_await ensure_window(app, "meeting");
    if (!made) {
      core::log_error(core::kRootTarget, "Failed to ensure meeting window: {}", made.error());
      co_return;
    }
    (void)co_await app->on_main([&] { bring_forward(*app, "meeting"); });
    (void)app->emit_all(events::kMeetingWindowOpened, "null");
    co_return;
  }
  // Reached only when setup is done and no conference window is wanted; the modes decide whether
  // this click starts or stops the recording.
  auto modes = recording_modes(*app);
  if (!modes) co_return;
  auto toggled = co_await modes->toggle_meeting_recording();
  if (!toggled) core::log_error(core::kRootTarget, "Failed to toggle meeting recording: {}", toggled.error());
}

namespace {

// The refresh follows the toggle, so it reads the state the toggle left behind. It also runs after
// a failed toggle, which keeps the label tied to typing_active and not to what the click meant to
// do.
core::Task<void> dictation_action(std::shared_ptr<shell::Shell> app) {
  auto toggled = co_await live::toggle_dictation_logic(app);
  if (!toggled) core::log_error(core::kRootTarget, "Failed to toggle dictation from tray: {}", toggled.error());
  schedule_tray_refresh(app);
}

// The direction comes from subtitles_active when the task runs, not from the label that was
// clicked: true stops, false starts. When the state or the modes are missing nothing is toggled,
// but the refresh is still scheduled.
core::Task<void> subtitles_action(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<app_state::AppState>();
  auto modes = recording_modes(*app);
  if (state && modes) {
    if (state->subtitles_active.load()) {
      auto stopped = co_await modes->stop_subtitles();
      if (!stopped) core::log_error(core::kRootTarget, "Failed to stop subtitles from tray: {}", stopped.error());
    } else {
      auto started = co_await modes->start_subtitles();
      if (!started) core::log_error(core::kRootTarget, "Failed to start subtitles from tray: {}", started.error());
    }
  }
  schedule_tray_refresh(app);
}

// Differs from show_dashboard in that a minimized window is restored before it is shown.
core::Task<void> icon_click_action(std::shared_ptr<shell::Shell> app) {
  auto made = co_await ensure_window(app, "main");
  if (!made) {
    core::log_error(core::kRootTarget, "[Tray] Click: ensure_window_exists failed: {}", made.error());
    co_return;
  }
  (void)co_await app->on_main([&] { bring_forward(*app, "main", true); });
}

// Starts one of the actions above as a task nobody waits for.
template <class Action>
void start_action(const std::shared_ptr<shell::Shell>& app, Action action) {
  // A plain lambda that returns the action's task and is no coroutine itself. The actions take the
  // shell by value, so a running task holds its own reference and does not depend on this
  // closure's captures.
  auto body = [app, action]() { return action(app); };
  (void)core::spawn(std::move(body));
}

// On the main thread: hides a visible toolbar, or shows and focuses a hidden one.
void toggle_pill(shell::Shell& app) {
  auto toolbar = app.get_window("toolbar");
  if (!toolbar) return;
  auto visible = toolbar->is_visible();
  // An unreadable visibility leaves the toolbar as it is. window_visible would report it as
  // hidden, and a visible toolbar could then be shown and focused when the user wanted it gone.
  if (!visible) return;
  if (*visible) {
    (void)toolbar->hide();
  } else {
    (void)toolbar->show();
    (void)toolbar->set_focus();
  }
}

}  // namespace

// No state is read here, so the labels are worded to fit both states, such as "Toggle Dictation".
// The ids are those of tray_menu_for, which lets one handler serve both menus.
shell::Menu first_tray_menu() {
  return {
      MenuItem{"toggle_pill", "Show/Hide Pill", true},
      MenuSeparator{},
      MenuItem{"toggle_dictation", "Toggle Dictation", true},
      MenuItem{"toggle_notes", "Toggle Notes", true},
      MenuItem{"toggle_meeting", "Toggle Meeting", true},
      MenuItem{"toggle_subtitles", "Toggle Subtitles", true},
      MenuSeparator{},
      MenuItem{"settings", "Settings", true},
      MenuItem{"show", "Show Dashboard", true},
      MenuSeparator{},
      MenuItem{"quit", "Quit", true},
  };
}

// Depends on the view alone. Before the first run is completed only the pill and Quit items can be
// chosen; the rest appear disabled with their usual labels.
shell::Menu tray_menu_for(const TrayView& v) {
  const bool ready = v.first_run_completed;
  std::string meeting;
  // With the conference window chosen, the label follows the window and ignores the recording:
  // meeting_window_visible false and meeting_mode_active true still give "Open Meeting Mode".
  if (v.show_conference_window) {
    meeting = v.meeting_window_visible ? "Close Meeting Mode" : "Open Meeting Mode";
  } else {
    meeting = v.meeting_mode_active ? "Stop Meeting Recording" : "Start Meeting Recording";
  }
  return {
      MenuItem{"toggle_pill", v.toolbar_visible ? "Hide Pill" : "Show Pill", true},
      MenuSeparator{},
      MenuItem{"toggle_dictation", v.typing_active ? "Stop Dictation" : "Start Dictation", ready},
      MenuItem{"toggle_notes", "Open Scratchpad", ready},
      MenuItem{"toggle_meeting", std::move(meeting), ready},
      MenuItem{"toggle_subtitles", v.subtitles_active ? "Stop Subtitles" : "Start Subtitles", ready},
      MenuSeparator{},
      MenuItem{"settings", "Settings", ready},
      MenuItem{"show", "Show Dashboard", ready},
      MenuSeparator{},
      MenuItem{"quit", "Quit", true},
  };
}

// An open meeting window alone does not count; without one of these three flags the idle icon is
// used.
bool tray_shows_active_icon(const TrayView& v) { return v.subtitles_active || v.typing_active || v.meeting_mode_active; }

// The flags are copied one after another, so they may come from slightly different moments. Code
// that changes one of them should schedule a refresh after the change, not before it.
core::Task<void> refresh_tray_menu(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return;
  TrayView view;
  view.first_run_completed = core::lock_or_recover(state->prefs_general)->first_run_completed;
  view.typing_active = *core::lock_or_recover(state->typing_active);
  view.subtitles_active = state->subtitles_active.load();
  view.meeting_mode_active = *core::lock_or_recover(state->meeting_mode_active);
  view.show_conference_window = core::lock_or_recover(state->prefs_general)->show_conference_window;
  // Windows and the tray are asked on the main thread, with no lock held.
  (void)co_await app->on_main([&] {
    // Writes into the coroutine's own view through the reference capture, which is valid because
    // the coroutine waits for this lambda to finish.
    if (view.show_conference_window) view.meeting_window_visible = window_visible(*app, "meeting");
    view.toolbar_visible = window_visible(*app, "toolbar");
    if (auto tray = app->tray_by_id(kTrayId)) {
      (void)tray->set_icon(tray_shows_active_icon(view) ? dist::tray_icon_active() : dist::tray_icon_idle());
    }
    // The icon's result is ignored and the tray is looked up anew, so a failed icon swap does not
    // hold back the menu.
    if (auto tray = app->tray_by_id(kTrayId)) (void)tray->set_menu(tray_menu_for(view));
  });
}

// Accepts a null shell, which refresh_tray_menu would dereference. Calls are not merged: two in a
// row start two tasks, and each reads the state for itself.
void schedule_tray_refresh(const std::shared_ptr<shell::Shell>& app) {
  if (!app) return;
  auto body = [app]() { return refresh_tray_menu(app); };
  (void)core::spawn(std::move(body));
}

// The weak pointer is locked once per event, and the strong pointer is then copied into whatever
// task is started, so the shell outlives that task. After the shell is gone, events are dropped;
// an id without a branch is ignored.
shell::TrayMenuHandler make_tray_menu_handler(std::weak_ptr<shell::Shell> weak, ShutdownHooks hooks) {
  return [weak = std::move(weak), hooks = std::move(hooks)](const shell::TrayMenuEvent& event) {
    auto app = weak.lock();
    if (!app) return;
    const std::string& id = event.id;
    if (id == "quit") {
      info("Tray Quit clicked");
      quit_from_tray(*app, hooks);
    } else if (id == "show") {
      info("Tray Show clicked");
      start_action(app, &show_dashboard);
    } else if (id == "settings") {
      info("Tray Settings clicked");
      start_action(app, &open_settings);
    } else if (id == "toggle_pill") {
      info("Tray Toggle Pill clicked");
      toggle_pill(*app);
      // toggle_pill ran directly and has finished by now, so the refresh sees the new visibility
      // and picks between "Show Pill" and "Hide Pill" accordingly.
      schedule_tray_refresh(app);
    } else if (id == "toggle_notes") {
      info("[DEBUG-WIN] Tray Toggle Notes clicked - ENTERING HANDLER");
      info("Tray Toggle Notes clicked");
      start_action(app, &open_scratchpad);
    } else if (id == "toggle_meeting") {
      info("Tray Toggle Meeting clicked");
      start_action(app, &meeting_action);
    } else if (id == "toggle_dictation") {
      info("Tray Toggle Dictation clicked");
      start_action(app, &dictation_action);
    } else if (id == "toggle_subtitles") {
      info("Tray Toggle Subtitles clicked");
      start_action(app, &subtitles_action);
    }
  };
}

shell::TrayIconHandler make_tray_icon_handler(std::weak_ptr<shell::Shell> weak) {
  return [weak = std::move(weak)](const shell::TrayIconEvent& event) {
    using Kind = shell::TrayIconEvent::Kind;
    // Only the release counts, so that the press and release of one click do not start the action
    // twice.
    const bool left_release =
        event.kind == Kind::Click && event.button == shell::MouseButton::Left && event.state == shell::ButtonState::Up;
    // A double click passes whatever its button or state. It may follow a release that already
    // started the action, which then shows and focuses the same window again.
    if (!left_release && event.kind != Kind::DoubleClick) return;
    auto app = weak.lock();
    if (!app) return;
    start_action(app, &icon_click_action);
  };
}

// The id must be kTrayId, because refresh_tray_menu finds the tray by it. For the same reason the
// handle that create_tray returns is not kept on success.
shell::ShellResult<void> build_tray(const std::shared_ptr<shell::Shell>& app, ShutdownHooks hooks) {
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.icon_png = dist::tray_icon_idle();
  config.menu = first_tray_menu();
  // Leaves the left click to make_tray_icon_handler, which brings the main window forward.
  config.menu_on_left_click = false;
  // A strong pointer in the handlers would make the shell own itself through its tray, and it
  // would never be freed.
  std::weak_ptr<shell::Shell> weak = app;
  auto made = app->create_tray(std::move(config), make_tray_menu_handler(weak, std::move(hooks)),
                               make_tray_icon_handler(weak));
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace kelvra::app
