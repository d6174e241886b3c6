#pragma once
// Replaying a recorded meeting (or any audio file) through recognition and diarization again:
// the file is copied into the recordings folder, decoded, mixed to mono and fed in 20-ms
// chunks to one stream of a dual transcriber and to a streaming diarizer of its own, as fast
// as they take it; then the meeting finalisation turns what came out into the per-recording
// files, a job and a history item. "replay-finished" is the last event of every replay.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/command_results.hpp"

namespace kelvra::shell {
class Shell;
}
namespace kelvra::app_state {
class AppState;
}
namespace kelvra::recognizers {
class DualTranscriber;
}
namespace kelvra::diarization {
struct DiarizationStream;
}

namespace kelvra::live {

inline constexpr std::string_view kReplayDiarizationName = "replay_diarization.jsonl";
inline constexpr std::size_t kReplayChunkSamples = 320;

// What the replay worker receives, by value.
struct ReplayContext {
  std::shared_ptr<shell::Shell> app;
  std::shared_ptr<app_state::AppState> state;
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 16000;
  std::size_t chunk_size = kReplayChunkSamples;
  double duration = 0;  // seconds
  std::string language;
  bool convert_numbers = false;
  bool mixed_mode = false;
  std::vector<std::string> audio_paths;
  // The replay's own transcriber and stream: the worker feeds, drains and removes only these.
  std::shared_ptr<recognizers::DualTranscriber> dual_transcriber;
  std::shared_ptr<diarization::DiarizationStream> diarizer;
};

// The command's body. Holds the state's mode lock for the whole replay, so that no live mode
// starts into the transcriber and diarizer slots it uses; refuses while a meeting or subtitles
// run. Answers when the replay has finished.
core::Task<core::TextResult<records::MeetingRecordingResult>> replay_meeting_audio(
    std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state, std::string path);

// The worker (blocking): feeding, draining, flushing, the finalisation, then "replay-finished".
// The speaker-turns path when that file was written.
std::optional<std::string> run_meeting_replay(ReplayContext context);

}  // namespace kelvra::live
