#pragma once
// A job's way to the language model: the local engine made ready for the performance profile,
// and one call (local or cloud) per step.

#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"

namespace kelvra::jobs {

// Keeps, replaces or loads the local engine the performance profile asks for; does nothing
// under "cloud"; fails under "off".
core::Task<core::TextResult<>> ensure_llm_engine_for_job(std::shared_ptr<app_state::AppState> state);

// One call for a job: the answer freed of reasoning blocks, or the error text.
core::Task<core::TextResult<std::string>> run_job_llm(std::string job_id, std::string system_text,
                                                      std::string user_text, std::weak_ptr<core::EventSink> app,
                                                      std::shared_ptr<app_state::AppState> state, bool emit_events);

}  // namespace kelvra::jobs
