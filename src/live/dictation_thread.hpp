#pragma once
// The dictation thread: one session's cycle of waiting for microphone audio, gating it,
// recording it, feeding it to the recognition stream "dictation" in batches, and turning the
// recogniser's text into "transcript-update" events, voice triggers, spoken commands and the
// typing of the text into the focused program (on the main thread, never waited for). The
// committed pieces make the session text that the stop stores in the history.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/processing_thread.hpp"
#include "live/vad_threads.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}
namespace kelvra::audio {
struct DataReady;
}
namespace kelvra::platform {
class Keyboard;
}

namespace kelvra::live {

inline constexpr std::string_view kDictationStream = "dictation";
// Samples kept for the recogniser while the stream "dictation" is missing: ten seconds at
// 16 kHz; older samples are dropped first.
inline constexpr std::size_t kFeedBufferCap = 160000;

struct DictationThreadInputs {
  std::shared_ptr<shell::Shell> app;
  std::shared_ptr<app_state::AppState> state;
  // Notified by the microphone capture whenever it stores samples.
  std::shared_ptr<audio::DataReady> audio_wait;
  std::string session_id;
  std::uint32_t batch_ms = 50;
  // Where the posted typing goes; none: nothing is typed.
  std::shared_ptr<platform::Keyboard> keyboard;
  // The session's voice-activity threads, ended with the session.
  std::optional<VadThreads> vad;
};

// The thread's body; returns when a cycle ends with the stop flag set. The result holds the
// session's recording files (none when nothing was recorded or finishing failed).
ProcessingResult run_dictation_thread(DictationThreadInputs inputs);

// Appends the samples to the feed buffer, dropping its oldest samples beyond the cap.
void append_capped(std::vector<float>& feed, std::span<const float> samples, std::size_t cap = kFeedBufferCap);

// "Turn Detection: End of Turn (0.87)" / "Turn Detection: Continue Speaking (0.55)".
std::string turn_status_text(bool end_of_turn, float probability);

}  // namespace kelvra::live
