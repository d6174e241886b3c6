#pragma once
// What happens when the user closes one of the system's windows. The toolbar and the main
// window stay (the toolbar is hidden, the main window keeps open); every other window is
// destroyed, which frees its web view. Closing the note editor while a notes recording runs
// (a streaming model selected, dictation not typing into other programs) stops it.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::app {

// Stops the running recording; the text it returned, or the error text.
using StopRecording =
    std::function<core::Task<core::TextResult<std::string>>(std::shared_ptr<shell::Shell>, std::shared_ptr<app_state::AppState>)>;

// The handler the start-up registers with the window shell. It reaches the application state
// through the shell's state registry. Runs on the main thread.
shell::WindowEventHandler make_window_event_handler(std::weak_ptr<shell::Shell> app, StopRecording stop_recording);

// The task started when the editor closes during a notes recording.
core::TaskHandle<void> stop_dictation_on_editor_close(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state,
                                                      StopRecording stop_recording);

}  // namespace kelvra::app
