#pragma once
// A job runner for queues whose jobs the test never runs, or whose failure is all it looks at:
// every job fails with a text that names its kind.

#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "automation/queue.hpp"
#include "records/job.hpp"

namespace kelvra::testing {

// "No runner for <Kind> jobs is available yet"
inline std::string no_runner_text(records::SourceType kind) {
  return fmt::format("No runner for {} jobs is available yet", records::source_type_display(kind));
}

class UnavailableJobRunner final : public automation::JobRunner {
 public:
  core::Task<std::expected<void, std::string>> process_job(const automation::JobContext&, records::Job& job) override {
    co_return std::unexpected(no_runner_text(job.source_type));
  }
};

inline std::shared_ptr<automation::JobRunner> unavailable_job_runner() { return std::make_shared<UnavailableJobRunner>(); }

}  // namespace kelvra::testing
