#include "jobs/job_llm.hpp"

namespace kelvra::jobs {

// Stand-ins until the job's language model is built.
core::Task<core::TextResult<>> ensure_llm_engine_for_job(std::shared_ptr<app_state::AppState>) {
  co_return std::unexpected(std::string("LLM engine not loaded"));
}

core::Task<core::TextResult<std::string>> run_job_llm(std::string, std::string, std::string,
                                                      std::weak_ptr<core::EventSink>,
                                                      std::shared_ptr<app_state::AppState>, bool) {
  co_return std::unexpected(std::string("LLM inference failed: LLM engine not loaded"));
}

}  // namespace kelvra::jobs
