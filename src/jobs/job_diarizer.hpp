#pragma once
// The diarizer run over a job's whole audio, shared by the in-job diarization of a
// transcription job and by the post-hoc diarization job; each reports its own progress range.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "diarization/diarizer.hpp"
#include "records/diarization.hpp"

namespace kelvra::jobs {

inline constexpr std::size_t kJobDiarizerChunkSamples = 160000;  // 10 s at 16 kHz

// Which job runs the diarizer: its "job-progress" after chunk k of n.
enum class DiarizerRange {
  post_hoc,  // 20 + 35 × k ÷ n
  in_job,    // 40 + 30 × k ÷ n
};
std::uint64_t job_diarizer_progress(DiarizerRange range, std::size_t chunk, std::size_t chunks);

using OpenDiarizer =
    std::function<core::Result<std::unique_ptr<diarization::Diarizer>>(const std::filesystem::path& model_path)>;

struct JobDiarization {
  std::vector<records::SpeakerSegment> segments;  // in order of discovery
  std::vector<diarization::SpeakerSimilarityPair> pairs;
};

// Blocking: the diarizer over the samples (one channel, 16 kHz) in 10-s chunks; a failed
// chunk is logged and contributes nothing. The diarizer is released before this returns.
core::TextResult<JobDiarization> run_job_diarizer(const OpenDiarizer& open, const std::filesystem::path& model_path,
                                                  std::span<const float> samples, core::EventSink* app,
                                                  std::string_view job_id, DiarizerRange range);

}  // namespace kelvra::jobs
