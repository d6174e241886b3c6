#include "jobs/job_diarizer.hpp"

#include <algorithm>

#include "automation/queue.hpp"
#include "core/log.hpp"
#include "jobs/job_transcription.hpp"

namespace kelvra::jobs {

std::uint64_t job_diarizer_progress(DiarizerRange range, std::size_t chunk, std::size_t chunks) {
  const double share = chunks == 0 ? 1.0 : static_cast<double>(chunk) / static_cast<double>(chunks);
  const double value = range == DiarizerRange::post_hoc ? 20.0 + 35.0 * share : 40.0 + 30.0 * share;
  return static_cast<std::uint64_t>(std::clamp(value, 0.0, 255.0));
}

core::TextResult<JobDiarization> run_job_diarizer(const OpenDiarizer& open, const std::filesystem::path& model_path,
                                                  std::span<const float> samples, core::EventSink* app,
                                                  std::string_view job_id, DiarizerRange range) {
  if (!open) return std::unexpected(std::string("No diarizer is available"));
  auto diarizer = open(model_path);
  if (!diarizer) return std::unexpected(core::app_error_to_string(std::move(diarizer.error())));
  JobDiarization out;
  const std::size_t chunks = (samples.size() + kJobDiarizerChunkSamples - 1) / kJobDiarizerChunkSamples;
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t from = k * kJobDiarizerChunkSamples;
    const std::size_t n = std::min(kJobDiarizerChunkSamples, samples.size() - from);
    auto found = (*diarizer)->process_chunk(samples.subspan(from, n), 16000);
    if (found) {
      out.segments.insert(out.segments.end(), found->begin(), found->end());
    } else {
      core::log_error(automation::kQueueTarget, "[DIARIZATION] Chunk error: {}",
                      core::app_error_to_string(std::move(found.error())));
    }
    emit_job_progress(app, job_id, job_diarizer_progress(range, k + 1, chunks));
  }
  out.pairs = (*diarizer)->speaker_similarity_pairs();
  diarizer->reset();
  return out;
}

}  // namespace kelvra::jobs
