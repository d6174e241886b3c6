/*
 * Takes a guard on the in-progress flag, makes sure the toast window exists before the first
 * toast, and reads subtitles_active to choose between stop_subtitles and start_subtitles. The
 * guard lives in the coroutine's frame, so it is held across the waits until the tray refresh at
 * the end.
 */
#include "live/subtitles_toggle.hpp"

#include <string>

#include "app_state/app_state.hpp"
#include "core/log.hpp"
#include "live/mode_ui.hpp"
#include "live/subtitles.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

core::Task<void> toggle_subtitles(std::shared_ptr<shell::Shell> app) {
  auto guard = app_state::ToggleGuard::try_enter(app_state::SUBTITLES_TOGGLE_IN_PROGRESS);
  if (!guard) {
    core::log_info(kSubtitlesTarget, "[Subtitles] toggle_subtitles: already in progress, ignoring");
    co_return;
  }
  co_await ensure_toast_window(app);
  auto state = app->state().try_get<app_state::AppState>();
  // With no AppState registered this is false, and the toggle goes the start's way.
  const bool active = state && state->subtitles_active.load();
  if (active) {
    core::log_info(kSubtitlesTarget, "[Subtitles] Stopping subtitles...");
    show_toast(*app, "loading", "Closing microphone...");
    show_toast(*app, "loading", "Stopping transcriber...");
    auto stop = stop_subtitles(app);
    (void)co_await std::move(stop);
    show_toast(*app, "stopped", "Stopped");
  } else {
    core::log_info(kSubtitlesTarget, "[Subtitles] Starting subtitles...");
    show_toast(*app, "loading", "Loading model...");
    show_toast(*app, "loading", "Opening microphone...");
    auto start = start_subtitles(app);
    auto started = co_await std::move(start);
    // A failed start ends here as a toast with its error text.
    if (started) {
      show_toast(*app, "ready", "Subtitles ready");
    } else {
      show_toast(*app, "stopped", "Failed to start: " + started.error());
    }
  }
  refresh_tray(app);
}

}  // namespace kelvra::live
