/*
 * Decides by a window's label what a close request does to it. The closure from
 * make_window_event_handler ignores other kinds of event, keeps the toolbar and main windows from
 * closing, and destroys the rest itself. For the editor it first copies the typing and streaming
 * flags, may start stop_dictation_on_editor_close as a task, and announces that notes recording is
 * off before the window goes.
 */
#include "app/window_events.hpp"

#include "app_state/app_state.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"

namespace kelvra::app {

core::TaskHandle<void> stop_dictation_on_editor_close(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state,
                                                      StopRecording stop_recording) {
  return core::spawn([app = std::move(app), state = std::move(state),
                      stop = std::move(stop_recording)]() -> core::Task<void> {
    // Calling an empty std::function throws std::bad_function_call, so a missing service is logged
    // and the task ends here.
    if (!stop) {
      core::log_error(core::kRootTarget, "[MAIN] Failed to stop transcriber on editor close: {}",
                      "no recording service in this build");
      co_return;
    }
    auto stopping = stop(app, state);
    auto stopped = co_await std::move(stopping);
    if (stopped) {
      core::log_info(core::kRootTarget, "[MAIN] Transcriber stopped on editor close, text len: {}", stopped->size());
    } else {
      core::log_error(core::kRootTarget, "[MAIN] Failed to stop transcriber on editor close: {}", stopped.error());
    }
  });
}

shell::WindowEventHandler make_window_event_handler(std::weak_ptr<shell::Shell> app, StopRecording stop_recording) {
  return [app = std::move(app), stop = std::move(stop_recording)](const std::shared_ptr<shell::Window>& window,
                                                                   shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    const std::string& label = window->label();

    if (label == "toolbar") {
      // Nothing can create the toolbar again, so a close that destroyed it would lose the pill
      // (and the tray's "Show Pill") for the rest of the run: it is hidden instead.
      event.prevent_close();
      (void)window->hide();
      return;
    }
    if (label == "main") {
      event.prevent_close();
      return;
    }

    core::log_info(core::kRootTarget, "[MAIN] Destroying window '{}' on close to free memory", label);
    // If the shell is already gone, the state check and the events are skipped, but the window is
    // still destroyed below.
    auto shell = app.lock();
    if (label == "editor" && shell) {
      if (auto state = shell->state().try_get<app_state::AppState>()) {
        bool typing = false;
        bool streaming = false;
        {
          // Each flag has its own block, so this lock is released before the next one is taken.
          auto guard = core::lock_or_recover(state->typing_active);
          typing = *guard;
        }
        {
          auto guard = core::lock_or_recover(state->is_streaming);
          streaming = *guard;
        }
        // Streaming alone marks a notes recording. With both flags true, dictation is typing into
        // another program and must go on after the editor closes.
        if (streaming && !typing) {
          core::log_info(core::kRootTarget, "[MAIN] Editor window closed while notes recording — stopping transcriber");
          (void)stop_dictation_on_editor_close(shell, state, stop);
        }
      }
      (void)shell->emit_all(events::kNotesRecordingState, "false");
    }
    if (label == "meeting" && shell) (void)shell->emit_all(events::kMeetingRecordingState, "false");
    (void)window->destroy();
  };
}

}  // namespace kelvra::app
