#pragma once
// The post-hoc diarization job: speaker labels for a recording that is already in the history.
// It decodes the recording, takes the transcript segments a transcription saved beside it (or
// transcribes it once with the loaded streaming model when there are none), runs the diarizer
// over the audio, aligns the words to the speakers, writes the diarization files and marks the
// history item. Unlike the diarization inside a transcription job, every failure of the
// runtime, the model or the diarizer ends this job.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "jobs/runner.hpp"
#include "records/job.hpp"
#include "records/transcript.hpp"

namespace kelvra::recognizers {
struct Transcriber;
}

namespace kelvra::jobs {

// The segments file a transcription writes beside the recording: the recording's folder ("."
// when it has none) and its stem. The job's output folder plays no part.
std::filesystem::path segments_cache_path(const std::filesystem::path& file_path);

// The segments of that file; fails with "Failed to read transcription segments: ..." or
// "Failed to parse transcription segments: ...".
core::TextResult<std::vector<records::TranscriptSegment>> read_segments_cache(const std::filesystem::path& path);

// Samples of `channels` interleaved channels at `sample_rate` as one channel at 16 kHz.
core::TextResult<std::vector<float>> to_mono_16k(std::vector<float> samples, std::uint32_t channels,
                                                 std::uint32_t sample_rate);

// Blocking, under the transcriber's lock for the whole run: the samples (one channel, 16 kHz)
// transcribed once by the loaded streaming model with its pause detection off (restored
// afterwards), publishing the job's progress from 7 to 18.
core::TextResult<std::vector<records::TranscriptSegment>> recognize_for_diarization(
    const core::SharedSlot<std::shared_ptr<recognizers::Transcriber>>& transcriber, std::span<const float> samples,
    std::shared_ptr<core::EventSink> app, const std::string& job_id);

core::Task<core::TextResult<>> run_post_hoc_diarization(const automation::JobContext& ctx,
                                                        std::shared_ptr<app_state::AppState> state, records::Job& job,
                                                        const JobEnvironment& env);

}  // namespace kelvra::jobs
