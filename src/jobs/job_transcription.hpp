#pragma once
// The two ways a job's audio becomes transcript segments. The offline path runs the engine's
// streaming-offline decoder (a high-accuracy offline model of the active model's language and
// a voice-activity model, fetched once when missing) over the file, reporting progress and
// the words after each decoded utterance; anything missing or failing there gives nothing, and
// the job falls back to the streaming path, which feeds the decoded samples in 0.1-s chunks
// to the job's own stream of the transcriber pool and stops early when a meeting starts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"
#include "records/transcript.hpp"
#include "recognizers/offline_decode.hpp"
#include "speech-binding/offline_tolva.hpp"

namespace kelvra::recognizers {
class TranscriberPool;
}

namespace kelvra::jobs {

inline constexpr std::string_view kOfflineSourceApp = "Offline";
inline constexpr std::string_view kStreamingSourceApp = "Automation";
inline constexpr std::uint32_t kOfflineStartProgress = 35;
inline constexpr double kOfflineChunkSeconds = 24.0;
inline constexpr std::uint64_t kOfflineChunksWithoutDuration = 3;
inline constexpr std::size_t kStreamingChunkSamples = 1600;

// "job-progress" {"id", "progress"} and, when a step is given, "step".
void emit_job_progress(core::EventSink* sink, std::string_view job_id, std::uint64_t progress,
                       std::optional<std::string_view> step = std::nullopt);
// A "system-log" line for the pages' log panel.
void emit_system_log(core::EventSink* sink, std::string_view line);

// Sub-word tokens joined into words (the offline decoder's, in recognizers/offline_decode.hpp).
using recognizers::group_bpe_tokens;

// Sentence segments of at least three words, closed after a word ending in ".", "!" or "?".
std::vector<records::TranscriptSegment> build_offline_segments(const std::vector<records::TimestampedWord>& words);
// The same within each utterance, and closed at the end of each: speech without sentence
// marks still comes out one segment per utterance rather than one for the whole file.
std::vector<records::TranscriptSegment> build_offline_segments(
    const std::vector<std::vector<records::TimestampedWord>>& utterances);

// 35 + 55 × min(chunk ÷ expected, 1); 90 when nothing is expected.
std::uint32_t offline_chunk_progress(std::uint64_t chunk, std::uint64_t expected_chunks);
// The offline chunks (kOfflineChunkSeconds each) that the decoded audio has reached, at most
// the expected count: the engine reports utterances, which are no measure of the file.
std::uint64_t offline_chunks_reached(std::uint32_t audio_ms, std::uint64_t expected_chunks);

struct OfflineDecoderInputs {
  std::weak_ptr<core::EventSink> app;
  std::string job_id;
  std::filesystem::path audio_path;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> vad_model_path;
  std::uint64_t expected_chunks = kOfflineChunksWithoutDuration;
};

// What the decoder heard: the whole file's result and the words of each utterance.
using recognizers::OfflineDecoded;

// Blocking: the decoder over the file. The engine calls back once per utterance with that
// utterance's words: each call reports the progress and sends the utterance's words.
core::TextResult<OfflineDecoded> run_offline_decoder(const OfflineDecoderInputs& in);

// The offline path; nothing when it cannot be taken or fails (it says why in the log and in
// "system-log" lines). vad_url: where the voice-activity model is fetched from when missing.
core::Task<std::optional<std::vector<records::TranscriptSegment>>> transcribe_job_offline(
    std::weak_ptr<core::EventSink> app, std::shared_ptr<app_state::AppState> state, const records::Job& job,
    std::string vad_url);

struct StreamingInputs {
  core::SharedSlot<recognizers::TranscriberPool> pool;
  std::string stream_name;
  std::span<const float> samples;  // one channel, 16 kHz
  // Whether a meeting has asked the job to stop.
  std::function<bool()> interrupted;
  std::weak_ptr<core::EventSink> app;
  std::string job_id;
  // Each finished segment is also sent as "job-transcript-segment".
  bool emit_segments = false;
};

// Blocking: the segments in order, or the error ("__MEETING_INTERRUPTED__" when a meeting
// starts). The pool's lock is taken for each chunk alone, so that a dictation or a meeting
// that starts meanwhile finds the pool free at once.
core::TextResult<std::vector<records::TranscriptSegment>> run_job_streaming_transcription(const StreamingInputs& in);

// "job-transcript-segment" {"endTime", "id", "startTime", "text"}.
void emit_transcript_segment(core::EventSink* sink, std::string_view job_id, const records::TranscriptSegment& segment);

}  // namespace kelvra::jobs
