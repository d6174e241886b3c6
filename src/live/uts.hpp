#pragma once
// The unified transcription service: one processing thread that captures the microphone and
// the system audio at once and turns both into live transcripts, recordings and diarizer
// input for its two subscribers, a meeting (`meeting_mode_active`) and live subtitles
// (`subtitles_active`). Its thread ends by itself when neither flag is set.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/processing_thread.hpp"
#include "audio/aec_settings.hpp"
#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "recognizers/speech_recognizer.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}

namespace kelvra::live {

inline constexpr std::string_view kRecordingTarget = "nuvrel_kelvra::commands::recording";

inline constexpr std::string_view kLocalStream = "meeting-local";
inline constexpr std::string_view kRemoteStream = "meeting-remote";

// The error texts of the start.
inline constexpr std::string_view kModelConfigNotFound = "Model configuration not found";

// Everything the thread receives; owned by the thread.
struct UtsSessionConfig {
  std::shared_ptr<shell::Shell> app;
  std::shared_ptr<app_state::AppState> state;
  bool use_software_aec = false;
  std::uint32_t aec_delay_ms = 0;
  audio::AecSettings aec_settings;
  std::optional<audio::AecCachedStats> aec_cached_stats;
  float vad_sensitivity = 0;
  float vad_min_speech_duration = 0;
  std::uint32_t vad_threshold_ms = 0;
  bool vad_enabled = false;
  // Whether the local recogniser hears the mix of both sides: chosen at the start, with the
  // streams it needs.
  bool mixed_mode = false;
  recognizers::SharedFlag local_speech_flag;
  recognizers::SharedFlag remote_speech_flag;
  std::string session_id;
};

// Starts the service, or does nothing when it already runs. Holds the state's mode lock for
// its whole run, so that it never races another start or a stop into the processing thread.
core::Task<core::TextResult<>> start_uts(std::shared_ptr<shell::Shell> app,
                                                       std::shared_ptr<app_state::AppState> state);

// Sets the stop flag, takes the thread's handle out and joins it on the blocking pool (under
// the mode lock). No thread: an empty result.
core::Task<core::TextResult<ProcessingResult>> stop_uts_thread(std::shared_ptr<app_state::AppState> state);

// The same without the mode lock, for a caller that holds it already.
core::Task<core::TextResult<ProcessingResult>> stop_uts_thread_locked(app_state::AppState& state);

// The thread's body: one 50 ms cycle after another until the stop flag or no subscriber.
ProcessingResult run_uts_thread(UtsSessionConfig config);

}  // namespace kelvra::live
