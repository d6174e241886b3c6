#pragma once
// Dictation as a mode: the dictation recording's start and stop, and always-on listening.

#include <expected>
#include <memory>
#include <string>

#include "core/tasks.hpp"
#include "records/command_results.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

// Starts the dictation recording: "Recording started", or why not.
core::Task<std::expected<std::string, std::string>> start_recording(std::shared_ptr<shell::Shell> app);
// Stops it: the session's last recognised text and its recording files.
core::Task<std::expected<records::RecordingResult, std::string>> stop_recording(std::shared_ptr<shell::Shell> app);
// Whether the dictation recorder is capturing right now.
bool is_recording(shell::Shell& app);
// Switches always-on listening on when it is off, and off when it is on.
core::Task<std::expected<void, std::string>> toggle_always_on_dictation(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::live
