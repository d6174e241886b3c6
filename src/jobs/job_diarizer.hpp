#pragma once
// The diarizer run over a job's whole audio, shared by the in-job diarization of a
// transcription job and by the post-hoc diarization job; each reports its own progress range.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "diarization/diarizer.hpp"
#include "records/diarization.hpp"
#include "records/transcript.hpp"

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

// The diarizer's segments consolidated and the words given their speakers: the diarized
// transcript of the recording, the alignment's report and the gap-filled segments.
struct AlignedSpeakers {
  records::DiarizedTranscript transcript;
  records::DiarizationDebugReport report;
  std::vector<records::SpeakerSegment> segments;
};
AlignedSpeakers align_speakers(const std::vector<records::WordSpan>& words,
                               const std::vector<records::SpeakerSegment>& raw_segments, const std::string& audio_file,
                               float duration_sec);

struct SavedDiarization {
  std::vector<std::string> artifacts;  // the files written that the history lists
  bool turns_saved = false;
};
// The diarized transcript, word timestamps, debug report and speaker-turns report of a
// recording, named by its stem, in out_dir. A file that cannot be serialised or written is
// logged and left out; the others are still written. The job names itself in the log lines.
SavedDiarization save_diarization_files(const std::filesystem::path& out_dir, const std::string& stem,
                                        const AlignedSpeakers& aligned,
                                        const std::vector<diarization::SpeakerSimilarityPair>& pairs, DiarizerRange job);

}  // namespace kelvra::jobs
