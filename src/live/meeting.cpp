#include "live/meeting.hpp"

#include "live/recording_modes.hpp"

namespace kelvra::live {

core::Task<std::expected<void, std::string>> toggle_meeting_recording(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kModeUnavailable));
}

}  // namespace kelvra::live
