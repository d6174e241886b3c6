#pragma once
// Transcribing a whole buffer through the standalone transcriber, and the two readers of
// the recogniser's result JSON.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/transcript.hpp"
#include "recognizers/transcriber.hpp"

namespace kelvra::core {
class EventSink;
}

namespace kelvra::recognizers {

inline constexpr std::string_view kTranscribeTarget = "nuvrel_kelvra::transcribe";
inline constexpr std::size_t kTranscribeChunkSamples = 1600;

// Called with the fraction of the samples processed (0 to 1) once every ten chunks.
using ProgressReporter = std::function<void(double)>;

// The reporters of the callers: "file-transcription-progress" with the fraction, with
// 0.5 × fraction (left channel) or 0.5 + 0.5 × fraction (right channel); "job-progress" with
// {"id": job, "progress": 7 + ⌊11 × fraction⌋} for the diarization re-transcription.
enum class FileProgress { whole_file, left_channel, right_channel };
ProgressReporter file_progress_reporter(std::shared_ptr<core::EventSink> sink, FileProgress part);
ProgressReporter job_progress_reporter(std::shared_ptr<core::EventSink> sink, std::string job_id);

core::TextResult<std::vector<records::TranscriptSegment>> transcribe_samples(
    Transcriber& transcriber, std::span<const float> samples, std::uint32_t sample_rate, records::TranscriptSource source,
    const std::optional<std::string>& source_app, const ProgressReporter& progress);

struct ResultTimes {
  bool valid = false;
  double first = 0;
  double last = 0;
};
ResultTimes parse_result_timestamps(std::string_view json);
std::vector<records::TimestampedWord> parse_result_words(std::string_view json);

}  // namespace kelvra::recognizers
