#include "app/subtitles_toggle.hpp"

#include <string>

#include "app/tray.hpp"
#include "app_state/app_state.hpp"
#include "commands/windows.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "live/subtitles.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

namespace {

constexpr std::string_view kToastWindow = "toast";

void toast(shell::Shell& app, std::string_view type, std::string_view message) {
  (void)app.emit_to(kToastWindow, kToastEvent,
                    "{\"type\":" + core::json_string(type) + ",\"message\":" + core::json_string(message) + "}");
}

}  // namespace

core::Task<void> toggle_subtitles(std::shared_ptr<shell::Shell> app) {
  auto guard = app_state::ToggleGuard::try_enter(app_state::SUBTITLES_TOGGLE_IN_PROGRESS);
  if (!guard) {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] toggle_subtitles: already in progress, ignoring");
    co_return;
  }
  (void)co_await app->on_main([&] { return commands::ensure_window_exists(*app, kToastWindow); });
  auto state = app->state().try_get<app_state::AppState>();
  const bool active = state && state->subtitles_active.load();
  if (active) {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] Stopping subtitles...");
    toast(*app, "loading", "Closing microphone...");
    toast(*app, "loading", "Stopping transcriber...");
    auto stop = live::stop_subtitles(app);
    (void)co_await std::move(stop);
    toast(*app, "stopped", "Stopped");
  } else {
    core::log_info(live::kSubtitlesTarget, "[Subtitles] Starting subtitles...");
    toast(*app, "loading", "Loading model...");
    toast(*app, "loading", "Opening microphone...");
    auto start = live::start_subtitles(app);
    auto started = co_await std::move(start);
    if (started) {
      toast(*app, "ready", "Subtitles ready");
    } else {
      toast(*app, "stopped", "Failed to start: " + started.error());
    }
  }
  schedule_tray_refresh(app);
}

}  // namespace kelvra::app
