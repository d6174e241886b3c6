#pragma once
// The job commands of the pages: the saved jobs, the waiting ones, submitting, retrying and
// deleting a job, the start-up check and clearing of what an earlier run left waiting, and
// starting the worker.
//
// What a page names is checked here before it reaches the queue: job ids are UUIDs or words
// of [A-Za-z0-9_-]; a job's file, output folder and output path must be absolute and, with
// every link resolved, lie inside the data folder or inside what an open dialog of this run
// returned. The job keeps the resolved forms.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "commands/save_dialog_paths.hpp"
#include "core/error.hpp"
#include "records/job.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kAutomationCommandsTarget = "nuvrel_kelvra::automation::commands";

// Non-empty, and only ASCII letters, digits, '-' and '_' (a UUID's text is one of these).
bool is_valid_job_id(std::string_view id);

enum class JobPathKind { existing_file, any };

// The resolved form of a path a page named for a job (what: "file", "output folder" ...), or
// "The job's <what> is not allowed: <path>": absolute, and inside the data folder or inside
// what an open dialog of this run returned (opened may be null).
core::TextResult<std::string> allowed_path(std::string_view what, const std::string& text, JobPathKind kind,
                                                     const SaveDialogPaths* opened);

// get_jobs: every saved job, the one stored last first.
std::vector<records::Job> get_jobs(automation::AutomationStore& store);

// get_pending_jobs: the running job's last published state first, then the waiting jobs.
std::vector<records::Job> get_pending_jobs(automation::JobQueue& queue);

// delete_job: removes the first saved job with the id, and the waiting job with the id.
core::TextResult<> delete_job(automation::AutomationStore& store, automation::JobQueue& queue,
                                            std::string_view id);

// submit_job: queues the job and announces it with "job-update" when it is accepted. Returns
// the id of the job that stands for the request: the job's own, or that of the waiting job it
// duplicates; not_saved_text when jobs.json refused it. opened may be null (then only the
// data folder is allowed).
core::TextResult<std::string> submit_job(automation::JobQueue& queue, const SaveDialogPaths* opened,
                                                   records::Job job);

// retry_job: the first saved job with the id becomes queued again (progress 0, no error) and
// goes to the queue. The id of the job that stands for it, or nothing when no job has the id.
core::TextResult<std::optional<std::string>> retry_job(automation::AutomationStore& store,
                                                                 automation::JobQueue& queue, std::string_view id);

// check_startup_queue: how many jobs wait (the running one included).
std::size_t check_startup_queue(automation::JobQueue& queue);

// clear_startup_queue
void clear_startup_queue(automation::JobQueue& queue);

// start_queue_processing: starts the worker unless it runs.
void start_queue_processing(automation::JobQueue& queue);

}  // namespace kelvra::commands
