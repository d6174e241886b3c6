#include "jobs/llm_steps.hpp"

namespace kelvra::jobs {

// Stand-ins until the pipeline's language-model steps are built.
core::Task<core::TextResult<LlmStepOutputs>> run_pipeline_llm_steps(StepRunContext) {
  co_return std::unexpected(std::string("LLM inference failed: LLM engine not loaded"));
}

std::optional<records::Pipeline> legacy_pipeline_for_job(std::string_view, const records::Job&) {
  return std::nullopt;
}

}  // namespace kelvra::jobs
