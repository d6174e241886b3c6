#include "jobs/job_kinds.hpp"

#include <string>

namespace kelvra::jobs {

// Stand-in until this kind is built: the job fails with a text that names its kind.
JobResult run_llm_speaker_assignment_job(const automation::JobContext&, std::shared_ptr<app_state::AppState>,
                                         records::Job& job) {
  co_return std::unexpected(automation::no_runner_text(job.source_type));
}

}  // namespace kelvra::jobs
