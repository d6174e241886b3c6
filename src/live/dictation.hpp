#pragma once
// Dictation as a mode: the dictation recording's start and stop, and always-on listening.
//
// Start loads the streaming model into the pool when it is not there yet (the job queue is
// asked to pause meanwhile), restarts the microphone recorder, creates the recognition
// stream "dictation", starts the voice-activity threads when voice activity is on, records
// the session unless a meeting runs, and starts the dictation thread. Stop ends all of that,
// flushes the stream for its last words and types their correction. Both take the state's
// model-loading lock (start) and mode lock, in that order.
//
// What they need besides the application state comes from the shell's state registry: the
// model services (the model entry), the keyboard (typing; none: nothing is typed) and the
// window maker (the toast window; none: the toasts go to whatever window exists).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/command_results.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}
namespace kelvra::state {
struct ModelPrefs;
}

namespace kelvra::audio {
struct MicrophoneEvent;
}

namespace kelvra::live {

inline constexpr std::string_view kRecordingStarted = "Recording started";
inline constexpr std::string_view kFailedToInitializeRecorder = "Failed to initialize recorder";
inline constexpr std::string_view kNoSettingsParent = "Settings path has no parent directory";

// The recogniser parameters of the dictation stream: the defaults with the user's decoding
// method, endpoint rules and search width, and endpoints always on.
records::StreamingParams dictation_params(const state::ModelPrefs& m);

// Starts the dictation recording: "Recording started", or why not. A start while this
// session's thread still runs changes nothing and answers the same.
core::Task<core::TextResult<std::string>> start_recording(std::shared_ptr<shell::Shell> app);
// Stops it: the session's last recognised text and its recording files.
core::Task<core::TextResult<records::RecordingResult>> stop_recording(std::shared_ptr<shell::Shell> app);
// Whether the dictation recorder is capturing right now.
bool is_recording(shell::Shell& app);
// Switches always-on listening on when it is off, and off when it is on.
core::Task<core::TextResult<>> toggle_always_on_dictation(std::shared_ptr<shell::Shell> app);

inline constexpr std::string_view kDictationMicrophoneSuspended = "The microphone was suspended. Dictation has stopped.";

// What ending dictation says of a microphone change: "The microphone stopped working
// (<reason>). Dictation has stopped." for a lost one, the suspended text for one the system
// suspended; nothing for the changes dictation goes on through.
std::optional<std::string> capture_loss_message(const audio::MicrophoneEvent& change);

// Ends the dictation mode whose microphone stopped capturing (the device went away or was
// suspended): the pages get "dictation-error" with the message, the mode stops as its own
// switch stops it (always-on listening, the toggle, or the recording alone), and the toast
// says it last (as a warning: the dictation did start).
core::Task<void> end_dictation_after_capture_loss(std::shared_ptr<shell::Shell> app, std::string message);

// "disabled", "listening" or "dictating"; never fails.
std::string get_always_on_state(app_state::AppState& state);

// The polling form of dictation while no processing thread runs: feeds what the recorder
// captured to the stream "dictation" and answers its text with the markers; "" when there is
// nothing to do.
core::TextResult<std::string> process_audio_chunk(app_state::AppState& state);

}  // namespace kelvra::live
