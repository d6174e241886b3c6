#pragma once
// A job's way to the language model: the local engine made ready for the performance profile,
// and one call (local or cloud) per step.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"

namespace kelvra::state {
struct ModelPrefs;
}

namespace kelvra::jobs {

// The catalogue id of the local model a performance profile names; none for "cloud", "off"
// and values that name no model (compared exactly).
std::optional<std::string_view> profile_model_id(std::string_view profile);

// The model id a job's language-model work is laid out for: the profile's model, else (for
// "off", "cloud" and unknown values) the active model of the model preferences, else the
// default model. Fails only with the text of a poisoned "prefs.models".
core::TextResult<std::string> job_llm_model_id(app_state::AppState& state, std::string_view profile);

// Keeps, replaces or loads the local engine the performance profile asks for; does nothing
// under "cloud"; fails under "off".
core::Task<core::TextResult<>> ensure_llm_engine_for_job(std::shared_ptr<app_state::AppState> state);

// One call for a job: the answer freed of reasoning blocks, or the error text.
core::Task<core::TextResult<std::string>> run_job_llm(std::string job_id, std::string system_text,
                                                      std::string user_text, std::weak_ptr<core::EventSink> app,
                                                      std::shared_ptr<app_state::AppState> state, bool emit_events);

// The blocking body of a local call: the finished prompt answered by the loaded engine, its
// pieces sent as the job's events. Holds the engine's slot for the whole generation, so job
// generations never overlap and loads and unloads wait for them. Fails with
// "__MEETING_INTERRUPTED__" when the interrupt is raised at the end (or with no engine), with
// "LLM engine not loaded", or with the generation's error.
core::TextResult<std::string> run_job_llm_blocking(
    const core::SharedSlot<std::shared_ptr<llm::LlmEngine>>& engine,
    const core::SharedSlot<std::optional<app_state::Instant>>& last_activity,
    const std::shared_ptr<std::atomic<bool>>& queue_interrupt, const std::shared_ptr<core::EventSink>& app,
    const std::string& job_id, const std::string& prompt);

}  // namespace kelvra::jobs
