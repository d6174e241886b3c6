#pragma once
// Meetings as a mode: start (the transcription service for both sides, the job queue paused,
// the local language model freed, the streaming diarizer on machines with enough cores), stop
// (the diarizer's findings collected, the service stopped or kept for subtitles, then the
// finalisation), the one-button toggle with its toasts and state events, the reset of the
// meeting flags and the live transcripts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "diarization/diarization_stream.hpp"
#include "models/diarization_provisioning.hpp"
#include "records/command_results.hpp"
#include "records/transcript.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}

namespace kelvra::live {

inline constexpr std::string_view kMeetingStarted = "Meeting recording started";
inline constexpr unsigned kDiarizerMinCores = 6;
// What counts as the machine's parallelism when the system cannot tell.
inline constexpr unsigned kUnknownParallelism = 4;
inline constexpr std::string_view kDiarizationOutputName = "diarization_output.jsonl";

// What the meeting needs of the machine and of the diarization subsystem. The program uses
// the defaults; tests register their own in the shell's state registry.
struct MeetingEnvironment {
  // Logical processors usable by the process; none when the system cannot tell.
  std::function<std::optional<unsigned>()> available_parallelism;
  // Makes ONNX Runtime usable (blocking; may download). Its location or the reason.
  std::function<core::Result<std::filesystem::path>(core::EventSink& app, const std::filesystem::path& models_folder)>
      ensure_runtime;
  // The diarization model's path, downloaded first when absent (blocking).
  std::function<core::Result<std::filesystem::path>(core::EventSink& app, const std::filesystem::path& model_path)>
      ensure_model;
  // Starts the streaming diarizer over the model, writing its segments to output_path.
  std::function<core::TextResult<std::shared_ptr<diarization::DiarizationStream>>(
      std::shared_ptr<core::EventSink> app, const std::filesystem::path& model_path,
      const std::filesystem::path& output_path)>
      start_stream;
};

// The diarization files' addresses as the user's settings name them now, built as the
// Models view builds them for its downloads; none without the settings.
models::ProvisioningSources diarization_sources(const std::weak_ptr<app_state::AppState>& settings);

// The real machine and the real diarization subsystem, fetching what is missing from the
// addresses the settings name when they are read.
MeetingEnvironment default_meeting_environment(std::weak_ptr<app_state::AppState> settings = {});

core::Task<core::TextResult<std::string>> start_meeting_recording(std::shared_ptr<shell::Shell> app,
                                                                            std::shared_ptr<app_state::AppState> state);

core::Task<core::TextResult<records::MeetingRecordingResult>> stop_meeting_recording(
    std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state);

// Starts the meeting recording when none runs and stops it otherwise; refreshes the tray.
// A toggle that finds another one under way returns at once.
core::Task<core::TextResult<>> toggle_meeting_recording(std::shared_ptr<shell::Shell> app);

// Clears the meeting flag and the queue interrupt; stops nothing.
core::TextResult<> unload_meeting_mode(app_state::AppState& state);

// The running service's two transcripts and the application playing the system audio.
core::TextResult<records::MeetingTranscripts> get_meeting_transcripts(app_state::AppState& state);

}  // namespace kelvra::live
