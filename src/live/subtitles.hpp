#pragma once
// Live subtitles as a mode: what the other side of a call says, shown over every window.

#include <expected>
#include <memory>
#include <string>

#include "core/tasks.hpp"
#include "records/command_results.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

core::Task<std::expected<void, std::string>> start_subtitles(std::shared_ptr<shell::Shell> app);
core::Task<std::expected<records::MeetingRecordingResult, std::string>> stop_subtitles(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::live
