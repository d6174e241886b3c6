// The language-model speaker assignment job: speakers for a recording already in the history,
// named by the language model from the wording of the transcript segments a transcription
// saved beside it, instead of by the acoustic diarizer. The segments go to the model in
// batches of 40, each prompt naming the speakers found so far, so the batches run one after
// another.

#include "jobs/llm_speaker_assignment.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "diarization/speaker_turns.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/job_llm.hpp"
#include "jobs/job_steps.hpp"
#include "jobs/post_hoc_diarization.hpp"
#include "llm/speaker_correction.hpp"
#include "records/diarization.hpp"
#include "records/history_item.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;
using records::Job;
using records::TranscriptSegment;

namespace {

// Stands in for the lock's own error at both places where a failed history lock ends the job, so
// the job reports the same text from either.
constexpr std::string_view kPoisonedHistory = "poisoned lock: another task failed inside";

// Fits only functions that return core::TextResult<>; assign_in_batches carries a value and builds
// its std::unexpected itself.
core::TextResult<> assignment_failure(std::string text) { return std::unexpected(std::move(text)); }

// Both fields are set before the one publish, so a listener does not see a new step with the old
// percentage. The job passes 5, 20, 85 and 95 through here; assign_in_batches fills the range from
// 20 to 80.
void assignment_step(const automation::JobContext& ctx, Job& job, std::string_view step, std::uint8_t progress) {
  job.current_step = std::string(step);
  job.progress = progress;
  ctx.publish(job);
}

// The item marked "failed" under the strict history lock; the update's error is the job's.
core::TextResult<> mark_entry_failed(app_state::AppState& state, const std::string& entry_id) {
  // The lock is held until this function returns, so callers send the history event with the lock
  // free. A caller that gets an error from here returns it in place of its own message and sends
  // no event.
  auto history = core::lock_or_err(*state.history_store);
  if (!history) return assignment_failure(std::string(kPoisonedHistory));
  if (auto updated = state::history_update_postprocessing(**history, entry_id, records::PostprocessingStatus::failed,
                                                          std::nullopt, std::nullopt);
      !updated)
    return assignment_failure(core::app_error_to_string(std::move(updated.error())));
  return {};
}

// The sink is held weakly: once it is gone the call does nothing. The payload is a JSON null, so
// listeners learn that the history changed but not which item.
void emit_history_updated(const automation::JobContext& ctx) {
  if (auto sink = ctx.app.lock()) (void)sink->emit_all(events::kHistoryUpdated, "null");
}

// The speakers the model names, batch by batch, each batch told the speakers named so far; a
// failed call marks the entry failed and ends the job.
core::Task<core::TextResult<std::vector<std::optional<std::uint64_t>>>> assign_in_batches(
    const automation::JobContext& ctx, app_state::AppState& state, Job& job, const std::string& entry_id,
    const std::vector<TranscriptSegment>& segments, const SpeakerAssignmentCall& ask) {
  const std::size_t count = segments.size();
  // Rounded up, with at least one round: 81 segments give (81 + 39) / 40 = 3 batches of 40, 40 and
  // 1. No segments give one empty batch.
  const std::size_t batches = std::max<std::size_t>(1, (count + kSpeakerAssignmentBatch - 1) / kSpeakerAssignmentBatch);
  std::vector<std::optional<std::uint64_t>> assigned;
  assigned.reserve(count);
  for (std::size_t i = 0; i < batches; ++i) {
    const std::size_t first = i * kSpeakerAssignmentBatch;
    const std::size_t last = std::min(count, first + kSpeakerAssignmentBatch);
    const std::vector<TranscriptSegment> batch(segments.begin() + static_cast<std::ptrdiff_t>(std::min(first, count)),
                                               segments.begin() + static_cast<std::ptrdiff_t>(last));
    // The batch's first index in the whole list goes in here and again to parse_llm_turn_speakers
    // below. The two must stay equal, or the numbers in the answer would be matched to the wrong
    // segments.
    const std::string turns = llm::format_numbered_turns(batch, first);
    if (core::ascii_trim(turns).empty()) {
      // Nothing to judge, so no model call. One empty entry per segment is still added, because
      // assigned is matched to the segments by position and a gap would shift the speakers after
      // it.
      assigned.insert(assigned.end(), batch.size(), std::nullopt);
      continue;
    }
    // Rebuilt for each batch from all the answers so far, and sorted first because std::unique
    // removes only neighbouring duplicates. Entries 2, none, 0, 2 become 0, 2; the first batch
    // starts with an empty list.
    std::vector<std::uint64_t> known;
    for (const auto& speaker : assigned)
      if (speaker) known.push_back(*speaker);
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    auto answer = co_await ask(llm::build_speaker_identification_prompt(known), turns);
    if (!answer) {
      // The mark is best-effort here: the model's failure is what the job reports.
      if (auto history = core::lock_or_err(*state.history_store)) {
        (void)state::history_update_postprocessing(**history, entry_id, records::PostprocessingStatus::failed,
                                                   std::nullopt, std::nullopt);
      }
      emit_history_updated(ctx);
      co_return std::unexpected(fmt::format("LLM speaker assignment failed: {}", answer.error()));
    }
    auto parsed = llm::parse_llm_turn_speakers(*answer, first, batch.size());
    assigned.insert(assigned.end(), parsed.begin(), parsed.end());
    // Multiplied before dividing, since integer division would otherwise drop the fraction: 3
    // batches show 40, 60 and 80. A blank batch skipped above publishes nothing.
    job.progress = static_cast<std::uint8_t>(20 + 60 * (i + 1) / batches);
    ctx.publish(job);
  }
  co_return assigned;
}

// The diarized transcript and its word times beside the recording; the files to list.
std::vector<std::string> save_llm_diarization(const fs::path& out_dir, const std::string& stem,
                                              const records::DiarizedTranscript& transcript) {
  std::vector<std::string> artifacts;
  const fs::path diarized = out_dir / (stem + ".diarized.json");
  // A transcript that cannot be serialized or written is logged and left out of the returned list,
  // and the job goes on. Only a file that was written is pushed, so the history is not given a
  // path without a file.
  if (auto text = records::serialize_diarized_transcript(transcript); !text) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to serialize LLM diarized output: {}", text.error());
  } else if (auto written = state::atomic_write(diarized, *text); !written) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save LLM diarized output: {}",
                    written.error().display());
  } else {
    artifacts.push_back(diarized.string());
  }
  // Written whatever happened to the transcript above, and not part of the returned list.
  diarization::save_word_timestamps(out_dir / (stem + ".word-timestamps.json"), transcript.turn_words);
  return artifacts;
}

}  // namespace

