#include "live/subtitles.hpp"

#include "live/recording_modes.hpp"

namespace kelvra::live {

core::Task<std::expected<void, std::string>> start_subtitles(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kModeUnavailable));
}

core::Task<std::expected<records::MeetingRecordingResult, std::string>> stop_subtitles(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kModeUnavailable));
}

}  // namespace kelvra::live
