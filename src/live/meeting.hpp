#pragma once
// Meetings as a mode: start, stop, toggle and the finalisation of what was recorded.

#include <expected>
#include <memory>
#include <string>

#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

// Starts the meeting recording when none runs and stops it otherwise; refreshes the tray.
core::Task<std::expected<void, std::string>> toggle_meeting_recording(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::live
