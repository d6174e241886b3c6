#pragma once
// Transcribing an audio file the user picked: the checks, decoding, the saved Ogg/Opus copy
// in the recordings folder, and the detached "file-transcription" thread that runs the
// stand-alone transcriber, or the offline model when the settings ask for it, over the samples
// (both channels apart when asked), stores the transcript as a history item and reports each
// step through events.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::core {
class EventSink;
}
namespace kelvra::app_state {
class AppState;
}
namespace kelvra::audio {
struct DecodedAudio;
}
namespace kelvra::recognizers {
struct Transcriber;
}
namespace kelvra::state {
struct HistoryStore;
}

namespace kelvra::live {

inline constexpr std::string_view kFileTranscriptionTarget = "nuvrel_kelvra::commands::file_transcription";
inline constexpr std::string_view kFileTranscriptionThread = "file-transcription";

inline constexpr std::string_view kTranscriberNotLoaded = "Transcriber model not loaded. Please select a model.";
inline constexpr std::string_view kTranscriberLost = "Transcriber lost";
inline constexpr std::string_view kTranscriptionStarted = "Transcription started";
// {} is the upper-case language of the active model.
inline constexpr std::string_view kNoOfflineModel =
    "No offline model for the language '{}' was found. Download the offline model, or turn off \"Files with the "
    "offline model\" in the settings.";
inline constexpr std::string_view kNoOfflineVad =
    "The voice-activity model silero_vad.onnx is missing and could not be downloaded. Check the internet "
    "connection, or turn off \"Files with the offline model\" in the settings.";

inline constexpr std::string_view kStatusLeft = "Processing Channel 1 (Left)...";
inline constexpr std::string_view kStatusRight = "Processing Channel 2 (Right)...";
inline constexpr std::string_view kStatusMono = "Processing Audio...";

// What the thread receives, by value.
struct FileTranscriptionRequest {
  std::shared_ptr<core::EventSink> app;
  std::shared_ptr<const audio::DecodedAudio> audio;
  std::filesystem::path copy_path;
  bool separate_channels = false;
  core::SharedSlot<std::shared_ptr<recognizers::Transcriber>> transcriber;
  core::SharedSlot<state::HistoryStore> history_store;
  // Set when the offline model transcribes the file instead of the transcriber.
  std::optional<std::filesystem::path> offline_model;
  std::optional<std::filesystem::path> offline_vad;
};

// The body of the command: refuses while a meeting records or dictation types, decodes the
// file and writes its copy on the blocking pool, checks that a transcriber is loaded (or, with
// "use_offline_model_for_file_upload" on, finds the offline model of the active model's
// language and its voice-activity model as a job does: kNoOfflineModel, kNoOfflineVad), starts
// the thread and answers "Transcription started". The language is accepted and not used.
core::Task<core::TextResult<std::string>> transcribe_file(std::shared_ptr<shell::Shell> app,
                                                                   std::shared_ptr<app_state::AppState> state,
                                                                   std::string path, bool separate_channels,
                                                                   std::optional<std::string> language);

// The thread's body: holds the transcriber slot for the whole run (the offline model needs
// none); the outcome is events only.
void run_file_transcription(FileTranscriptionRequest request);

// The samples the saved copy holds: mono and stereo files as decoded; a file of more than two
// channels as two equal channels of its mono mix (its interleaved frames would otherwise be
// read as pairs, which garbles the audio and stretches its length).
std::vector<float> copy_samples(std::span<const float> interleaved, std::uint32_t channels);
// 1 for a mono file, 2 for every other.
std::uint32_t copy_channels(std::uint32_t channels);

// Writes the saved copy (Ogg/Opus) of decoded audio. Errors: "Failed to create recording: ",
// "Failed to write samples: " or "Failed to finish recording: " with the recorder's text.
core::TextResult<> write_file_copy(const std::filesystem::path& path, const audio::DecodedAudio& audio);

}  // namespace kelvra::live
