#pragma once
// The uploader's and the meeting page's file commands: how many channels a file has, the
// transcription of a file, and the replay of a recorded meeting. The handlers read their
// camelCase arguments and answer the page; the bodies live with the recording modes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "window-shell/command_bridge.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::commands {

// The channel count of the file's first track with a codec (1 when it states no layout),
// probed on the blocking pool. Errors: the probe's text, or "Task join error: " with the
// runtime's description of a failed background task.
core::Task<core::TextResult<std::uint32_t>> check_file_channels(std::filesystem::path path);

// The handlers of the area's routes (application handle, invocation, arguments).
core::Task<void> h_check_file_channels(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args);
core::Task<void> h_transcribe_file(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args);
core::Task<void> h_replay_meeting_audio(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args);

}  // namespace kelvra::commands
