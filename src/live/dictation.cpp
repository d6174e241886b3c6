#include "live/dictation.hpp"

#include "live/recording_modes.hpp"

namespace kelvra::live {

namespace {
constexpr std::string_view kNotRecording = "Not recording";
}  // namespace

core::Task<std::expected<std::string, std::string>> start_recording(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kNoModelSelected));
}

core::Task<std::expected<records::RecordingResult, std::string>> stop_recording(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kNotRecording));
}

bool is_recording(shell::Shell&) { return false; }

core::Task<std::expected<void, std::string>> toggle_always_on_dictation(std::shared_ptr<shell::Shell>) {
  co_return std::unexpected(std::string(kNoModelSelected));
}

}  // namespace kelvra::live
