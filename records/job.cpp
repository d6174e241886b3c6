/*
 * Makes queued jobs stamped with the process clock, brings stored creation times to one unit, and
 * writes job lists as indented JSON.
 */
#include "records/job.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "core/clock.hpp"

namespace kelvra::records {

std::string_view source_type_display(SourceType type) {
  switch (type) {
    case SourceType::manual: return "Manual";
    case SourceType::watcher: return "Watcher";
    case SourceType::meeting: return "Meeting";
    case SourceType::reprocess: return "Reprocess";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "Unknown";
}

std::int64_t new_job_created_at() {
  const auto since_epoch = core::clock().system_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

Job new_job(SourceType kind, std::string id, std::string file_path, std::optional<std::string> source_id) {
  Job job;
  job.id = std::move(id);
  job.source_type = kind;
  job.source_id = std::move(source_id);
  job.file_path = std::move(file_path);
  job.status = JobStatus::queued;
  job.progress = 0;
  job.created_at = new_job_created_at();
  if (kind == SourceType::meeting || kind == SourceType::reprocess) job.output_json = false;
  return job;
}

std::int64_t created_at_millis(std::int64_t stored) {
  if (stored >= kCreatedAtSecondsBelow) return stored;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  // Scaling a value below this bound would overflow, so it saturates. The upper end needs no such
  // check: what gets here is below 100'000'000'000, and its product fits easily. For example,
  // 1'700'000'000 becomes 1'700'000'000'000.
  if (stored < kLowest / 1000) return kLowest;
  return stored * 1000;
}

std::string serialize_jobs_pretty(const std::vector<Job>& jobs) { return json::to_pretty(jobs); }

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::Job)
