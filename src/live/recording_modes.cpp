#include "live/recording_modes.hpp"

namespace kelvra::live {

namespace {
constexpr std::string_view kNotRecording = "Not recording";
constexpr std::string_view kModeUnavailable = "This recording mode is not available yet";
}  // namespace

core::Task<std::expected<std::string, std::string>> UnavailableRecordingModes::start_recording() {
  co_return std::unexpected(std::string(kNoModelSelected));
}
core::Task<std::expected<records::RecordingResult, std::string>> UnavailableRecordingModes::stop_recording() {
  co_return std::unexpected(std::string(kNotRecording));
}
core::Task<std::expected<void, std::string>> UnavailableRecordingModes::toggle_always_on_dictation() {
  co_return std::unexpected(std::string(kNoModelSelected));
}
core::Task<std::expected<void, std::string>> UnavailableRecordingModes::start_subtitles() {
  co_return std::unexpected(std::string(kModeUnavailable));
}
core::Task<std::expected<records::MeetingRecordingResult, std::string>> UnavailableRecordingModes::stop_subtitles() {
  co_return std::unexpected(std::string(kModeUnavailable));
}
core::Task<std::expected<void, std::string>> UnavailableRecordingModes::toggle_meeting_recording() {
  co_return std::unexpected(std::string(kModeUnavailable));
}

}  // namespace kelvra::live
