/*
 * Lets the pages list, submit, retry and delete jobs and control the queue that works them off.
 * Two places hold jobs: the automation store keeps the saved list, the queue holds the waiting and
 * running ones, and deleting or retrying touches both. Handlers read arguments and look up the two
 * registered objects, then call a command body. The bodies check ids and paths before they touch
 * either place, so a refused request changes nothing.
 */
#include "commands/jobs.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "platform/path_text.hpp"

namespace kelvra::commands {

namespace fs = std::filesystem;
using records::Job;

namespace {

// Gives the id check the shape of a command result, so callers can return its error directly.
core::TextResult<> check_id(std::string_view id) {
  if (is_valid_job_id(id)) return {};
  return std::unexpected(fmt::format("Invalid job id: {}", id));
}

}  // namespace

// Every failed check gives the same refusal with the path as the page sent it, not the resolved
// form. Resolving comes before the containment test because links and dots can lead elsewhere:
// with a data folder of /data, the text /data/../etc/x resolves to /etc/x and is refused unless an
// open dialog returned it.
core::TextResult<std::string> allowed_path(std::string_view what, const std::string& text, JobPathKind kind,
                                                     const SaveDialogPaths* opened) {
  auto refused = [&] { return std::unexpected(fmt::format("The job's {} is not allowed: {}", what, text)); };
  // System calls that take C strings stop at the first NUL, so the file opened could differ from
  // the text checked.
  if (text.find('\0') != std::string::npos) return refused();
  const fs::path given = platform::path_from_bytes(text);
  if (!given.is_absolute()) return refused();
  std::error_code ec;
  // canonical fails unless the whole path exists, which suits an input file. weakly_canonical
  // resolves the part that exists and only normalises the rest, so an output that is yet to be
  // created can pass.
  const fs::path resolved =
      kind == JobPathKind::existing_file ? fs::canonical(given, ec) : fs::weakly_canonical(given, ec);
  if (ec) return refused();
  // Existing is not enough: a folder named as the job's file is refused here.
  if (kind == JobPathKind::existing_file && !fs::is_regular_file(resolved, ec)) return refused();
  std::error_code data_ec;
  // The data folder is resolved as well, so that both sides are compared in the same form even
  // when it lies behind a link. Its separate error code means that a failure here only rules out
  // the data folder; a path from an open dialog can still be accepted.
  const fs::path data = fs::weakly_canonical(paths::app_data_dir(), data_ec);
  const bool inside = (!data_ec && paths::lies_within(resolved, data)) || (opened != nullptr && opened->was_opened(resolved));
  if (!inside) return refused();
  return platform::path_bytes(resolved);
}

bool is_valid_job_id(std::string_view id) {
  // all_of is true for an empty range, so empty text needs its own test.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // Explicit ASCII ranges do not depend on the locale. For example, job_7-a passes, while ../x
    // fails at its first dot.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::vector<Job> get_jobs(automation::AutomationStore& store) {
  // The job stored last comes first: the newest at the top of the list.
  std::vector<Job> jobs = automation::load_jobs(store);
  std::reverse(jobs.begin(), jobs.end());
  return jobs;
}

std::vector<Job> get_pending_jobs(automation::JobQueue& queue) { return automation::list_pending_jobs(queue); }

// An id that matches nothing is still a success, so deleting twice is harmless to the caller; only
// a malformed id is an error.
core::TextResult<> delete_job(automation::AutomationStore& store, automation::JobQueue& queue,
                                            std::string_view id) {
  if (auto ok = check_id(id); !ok) return ok;
  (void)automation::update_jobs(store, [&](std::vector<Job>& jobs) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
    // The callback returns true just when it has changed the list, and false leaves the list as it
    // was.
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
  });
  // Runs whether or not a saved job matched, since a job can wait in the queue without being in
  // the saved list.
  automation::remove_queued_job(queue, id);
  return {};
}

// Checks run in the order id, file, output folder, output path, and the first refusal returns
// before the queue is touched. The two outputs are checked only when present, and each accepted
// path is replaced by its resolved form before the job is queued.
core::TextResult<std::string> submit_job(automation::JobQueue& queue, const SaveDialogPaths* opened,
                                                   Job job) {
  if (auto ok = check_id(job.id); !ok) return std::unexpected(ok.error());
  auto file = allowed_path("file", job.file_path, JobPathKind::existing_file, opened);
  if (!file) return std::unexpected(file.error());
  job.file_path = std::move(*file);
  if (job.output_dir) {
    auto dir = allowed_path("output folder", *job.output_dir, JobPathKind::any, opened);
    if (!dir) return std::unexpected(dir.error());
    job.output_dir = std::move(*dir);
  }
  if (job.output_path) {
    auto out = allowed_path("output path", *job.output_path, JobPathKind::any, opened);
    if (!out) return std::unexpected(out.error());
    job.output_path = std::move(*out);
  }
  auto queued = automation::enqueue_job(queue, std::move(job), automation::Announce::yes);
  if (queued.outcome == automation::Enqueued::not_saved) return std::unexpected(automation::not_saved_text(queued));
  return std::move(queued.id);
}

