#include "live/dictation_toggle.hpp"

#include <utility>

#include "app_state/always_on_state.hpp"
#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/utf8.hpp"
#include "live/dictation_text.hpp"
#include "live/mode_ui.hpp"
#include "live/recording_modes.hpp"
#include "live/replay_running.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "typing/streaming_typer.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

// Sets typing_active and tells the pages.
core::TextResult<> set_typing(app_state::AppState& state, shell::Shell& app, bool value) {
  {
    auto typing = core::lock_or_text(state.typing_active);
    if (!typing) return std::unexpected(std::move(typing.error()));
    **typing = value;
  }
  (void)app.emit_all(events::kTypingToggled, value ? "true" : "false");
  return {};
}

// Stores the session's text as a dictation item: under the history store's lock, on the
// blocking pool (it writes history.json). A poisoned lock is the run's error and keeps the
// session text; a failed save is only logged.
core::TextResult<> save_dictation(app_state::AppState& state, shell::Shell& app, const std::string& text,
                       const std::vector<std::string>& audio_paths) {
  using Step = state::NewItemError::Step;
  const auto report = [&](const state::NewItemResult& saved) {
    if (saved) core::log_info(core::kRootTarget, "[Dictation] Saved dictation to history ({} chars)", text.size());
    else if (saved.error().step != Step::slot)
      core::log_error(core::kRootTarget, "[Dictation] Failed to save history: {}", saved.error().text);
  };
  auto saved = state::store_new_item(*state.history_store, records::dictation_item(text, audio_paths),
                                     {.report = report, .pages = &app});
  if (!saved && saved.error().step == Step::slot) return std::unexpected(std::move(saved.error().text));
  return {};
}

core::Task<core::TextResult<>> start_dictation(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state,
                                    std::shared_ptr<RecordingModes> modes) {
  if (auto refused = app_state::refusal_to_start(app_state::Mode::dictation, *state))
    co_return std::unexpected(std::move(*refused));
  if (replay_running()) co_return std::unexpected(std::string(kDictationRefusedByReplay));
  co_await ensure_toast_window(app);
  show_toast(*app, "loading");

  {
    auto typing = core::lock_or_text(state->typing_active);
    if (!typing) co_return std::unexpected(std::move(typing.error()));
    **typing = true;
  }
  core::log_info(core::kRootTarget, "DEBUG: Dictation toggled via button! typing_active is now: true");
  {
    auto typer = core::lock_or_text(state->streaming_typer);
    if (!typer) co_return std::unexpected(std::move(typer.error()));
    (*typer)->typed.clear();
    (*typer)->counter = 0;
  }
  (void)app->emit_all(events::kTypingToggled, "true");

  core::log_info(core::kRootTarget, "DEBUG: calling start_recording...");
  auto started = co_await modes->start_recording();
  if (!started) {
    core::log_error(core::kRootTarget, "DEBUG: start_recording failed: {}", started.error());
    if (auto undone = set_typing(*state, *app, false); !undone) co_return undone;
    (void)app->emit_all(events::kDictationToggle, "false");
    co_return std::unexpected(std::move(started.error()));
  }
  core::log_info(core::kRootTarget, "DEBUG: start_recording success: {}", *started);
  (void)app->emit_all(events::kDictationToggle, "true");
  co_await ensure_toast_window(app);
  show_toast(*app, "ready");
  co_return core::TextResult<>{};
}