// Takes the maximum over all segments instead of the last one, so their order does not matter.
// Ends of 4.0, infinity and 9.5 give 9.5; starting from 0 keeps negative ends out.
float segments_duration(const std::vector<TranscriptSegment>& segments) {
  double longest = 0;
  for (const auto& s : segments)
    if (std::isfinite(s.end_time)) longest = std::max(longest, s.end_time);
  return static_cast<float>(longest);
}

// Runs from the saved segments to the updated history entry. The context, job and call are
// references held across suspensions, so the caller must keep them alive until the task ends, as
// run_llm_speaker_assignment_job does by awaiting it.
core::Task<core::TextResult<>> run_llm_speaker_assignment(const automation::JobContext& ctx,
                                                          std::shared_ptr<app_state::AppState> state, Job& job,
                                                          const SpeakerAssignmentCall& ask) {
  if (!job.source_id) co_return assignment_failure("LLM diarization job requires source_id (history item ID)");
  const std::string entry_id = *job.source_id;

  assignment_step(ctx, job, "Loading transcript", 5);
  const fs::path file(job.file_path);
  const std::string stem = file.stem().string();
  const fs::path cache = segments_cache_path(file);
  std::error_code ec;
  // With the error code this form does not throw: a path that cannot be queried counts as missing
  // and gives the same message.
  if (!fs::exists(cache, ec)) {
    co_return assignment_failure(
        "No saved transcript segments for this recording. Run audio diarization once (or re-transcribe) to generate "
        "them, then try LLM diarization.");
  }
  auto read = read_segments_cache(cache);
  if (!read) co_return assignment_failure(std::move(read.error()));
  const std::vector<TranscriptSegment> segments = std::move(*read);
  const float duration = segments_duration(segments);

  {
    // Prepared only after the segments have been read, so a recording without a usable transcript
    // fails before the engine is touched.
    auto prepared = co_await ensure_llm_engine_for_job(state);
    if (!prepared) co_return assignment_failure(std::move(prepared.error()));
  }

  assignment_step(ctx, job, "Assigning speakers (LLM)", 20);
  auto assigned = co_await assign_in_batches(ctx, *state, job, entry_id, segments, ask);
  // The entry is already marked and the event sent inside assign_in_batches, so the error is only
  // passed on.
  if (!assigned) co_return std::unexpected(std::move(assigned.error()));

  // One named segment is enough to go on. An empty list also ends here, since none_of is true for
  // it.
  if (std::none_of(assigned->begin(), assigned->end(), [](const auto& s) { return s.has_value(); })) {
    if (auto marked = mark_entry_failed(*state, entry_id); !marked) co_return marked;
    emit_history_updated(ctx);
    co_return assignment_failure(
        "LLM diarization failed: could not parse speaker assignments from the model output (malformed or truncated "
        "JSON).");
  }

  assignment_step(ctx, job, "Building diarized transcript", 85);
  auto applied = llm::apply_llm_turn_speakers(segments, *assigned);
  const auto transcript = diarization::build_diarized_transcript(job.file_path, duration, std::move(applied.words),
                                                                 std::move(applied.segments), 0.0F);
  if (transcript.turns.empty()) {
    if (auto marked = mark_entry_failed(*state, entry_id); !marked) co_return marked;
    emit_history_updated(ctx);
    co_return assignment_failure("LLM diarization produced no speaker turns for this recording.");
  }

  // The names come from the recording's stem, so talk.mp3 gives talk.diarized.json, placed in the
  // job's output folder or else beside the segments cache.
  const fs::path out_dir = job.output_dir ? fs::path(*job.output_dir) : cache.parent_path();
  const std::vector<std::string> artifacts = save_llm_diarization(out_dir, stem, transcript);

  assignment_step(ctx, job, "Updating history", 95);
  {
    // Listing the items, picking the unlisted files and updating happen under one lock, so the
    // list cannot change between the comparison and the write. The block ends before the event is
    // sent.
    auto history = core::lock_or_err(*state->history_store);
    if (!history) co_return assignment_failure(std::string(kPoisonedHistory));
    auto fresh = unlisted_artifacts(state::history_list_items(**history), entry_id, artifacts);
    if (auto updated = state::history_update_postprocessing(**history, entry_id, records::PostprocessingStatus::completed,
                                                            std::nullopt, std::move(fresh));
        !updated)
      co_return assignment_failure(core::app_error_to_string(std::move(updated.error())));
  }
  emit_history_updated(ctx);
  core::log_info(automation::kQueueTarget, "[QUEUE] LLM diarization completed for history item {}", entry_id);
  co_return core::TextResult<>{};
}

JobResult run_llm_speaker_assignment_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                         Job& job) {
  // The call takes its own copy of the state pointer, so the move of state below does not empty
  // it. It lives in this coroutine's frame, which outlasts the awaited run.
  const SpeakerAssignmentCall ask = [id = job.id, app = ctx.app, state](std::string system, std::string user) {
    return run_job_llm(id, std::move(system), std::move(user), app, state, false);
  };
  co_return co_await run_llm_speaker_assignment(ctx, std::move(state), job, ask);
}

}  // namespace kelvra::jobs
