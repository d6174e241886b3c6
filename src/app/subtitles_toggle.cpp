/*
 * Switches live subtitles on or off and shows each stage as a toast. The in-progress guard is
 * taken first and lives in the coroutine frame, across every await, until the tray refresh has
 * been scheduled. The running state is read once under it and decides between the stop and start
 * branches.
 */
#include "app/subtitles_toggle.hpp"

#include <string>

#include "app/tray.hpp"
#include "app_state/app_state.hpp"
#include "commands/windows.hpp"
#include "core/log.hpp"
#include "live/mode_ui.hpp"
#include "live/subtitles.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

core::Task<void> toggle_subtitles(std::shared_ptr<shell::Shell> app) {
  auto guard = app_state::ToggleGuard::try_enter(app_state::SUBTITLES_TOGGLE_IN_PROGRESS);
  if (!guard) {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] toggle_subtitles: already in progress, ignoring");
    co_return;
  }
  (void)co_await app->on_main([&] { return commands::ensure_window_exists(*app, live::kToastLabel); });
  auto state = app->state().try_get<app_state::AppState>();
  // With no application state this is false, so the start branch runs and its result decides the
  // toast.
  const bool active = state && state->subtitles_active.load();
  if (active) {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] Stopping subtitles...");
    live::show_toast(*app, "loading", "Closing microphone...");
    live::show_toast(*app, "loading", "Stopping transcriber...");
    auto stop = live::stop_subtitles(app);
    (void)co_await std::move(stop);
    live::show_toast(*app, "stopped", "Stopped");
  } else {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] Starting subtitles...");
    live::show_toast(*app, "loading", "Loading model...");
    live::show_toast(*app, "loading", "Opening microphone...");
    auto start = live::start_subtitles(app);
    auto started = co_await std::move(start);
    if (started) {
      live::show_toast(*app, "ready", "Subtitles ready");
    } else {
      live::show_toast(*app, "stopped", "Failed to start: " + started.error());
    }
  }
  // Reached from both branches, also after a failed start.
  schedule_tray_refresh(app);
}

}  // namespace kelvra::app
