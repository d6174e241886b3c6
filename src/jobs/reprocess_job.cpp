// The reprocess job: a recording already in the history gets its downstream artefacts again
// (typically after the user renamed speakers) from its corrected transcript or its speaker
// turns, and the history item's list then holds the new files in place of the old ones.

#include "jobs/reprocess_job.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "automation/pipeline_store.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/uuid.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/job_steps.hpp"
#include "jobs/llm_steps.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "state/text_file.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;

namespace {


// Tests the size first, because the subtraction in substr would wrap around for a tail longer than
// the string. An empty tail matches every string.
bool has_suffix(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Derives the three names purely from the text of the path, without looking at the disk, so
// run_reprocess_job has to check which of the files exist. For "rec/talk.diarized.json" the base
// is "rec/talk" and the candidates are "rec/talk.corrected-transcript.txt" and
// "rec/talk.speaker-turns.txt".
ReprocessPaths reprocess_paths(const fs::path& file_path) {
  fs::path folder = file_path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = file_path.filename().string();
  if (name.empty()) name = "output";
  struct Suffix {
    std::string_view text;
    std::size_t min_length;
    bool strictly_longer;
  };
  // The length limits amount to the length of each suffix: 25 characters for the first (more than
  // 24), 14 and 18 for the others. A name that consists of the suffix alone therefore qualifies as
  // well and leaves an empty name.
  for (const Suffix s : {Suffix{".corrected-transcript.txt", 24, true}, Suffix{".diarized.json", 14, false},
                         Suffix{".speaker-turns.txt", 18, false}}) {
    const bool long_enough = s.strictly_longer ? name.size() > s.min_length : name.size() >= s.min_length;
    if (long_enough && has_suffix(name, s.text)) {
      name.resize(name.size() - s.text.size());
      // Stops after one suffix, so "a.speaker-turns.txt.diarized.json" becomes
      // "a.speaker-turns.txt" and no further. A name without a known suffix is kept whole,
      // extension included.
      break;
    }
  }
  return {folder / name, folder / (name + ".corrected-transcript.txt"), folder / (name + ".speaker-turns.txt")};
}

records::Pipeline reprocess_downstream_pipeline() {
  records::Pipeline p;
  p.id = "reprocess-downstream";
  p.name = "Re-process Artifacts";
  p.description = "Re-runs stats, summary, and chapters after speaker edits";
  p.is_default = false;
  p.is_builtin = false;
  for (auto type : {records::PipelineStepType::speaker_statistics, records::PipelineStepType::summarize,
                    records::PipelineStepType::topic_chapters}) {
    records::PipelineStep step;
    // Each call gives the steps new ids. If no id can be generated the step gets an empty one and
    // the pipeline is still built.
    step.id = core::new_uuid_v4().value_or("");
    step.type = type;
    step.enabled = true;
    step.config = nlohmann::json::object();
    p.steps.push_back(std::move(step));
  }
  return p;
}

// Works on its own copy of the list and takes the new paths in order, so a later new path also
// pushes out an earlier one with the same suffix. Adding "b/talk.summary.md" to
// "a/talk.summary.md" and "a/talk.chapters.md" leaves the chapters file followed by the new
// summary.
std::vector<std::string> merge_artifacts(std::vector<std::string> current, const std::vector<std::string>& added) {
  for (const auto& path : added) {
    const std::string name = fs::path(path).filename().string();
    // A name without a dot has no suffix to compare, so it removes nothing and is only appended.
    if (const auto dot = name.find('.'); dot != std::string::npos) {
      const std::string suffix = name.substr(dot);
      std::erase_if(current, [&](const std::string& listed) { return has_suffix(listed, suffix); });
    }
    current.push_back(path);
  }
  return current;
}

JobResult run_reprocess_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                            records::Job& job) {
  const auto paths = reprocess_paths(fs::path(job.file_path));
  std::string transcript;
  std::error_code ec;
  // The corrected transcript wins over the speaker turns when both exist. Once a file is found,
  // failing to read it ends the job instead of trying the other one. The error_code overload keeps
  // exists from throwing, and a path that cannot be checked counts as absent.
  if (fs::exists(paths.corrected_file, ec)) {
    auto text = state::read_text_file(paths.corrected_file);
    if (!text) co_return std::unexpected(fmt::format("Failed to read corrected transcript: {}", text.error().display()));
    transcript = std::move(*text);
  } else if (fs::exists(paths.turns_file, ec)) {
    auto text = state::read_text_file(paths.turns_file);
    if (!text) co_return std::unexpected(fmt::format("Failed to read speaker turns: {}", text.error().display()));
    transcript = std::move(*text);
  } else {
    co_return std::unexpected(std::string("No corrected transcript or speaker turns found for reprocessing"));
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Reprocess job: using {} chars of transcript text", transcript.size());

  std::optional<records::Pipeline> pipeline;
  if (job.pipeline_id) {
    // The store's lock lives only inside this branch. The pipeline is taken out into the local
    // optional, so the lock is gone before the coroutine suspends below.
    auto store = core::lock_or_text(state->pipeline_store);
    if (!store) co_return std::unexpected(fmt::format("Pipeline store lock error: {}", store.error()));
    pipeline = automation::find_pipeline(**store, *job.pipeline_id);
    // A pipeline the job names must exist. The default pipeline stands in only when the job names
    // none, never for an id that is not found.
    if (!pipeline) co_return std::unexpected(fmt::format("Pipeline '{}' not found for reprocess job", *job.pipeline_id));
  } else if (job.llm_shortcut_id) {
    pipeline = legacy_pipeline_for_job(*job.llm_shortcut_id, job);
  }
  if (!pipeline) pipeline = reprocess_downstream_pipeline();

  // Comes before the model is prepared and the steps run, since both work on the pipeline passed
  // here. The returned flag is kept for the log line and for the event at the end.
  auto skipped = apply_no_ai_mode(*state, *pipeline, SkippingJob::reprocess);
  if (!skipped) co_return std::unexpected(skipped.error());
  const bool llm_skipped = *skipped;
  {
    auto prepared = co_await prepare_llm_for_pipeline(state, *pipeline);
    if (!prepared) co_return std::unexpected(prepared.error());
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Reprocess job: executing pipeline ({} steps, skip_core=true{}) ",
                 pipeline->steps.size(), llm_skipped ? ", No AI \u2014 LLM steps skipped" : "");

  // The transcript fills the first two fields, and the last one is the skip_core of the log line
  // above. The transcription job passes no second text and false in those places.
  StepRunContext step_ctx{transcript, transcript, paths.base_path, job, ctx.app, state, ctx.current_job, *pipeline, true};
  auto outputs = co_await run_pipeline_llm_steps(std::move(step_ctx));
  if (!outputs) co_return std::unexpected(outputs.error());

  // The item to update is the one the job points at through source_id. A job without a source is
  // taken to carry the item's own id.
  const std::string entry_id = job.source_id.value_or(job.id);
  {
    // One lock covers finding the entry, changing it and storing it again, so no other holder of
    // the store can alter the entry in between. Nothing in this block suspends.
    auto history = core::lock_or_err(*state->history_store);
    if (!history) co_return std::unexpected(std::string("poisoned lock: another task failed inside"));
    std::optional<records::HistoryItem> entry;
    for (auto& item : state::history_list_items(**history)) {
      if (item.id == entry_id) {
        entry = std::move(item);
        break;
      }
    }
    // A missing item does not fail the job: the files are already written, so the loss is logged
    // and the events below are still sent.
    if (!entry) {
      core::log_error(automation::kQueueTarget, "[QUEUE] Reprocess: history item '{}' not found \u2014 {} artifact(s) not attached",
                      entry_id, outputs->artifact_paths.size());
    } else {
      // The entry as a whole, so that the paths the merge removed leave its list.
      entry->postprocessing_status = records::PostprocessingStatus::completed;
      // The preview is derived from the text, so the two change together. Steps that return no
      // text leave both as they were.
      if (outputs->text) {
        entry->text = *outputs->text;
        entry->preview = records::short_preview(entry->text);
      }
      entry->artifact_paths = merge_artifacts(entry->artifact_paths.value_or(std::vector<std::string>{}),
                                              outputs->artifact_paths);
      if (auto saved = state::history_add_item(**history, std::move(*entry)); !saved)
        co_return std::unexpected(core::app_error_to_string(std::move(saved.error())));
      // Set after the item is stored, because the title is written through the entry's id. Its
      // result is ignored, so a title that cannot be set does not fail the job.
      if (outputs->title) (void)state::history_set_title(**history, entry_id, *outputs->title);
    }
  }
  if (auto sink = ctx.app.lock()) {
    (void)sink->emit_all(events::kHistoryUpdated, "null");
    if (llm_skipped) (void)sink->emit_all(events::kJobLlmSkipped, core::json_string(job.id));
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Reprocess job completed for {}", entry_id);
  co_return core::TextResult<>{};
}

}  // namespace kelvra::jobs
