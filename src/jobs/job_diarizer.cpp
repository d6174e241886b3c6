/*
 * Runs a diarizer over a recording, gives the recognised words their speakers and writes the
 * results beside each other in one folder. The three stages are separate calls: run_job_diarizer
 * yields raw segments and similarity pairs, align_speakers turns the segments and the words into a
 * transcript, and save_diarization_files takes that result together with the pairs. The
 * DiarizerRange passed along sets the progress scale in the first stage and the wording of the log
 * in the last.
 */
#include "jobs/job_diarizer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "automation/queue.hpp"
#include "core/log.hpp"
#include "diarization/alignment.hpp"
#include "diarization/speaker_turns.hpp"
#include "jobs/job_transcription.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::jobs {

// The fraction is cut off, not rounded: chunk 1 of 3 gives 31 for post_hoc (20 + 11.67) and 50 for
// in_job. With no chunks the share counts as complete, giving 55 or 70.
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
  // Rounds up so that a short tail gets its own chunk: 400000 samples make 3 chunks, the last of
  // 80000. Empty audio makes none, so no progress is sent.
  const std::size_t chunks = (samples.size() + kJobDiarizerChunkSamples - 1) / kJobDiarizerChunkSamples;
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t from = k * kJobDiarizerChunkSamples;
    const std::size_t n = std::min(kJobDiarizerChunkSamples, samples.size() - from);
    // One diarizer instance takes the chunks in order, each a view into the caller's samples, not
    // a copy.
    auto found = (*diarizer)->process_chunk(samples.subspan(from, n), 16000);
    if (found) {
      out.segments.insert(out.segments.end(), found->begin(), found->end());
    } else {
      core::log_error(automation::kQueueTarget, "[DIARIZATION] Chunk error: {}",
                      core::app_error_to_string(std::move(found.error())));
    }
    // Sent after a failed chunk too, so progress still reaches the end of its range.
    emit_job_progress(app, job_id, job_diarizer_progress(range, k + 1, chunks));
  }
  // Must be read after the last chunk and before the reset below destroys the diarizer.
  out.pairs = (*diarizer)->speaker_similarity_pairs();
  // The arrow reaches the unique_ptr inside the result, so this frees the diarizer itself; it does
  // not call a reset method on it.
  diarizer->reset();
  return out;
}

AlignedSpeakers align_speakers(const std::vector<records::WordSpan>& words,
                               const std::vector<records::SpeakerSegment>& raw_segments, const std::string& audio_file,
                               float duration_sec) {
  auto merged = diarization::merge_segments(raw_segments);
  diarization::reconcile_chunk_artifact_speakers(merged);
  // Merged a second time because the reconciliation works on the list in place, after the first
  // merge has already run.
  merged = diarization::merge_segments(merged);
  auto filled = diarization::fill_segment_gaps(merged);
  auto aligned = diarization::assign_words_to_segments(words, filled, true);
  // Has to come before the transcript is built, which takes its words from this smoothed list. The
  // report dates from the assignment above, as smoothing is given only the words.
  diarization::smooth_speaker_flips(aligned.words);
  auto transcript =
      diarization::build_diarized_transcript(audio_file, duration_sec, aligned.words, filled, aligned.timing_offset_sec);
  return {std::move(transcript), std::move(aligned.report), std::move(filled)};
}

SavedDiarization save_diarization_files(const std::filesystem::path& out_dir, const std::string& stem,
                                        const AlignedSpeakers& aligned,
                                        const std::vector<diarization::SpeakerSimilarityPair>& pairs, DiarizerRange job) {
  namespace fs = std::filesystem;
  // Affects log lines only; file names and contents are the same for both jobs.
  const bool post_hoc = job == DiarizerRange::post_hoc;
  SavedDiarization saved;
  const auto& transcript = aligned.transcript;

  const fs::path diarized = out_dir / (stem + ".diarized.json");
  // The write is attempted only when serialising succeeded, and the path joins the artifacts only
  // when the write did too.
  if (auto text = records::serialize_diarized_transcript(transcript); !text) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to serialize diarized output: {}", text.error());
  } else if (auto written = state::atomic_write(diarized, *text); !written) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save diarized output: {}", written.error().display());
  } else {
    if (post_hoc) {
      core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarized output saved to {}", diarized.string());
    } else {
      core::log_info(automation::kQueueTarget, "[QUEUE] Diarized output saved to {}", diarized.string());
    }
    saved.artifacts.push_back(diarized.string());
  }

  // Written beside the others but not added to the artifacts.
  diarization::save_word_timestamps(out_dir / (stem + ".word-timestamps.json"), transcript.turn_words);

  const fs::path debug = out_dir / (stem + ".diarization-debug.json");
  {
    const std::string text = records::serialize_diarization_debug_report(aligned.report);
    bool ok = false;
    if (FILE* f = std::fopen(debug.c_str(), "wb")) {
      ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      // fclose stands first so that it runs even after a short write; it also flushes, so a full
      // disk may show up only here.
      ok = std::fclose(f) == 0 && ok;
    }
    if (!ok) {
      core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save debug output: {}",
                      std::generic_category().message(errno));
    } else {
      if (!post_hoc) core::log_info(automation::kQueueTarget, "[QUEUE] Debug info saved to {}", debug.string());
      saved.artifacts.push_back(debug.string());
    }
  }

  // Computed from the gap-filled segments; only the transitions go into the report.
  const auto stats = diarization::compute_speaker_stats(aligned.segments);
  const std::string report = diarization::format_diarization_report(transcript.turns, pairs, stats.transitions);
  const fs::path turns_file = out_dir / (stem + ".speaker-turns.txt");
  if (auto written = state::atomic_write(turns_file, report); !written) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save speaker turns: {}", written.error().display());
  } else {
    saved.artifacts.push_back(turns_file.string());
    // Set only once the turns file is written, so the caller can tell this file apart from the
    // other artifacts.
    saved.turns_saved = true;
    if (post_hoc) {
      core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc speaker turns saved to {}", turns_file.string());
    } else {
      core::log_info(automation::kQueueTarget, "[QUEUE] Speaker turns saved to {}", turns_file.string());
    }
  }
  return saved;
}

}  // namespace kelvra::jobs
