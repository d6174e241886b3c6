#pragma once
// What the transcription, meeting and reprocess jobs share before their pipeline's
// language-model steps: "No AI mode" switches those steps off, and otherwise the local engine
// is made ready once, before the first of them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/history_item.hpp"
#include "records/pipeline.hpp"

namespace kelvra::jobs {

// The kind whose log line names a skipped step.
enum class SkippingJob { transcription, meeting, reprocess };

// With the performance profile "off", clears `enabled` on every enabled language-model step of
// this (private) copy of the pipeline, logging each; true when any was switched off.
core::TextResult<bool> apply_no_ai_mode(app_state::AppState& state, records::Pipeline& pipeline, SkippingJob kind);

// Prepares the job's language model when an enabled language-model step remains; leaves the
// engine alone otherwise.
core::Task<core::TextResult<>> prepare_llm_for_pipeline(std::shared_ptr<app_state::AppState> state,
                                                        const records::Pipeline& pipeline);

// The paths that the history item with the id does not list yet, each once and in order, so
// that an update appending them leaves the item listing every path once.
std::vector<std::string> unlisted_artifacts(const std::vector<records::HistoryItem>& items, std::string_view id,
                                            const std::vector<std::string>& paths);

}  // namespace kelvra::jobs