core::Task<core::TextResult<>> stop_dictation(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state,
                                   std::shared_ptr<RecordingModes> modes) {
  // Typing stays on until the session has ended: a final the recogniser gives while the stop
  // runs is still typed and joins the session text.
  core::log_info(core::kRootTarget, "DEBUG: Stopping dictation...");
  auto stopped = co_await modes->stop_recording();
  if (!stopped) {
    core::log_error(core::kRootTarget, "[Dictation] stop_recording failed: {}", stopped.error());
    // The recorder may still be capturing: the typing state follows what it really does,
    // and the caller learns that the stop failed.
    if (!modes->is_recording()) {
      if (auto off = set_typing(*state, *app, false); !off) co_return off;
      (void)app->emit_all(events::kDictationToggle, "false");
    }
    co_return std::unexpected(std::move(stopped.error()));
  }
  if (auto off = set_typing(*state, *app, false); !off) co_return off;
  core::log_info(core::kRootTarget, "DEBUG: Dictation toggled via button! typing_active is now: false");
  (void)app->emit_all(events::kDictationToggle, "false");

  std::string session;
  {
    auto text = core::lock_or_text(state->dictation_session_text);
    if (!text) co_return std::unexpected(std::move(text.error()));
    session = **text;
  }
  const std::string_view flushed = trim_white_space(stopped->text);
  const std::string full = join_dictation_text(session, stopped->text);
  core::log_info(core::kRootTarget,
                 "[Dictation] Stopped recording. Session text: {} chars, Flushed: {} chars, Audio files: {}",
                 session.size(), flushed.size(), stopped->audio_paths.size());
  core::log_info(core::kRootTarget, "[HISTORY-DEBUG] Final save:");
  core::log_info(core::kRootTarget, "[HISTORY-DEBUG]   session_text = '{}'", session);
  core::log_info(core::kRootTarget, "[HISTORY-DEBUG]   flushed = '{}'", flushed);
  core::log_info(core::kRootTarget, "[HISTORY-DEBUG]   full_text = '{}'", full);

  const std::string text(trim_white_space(full));
  if (text.empty()) {
    core::log_info(core::kRootTarget, "[Dictation] No text to save to history");
  } else {
    core::TextResult<> saved;
    const auto& audio = stopped->audio_paths;
    co_await core::blocking([&] { saved = save_dictation(*state, *app, text, audio); });
    if (!saved) co_return saved;
  }
  {
    auto text_slot = core::lock_or_text(state->dictation_session_text);
    if (!text_slot) co_return std::unexpected(std::move(text_slot.error()));
    (*text_slot)->clear();
  }
  co_return core::TextResult<>{};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return core::utf8_trim(text); }

std::string join_dictation_text(std::string_view session_text, std::string_view last_text) {
  std::string full(session_text);
  const std::string_view flushed = trim_white_space(last_text);
  // The separator the stop typed before the text, so that the history says what the screen does.
  if (!flushed.empty()) {
    full += session_separator(full, flushed);
    full += flushed;
  }
  return full;
}

core::Task<core::TextResult<>> toggle_dictation_logic(std::shared_ptr<shell::Shell> app) {
  auto guard = app_state::ToggleGuard::try_enter(app_state::DICTATION_TOGGLE_IN_PROGRESS);
  if (!guard) {
    core::log_info(core::kRootTarget, "DEBUG: toggle_dictation_logic already in progress, ignoring");
    co_return core::TextResult<>{};
  }
  core::log_info(core::kRootTarget, "DEBUG: toggle_dictation_logic triggered");
  core::TextResult<> outcome;
  auto state = app->state().try_get<app_state::AppState>();
  auto modes = app->state().try_get<RecordingModes>();
  if (!state || !modes) {
    outcome = std::unexpected(std::string("the application state or the recording modes are not registered"));
  } else {
    bool typing = false;
    {
      auto t = core::lock_or_text(state->typing_active);
      if (t) typing = **t;
      else outcome = std::unexpected(std::move(t.error()));
    }
    if (outcome) {
      if (!typing) {
        outcome = co_await start_dictation(app, state, modes);
        // From the shortcut or the tray no page shows the answer: the toast says why.
        if (!outcome) {
          co_await ensure_toast_window(app);
          show_toast(*app, "error", outcome.error());
        }
      } else if (*core::lock_or_recover(state->always_on_state) != AlwaysOnState::Disabled) {
        // Always-on's session: switched off as its own switch does, so that what the switch
        // shows (off) is also what the next start restores.
        outcome = co_await modes->toggle_always_on_dictation();
      } else {
        outcome = co_await stop_dictation(app, state, modes);
      }
    }
  }
  // Released before the refresh, so that the refresh's reader sees the toggle finished.
  guard->leave();
  refresh_tray(app);
  co_return outcome;
}

}  // namespace kelvra::live
