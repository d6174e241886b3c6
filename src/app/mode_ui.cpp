/*
 * Puts callbacks in the shell's state registry, where the recording modes look up how to make
 * windows, refresh the tray and act on voice triggers. A voice trigger goes through start(), which
 * spawns a coroutine and returns at once. The meeting coroutines then fetch the application state
 * and the modes from the registry, and end quietly when either is missing or the meeting is
 * already in the wanted state.
 */
#include "app/mode_ui.hpp"

#include <expected>
#include <memory>
#include <string>

#include "app/tray.hpp"
#include "app_state/app_state.hpp"
#include "commands/windows.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "live/always_on.hpp"
#include "live/dictation_toggle.hpp"
#include "live/mode_ui.hpp"
#include "live/recording_modes.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

namespace {

bool meeting_running(app_state::AppState& state) { return *core::lock_or_recover(state.meeting_mode_active); }

// A meeting cannot run beside dictation: the dictation session that heard the phrase (plain or
// always-on) ends first, then the meeting starts as the tray starts it.
core::Task<void> start_meeting_by_voice(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<app_state::AppState>();
  auto modes = app->state().try_get<live::RecordingModes>();
  if (!state || !modes || meeting_running(*state)) co_return;
  // The dictation toggle ends either kind of session.
  core::TextResult<> ended;
  // With no typing session, ended keeps its default success value and the meeting starts directly.
  if (*core::lock_or_recover(state->typing_active)) ended = co_await live::toggle_dictation_logic(app);
  if (!ended) {
    core::log_error(core::kRootTarget, "[VOICE-TRIGGER] Failed to end dictation before the meeting: {}", ended.error());
    co_return;
  }
  co_await meeting_action(app);
}

// The running check keeps a stop request from toggling anything when no meeting runs.
core::Task<void> stop_meeting_by_voice(std::shared_ptr<shell::Shell> app) {
  auto state = app->state().try_get<app_state::AppState>();
  auto modes = app->state().try_get<live::RecordingModes>();
  if (!state || !modes || !meeting_running(*state)) co_return;
  auto toggled = co_await modes->toggle_meeting_recording();
  if (!toggled) core::log_error(core::kRootTarget, "Failed to toggle meeting recording: {}", toggled.error());
}

// The action is a template argument, so each instance is a plain function without captures. The
// spawned lambda's copy of the pointer keeps the shell alive.
template <core::Task<void> (*Action)(std::shared_ptr<shell::Shell>)>
void start(const std::shared_ptr<shell::Shell>& app) {
  (void)core::spawn([app] { return Action(app); });
}

}  // namespace

void register_mode_ui(shell::Shell& app) {
  app.state().manage(std::make_shared<live::WindowMaker>(live::WindowMaker{&commands::ensure_window_exists}));
  app.state().manage(std::make_shared<live::TrayRefresher>(live::TrayRefresher{&schedule_tray_refresh}));
  register_voice_trigger_actions(app);
}

void register_voice_trigger_actions(shell::Shell& app) {
  app.state().manage(std::make_shared<live::VoiceTriggerActions>(live::VoiceTriggerActions{
      .start_meeting = &start<&start_meeting_by_voice>,
      .stop_meeting = &start<&stop_meeting_by_voice>,
      .open_scratchpad = &start<&open_scratchpad>,
  }));
}

}  // namespace kelvra::app