// Has three outcomes: an id when a job stands for the retry, an empty optional when no saved job
// matches, and an error for a malformed id or a queue that could not save.
core::TextResult<std::optional<std::string>> retry_job(automation::AutomationStore& store,
                                                                 automation::JobQueue& queue, std::string_view id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  // The running job is not reset under its own feet: it is already on its way.
  if (auto running = core::lock_or_recover(queue.current_job); *running && (*running)->id == id) {
    return std::optional<std::string>(std::string(id));
  }
  std::optional<Job> again;
  (void)automation::update_jobs(store, [&](std::vector<Job>& jobs) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
    if (it == jobs.end()) return false;
    it->status = records::JobStatus::queued;
    it->progress = 0;
    it->error.reset();
    // Copied after the three resets, so the job handed to the queue also shows queued, progress 0
    // and no error. The copy carries it out of the callback, where the reference into the list
    // must not be kept.
    again = *it;
    return true;
  });
  if (!again) return std::optional<std::string>();
  auto queued = automation::enqueue_job(queue, std::move(*again));
  if (queued.outcome == automation::Enqueued::not_saved) return std::unexpected(automation::not_saved_text(queued));
  return std::optional<std::string>(std::move(queued.id));
}

// Only counts and logs: nothing is started or removed here, and an empty queue leaves no log line.
std::size_t check_startup_queue(automation::JobQueue& queue) {
  const std::size_t count = automation::list_pending_jobs(queue).size();
  if (count > 0) {
    core::log_info(kAutomationCommandsTarget, "[QUEUE] Startup check: {} pending job(s) found from previous session",
                   count);
  }
  return count;
}

void clear_startup_queue(automation::JobQueue& queue) {
  core::log_info(kAutomationCommandsTarget, "[QUEUE] User chose to clear pending queue on startup");
  automation::clear_pending_jobs(queue);
}

void start_queue_processing(automation::JobQueue& queue) {
  core::log_info(kAutomationCommandsTarget, "[QUEUE] Starting queue processing (triggered by frontend)");
  automation::start_queue_worker(queue);
}

// ---- routes ----

namespace {

// The registered store and queue.
struct JobsState {
  // Shared pointers keep the store and the queue alive while a handler works with them.
  std::shared_ptr<automation::AutomationStore> store;
  std::shared_ptr<automation::JobQueue> queue;
};

// Looks up the store before the queue, so when both are missing the error names the store.
core::TextResult<JobsState> jobs_of(const Call& c) {
  auto store = managed_state<automation::AutomationStore>(c.shell, c.command, "store", "AutomationStore");
  if (!store) return std::unexpected(std::move(store.error()));
  auto queue = managed_state<automation::JobQueue>(c.shell, c.command, "queue", "JobQueue");
  if (!queue) return std::unexpected(std::move(queue.error()));
  return JobsState{std::move(*store), std::move(*queue)};
}

void h_get_jobs(Call& c) {
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  answer(c.resolver, get_jobs(*jobs->store));
}

void h_get_pending_jobs(Call& c) {
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  answer(c.resolver, get_pending_jobs(*jobs->queue));
}

// The argument is read before the registered objects are looked up, so a bad id is reported first.
void h_delete_job(Call& c) {
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  answer(c.resolver, delete_job(*jobs->store, *jobs->queue, *id));
}

void h_submit_job(Call& c) {
  auto job = arg<records::Job>(c, "job");
  if (!job) return reject(c.resolver, job.error());
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  // This local shared pointer keeps the dialog record alive while submit_job uses the raw pointer.
  // It may be null, which submit_job accepts.
  auto opened = c.shell.state().try_get<SaveDialogPaths>();
  auto id = submit_job(*jobs->queue, opened.get(), std::move(*job));
  if (!id) return reject(c.resolver, id.error());
  answer_string(c.resolver, *id);
}

void h_retry_job(Call& c) {
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  auto retried = retry_job(*jobs->store, *jobs->queue, *id);
  if (!retried) return reject(c.resolver, retried.error());
  // The result was opened above; an empty optional inside it means that no job has the id, which
  // the page receives as null and not as an error.
  if (!*retried) return answer_null(c.resolver);
  answer_string(c.resolver, **retried);
}

void h_check_startup_queue(Call& c) {
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  answer(c.resolver, check_startup_queue(*jobs->queue));
}

void h_clear_startup_queue(Call& c) {
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  clear_startup_queue(*jobs->queue);
  answer_null(c.resolver);
}

void h_start_queue_processing(Call& c) {
  auto jobs = jobs_of(c);
  if (!jobs) return reject(c.resolver, jobs.error());
  start_queue_processing(*jobs->queue);
  answer_null(c.resolver);
}

// Links the page's command names to the handlers above; all of them are Sync commands.
const Route kJobsRoutes[] = {
    {"check_startup_queue", CommandKind::Sync, &h_check_startup_queue},
    {"clear_startup_queue", CommandKind::Sync, &h_clear_startup_queue},
    {"delete_job", CommandKind::Sync, &h_delete_job},
    {"get_jobs", CommandKind::Sync, &h_get_jobs},
    {"get_pending_jobs", CommandKind::Sync, &h_get_pending_jobs},
    {"retry_job", CommandKind::Sync, &h_retry_job},
    {"start_queue_processing", CommandKind::Sync, &h_start_queue_processing},
    {"submit_job", CommandKind::Sync, &h_submit_job},
};

}  // namespace

std::span<const Route> jobs_routes() { return kJobsRoutes; }

}  // namespace kelvra::commands
