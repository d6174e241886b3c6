// The meeting job: the meeting was transcribed live and its speaker-turns file written when
// it stopped; the job runs the meeting's pipeline over that text and records the results in
// the meeting's history item (the same id as the job).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "automation/pipeline_store.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/job_steps.hpp"
#include "jobs/llm_steps.hpp"
#include "paths/artifact_paths.hpp"
#include "records/pipeline.hpp"
#include "state/history_store.hpp"
#include "state/text_file.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;

// A coroutine that holds ctx and job by reference, so the caller must keep both alive until it
// finishes. Failures come back as text, and those before the history block leave the meeting's
// entry as this function found it.
JobResult run_meeting_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                          records::Job& job) {
  const fs::path base = paths::recording_base(fs::path(job.file_path));
  const fs::path turns_file = paths::artifact_path(base, paths::artifact::kSpeakerTurns);
  const fs::path diarized_file = paths::artifact_path(base, paths::artifact::kDiarized);

  // The turns file is required, so its absence ends the job before a pipeline is looked up or a
  // model prepared.
  auto turns = state::read_text_file(turns_file);
  if (!turns) co_return std::unexpected(fmt::format("Failed to read speaker-turns.txt: {}", turns.error().display()));
  core::log_info(automation::kQueueTarget, "[QUEUE] Meeting job: read {} chars from {}", turns->size(), turns_file.string());

  std::error_code ec;
  // With the error code passed in, a path that cannot be examined yields false instead of
  // throwing, and is treated like a missing file.
  const bool has_diarization = fs::exists(diarized_file, ec);
  if (!has_diarization)
    core::log_info(automation::kQueueTarget, "[QUEUE] Meeting job: no diarized.json found \u2014 skipping speaker-dependent steps");

  std::optional<records::Pipeline> pipeline;
  if (job.pipeline_id) {
    // The store stays locked only for this branch. The pipeline found is kept in the local
    // optional, so no store lock is held across the awaits below.
    auto store = core::lock_or_text(state->pipeline_store);
    if (!store) co_return std::unexpected(fmt::format("Pipeline store lock error: {}", store.error()));
    pipeline = automation::find_pipeline(**store, *job.pipeline_id);
  } else if (job.llm_shortcut_id) {
    pipeline = legacy_pipeline_for_job(*job.llm_shortcut_id, job);
  }
  // Reached with neither id set, and also when the named pipeline is not found in the store.
  if (!pipeline) co_return std::unexpected(std::string("Meeting job has no pipeline_id or llm_shortcut_id"));

  if (!has_diarization) {
    for (auto& step : pipeline->steps)
      if (records::step_kind(step.type).needs_speakers) step.enabled = false;
  }
  // This comes after the speaker steps are switched off and before the model is prepared, so that
  // preparation sees the final set of enabled steps. The returned flag later picks the history
  // status and the extra event.
  auto skipped = apply_no_ai_mode(*state, *pipeline, SkippingJob::meeting);
  if (!skipped) co_return std::unexpected(skipped.error());
  const bool llm_skipped = *skipped;
  {
    auto prepared = co_await prepare_llm_for_pipeline(state, *pipeline);
    if (!prepared) co_return std::unexpected(prepared.error());
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Meeting job: executing pipeline '{}' ({} steps, skip_core=true, has_diarization={})",
                 pipeline->name, pipeline->steps.size(), has_diarization);

  // The speaker-turns text serves twice, as transcript and as speaker turns. The last argument is
  // skip_core, because the live meeting already did the transcribing and diarizing.
  StepRunContext step_ctx{*turns, *turns, base, job, ctx.app, state, ctx.current_job, *pipeline, true};
  auto outputs = co_await run_pipeline_llm_steps(std::move(step_ctx));
  if (!outputs) co_return std::unexpected(outputs.error());

  job.current_step = "Saving";
  job.progress = 90;
  ctx.publish(job);
  {
    // One lock covers both reading the listed paths and updating the entry, so no other holder can
    // change the list in between. It is taken after the last await.
    auto history = core::lock_or_recover(state->history_store);
    std::vector<std::string> listed;
    for (const auto& item : state::history_list_items(*history)) {
      if (item.id == job.id && item.artifact_paths) listed = *item.artifact_paths;
    }
    // Each path once: the entry may list some already, and the steps may return one twice.
    std::vector<std::string> fresh;
    // With "a" already listed and the steps returning "a", "b", "b", only one "b" is added.
    for (const auto& p : outputs->artifact_paths) {
      if (std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
      if (std::find(fresh.begin(), fresh.end(), p) != fresh.end()) continue;
      fresh.push_back(p);
    }
    const auto status = llm_skipped ? records::PostprocessingStatus::skipped : records::PostprocessingStatus::completed;
    std::optional<std::vector<std::string>> added;
    // With nothing new, the update gets no list at all rather than an empty one.
    if (!fresh.empty()) added = std::move(fresh);
    if (auto updated = state::history_update_postprocessing(*history, job.id, status, outputs->text, std::move(added));
        !updated)
      co_return std::unexpected(core::app_error_to_string(std::move(updated.error())));
    // A title that cannot be stored does not fail the job, since the results are already recorded.
    if (outputs->title) (void)state::history_set_title(*history, job.id, *outputs->title);
  }
  // The history lock has been released by now, so a listener that reads the history at once does
  // not wait on this job. If the sink is gone, the job still succeeds.
  if (auto sink = ctx.app.lock()) {
    (void)sink->emit_all(events::kHistoryUpdated, "null");
    if (llm_skipped) (void)sink->emit_all(events::kJobLlmSkipped, core::json_string(job.id));
  }
  co_return core::TextResult<>{};
}

}  // namespace kelvra::jobs
