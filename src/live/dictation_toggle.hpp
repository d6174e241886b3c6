#pragma once
// Switching dictation on and off: the one way in for the global shortcut, the tray and the
// page command. Starting is refused while a meeting records or subtitles run; it shows the
// loading toast, flips the typing state and starts the dictation recording. Stopping flips
// the typing state back, stops the recording and stores what the session said as a
// dictation history item. Every run that was not turned away by a run already under way ends
// by scheduling a tray refresh.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

// Runs one toggle. A call made while another run is under way returns success at once and
// does nothing else. Needs the application state and the recording modes in the shell's
// state registry; the toast window and the tray's refresh come from there too (mode_ui.hpp).
core::Task<core::TextResult<>> toggle_dictation_logic(std::shared_ptr<shell::Shell> app);

// The session text and the recording's last text joined: the last text trimmed, after the
// separator the stop typed before it.
std::string join_dictation_text(std::string_view session_text, std::string_view last_text);

// The text without white space (Unicode's) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelvra::live
