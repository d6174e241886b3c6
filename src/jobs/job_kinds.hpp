#pragma once
// What a queued job does, kind by kind. The runner (runner.hpp) decides a job's kind and calls
// one of these; each runs the whole work of its kind, publishes its progress through the
// context and returns success or the text that ends the job. None sets the job's final status:
// the queue's worker does that from the result.

#include <memory>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"

namespace kelvra::jobs {

using JobResult = core::Task<core::TextResult<>>;

// A file of the user's ("manual") or of a watched folder ("watcher"): transcribed, diarized
// where asked, stored in the history, then the pipeline's language-model steps.
JobResult run_transcription_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                records::Job& job);
// A recorded meeting's pipeline over its stored transcript.
JobResult run_meeting_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                          records::Job& job);
// A history item's pipeline run again.
JobResult run_reprocess_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                            records::Job& job);
// Speakers named by the language model from a stored transcript's segments.
JobResult run_llm_speaker_assignment_job(const automation::JobContext& ctx,
                                         std::shared_ptr<app_state::AppState> state, records::Job& job);
// The acoustic diarizer run over a stored recording.
JobResult run_post_hoc_diarization(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                   records::Job& job);

}  // namespace kelvra::jobs
