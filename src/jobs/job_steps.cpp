/*
 * Adjusts a pipeline to the performance profile before its language-model steps run, and picks out
 * artifact paths a history item lacks. apply_no_ai_mode has to come before
 * prepare_llm_for_pipeline: under "off", a step left enabled would send the latter into
 * ensure_llm_engine_for_job, which then fails. Once the steps are disabled, preparation succeeds
 * without touching the engine.
 */
#include "jobs/job_steps.hpp"

#include <algorithm>
#include <string>

#include "automation/queue.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "jobs/job_llm.hpp"
#include "state/preferences.hpp"

namespace kelvra::jobs {

namespace {

void log_skip(SkippingJob kind, std::string_view step) {
  switch (kind) {
    case SkippingJob::transcription:
      core::log_info(automation::kQueueTarget, "[QUEUE] No AI mode \u2014 skipping LLM step '{}'", step);
      break;
    case SkippingJob::meeting:
      core::log_info(automation::kQueueTarget, "[QUEUE] No AI mode \u2014 skipping LLM step '{}' in meeting job", step);
      break;
    case SkippingJob::reprocess:
      core::log_info(automation::kQueueTarget, "[QUEUE] No AI mode \u2014 skipping LLM step '{}' in reprocess job",
                     step);
      break;
  }
}

}  // namespace

// False has two meanings: the profile is not "off", or no language-model step was enabled. Steps
// already disabled are neither logged nor counted.
core::TextResult<bool> apply_no_ai_mode(app_state::AppState& state, records::Pipeline& pipeline, SkippingJob kind) {
  std::string profile;
  {
    auto general = core::lock_or_text(state.prefs_general);
    if (!general) return std::unexpected(general.error());
    profile = (*general)->performance_profile;
  }
  if (profile != "off") return false;
  bool skipped = false;
  for (auto& step : pipeline.steps) {
    if (!step.enabled || !records::is_llm_step_type(step.type)) continue;
    log_skip(kind, records::step_type_display_name(step.type));
    step.enabled = false;
    skipped = true;
  }
  return skipped;
}

core::Task<core::TextResult<>> prepare_llm_for_pipeline(std::shared_ptr<app_state::AppState> state,
                                                        const records::Pipeline& pipeline) {
  // The pipeline reference is read only here, before the coroutine suspends.
  if (!records::has_enabled_llm_step(pipeline)) co_return core::TextResult<>{};
  co_return co_await ensure_llm_engine_for_job(std::move(state));
}

// With "a" listed, the paths b, a, b give just b. An unknown id, or an item without artifact
// paths, counts as an empty list, so only repeats are dropped.
std::vector<std::string> unlisted_artifacts(const std::vector<records::HistoryItem>& items, std::string_view id,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> listed;
  for (const auto& item : items) {
    if (item.id == id) {
      listed = item.artifact_paths.value_or(std::vector<std::string>{});
      break;
    }
  }
  std::vector<std::string> fresh;
  for (const auto& path : paths) {
    if (std::find(listed.begin(), listed.end(), path) != listed.end()) continue;
    if (std::find(fresh.begin(), fresh.end(), path) != fresh.end()) continue;
    fresh.push_back(path);
  }
  return fresh;
}

}  // namespace kelvra::jobs
