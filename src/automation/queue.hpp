#pragma once
// The one persistent job queue and its worker. Every piece of automated work becomes a Job:
// the waiting jobs are kept in memory (head first) and every accepted job is mirrored into
// jobs.json. One worker task, started by the user interface, takes the jobs one at a time and
// hands each to the job runner. It waits while a meeting is recorded or a speech model
// loads, and a job that a starting meeting interrupts goes back to the head of the queue.
//
// Locks, all taken leniently: "queue" (the waiting jobs) may be held while "current_job" or
// the store's file lock is taken, never the other way round. The worker holds none while it
// waits or while a job runs.

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/store.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"

namespace kelvra::automation {

inline constexpr std::string_view kQueueTarget = "nuvrel_kelvra::automation::queue";
// Inside a job's error text: a meeting (or a model load) interrupted the job, which is queued again.
inline constexpr std::string_view kMeetingInterrupted = "__MEETING_INTERRUPTED__";

inline constexpr std::chrono::milliseconds kIdlePoll{500};
inline constexpr std::chrono::seconds kMeetingPoll{5};
inline constexpr std::chrono::milliseconds kModelLoadPoll{500};

using CurrentJobSlot = core::SharedSlot<std::optional<records::Job>>;

// What the worker and the running job watch in the rest of the program.
struct QueueSignals {
  // True while a meeting is recorded.
  core::SharedSlot<bool> meeting_mode_active = core::make_shared_slot<bool>("meeting_mode_active", false);
  // Raised when a meeting starts and while dictation loads a streaming model; the worker
  // lowers it before each job.
  std::shared_ptr<std::atomic<bool>> queue_interrupt = std::make_shared<std::atomic<bool>>(false);
  // True while a speech model loads (empty: never).
  std::function<bool()> model_loading;
};

// What the job runner gets besides the job.
struct JobContext {
  std::weak_ptr<core::EventSink> app;
  CurrentJobSlot current_job;
  QueueSignals signals;

  // Whether the job should stop now: the interrupt is raised, or a meeting runs (a meeting
  // that started after the worker took the job also counts, whatever the flag says).
  bool interrupted() const;
  // Publishes the job's progress (emit_job_update).
  void publish(const records::Job& job) const;
};

// Runs one job from start to end. Returns success or an error text; a text that contains
// kMeetingInterrupted puts the job back at the head of the queue. Whatever it changes in the
// job stays there; the worker sets the final status. It may throw: the job then fails.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual core::Task<core::TextResult<>> process_job(const JobContext& ctx, records::Job& job) = 0;
};

struct JobQueue {
  std::weak_ptr<core::EventSink> app;
  core::SharedSlot<std::deque<records::Job>> queue = core::make_shared_slot<std::deque<records::Job>>("queue");
  std::shared_ptr<AutomationStore> store;
  std::shared_ptr<std::atomic<bool>> worker_started = std::make_shared<std::atomic<bool>>(false);
  CurrentJobSlot current_job = core::make_shared_slot<std::optional<records::Job>>("current_job");
  QueueSignals signals;
  std::shared_ptr<JobRunner> runner;
  std::shared_ptr<core::Wakeup> wakeup = std::make_shared<core::Wakeup>();
  // The worker, once started (it runs until the program ends, or until aborted).
  core::TaskHandle<void> worker;
};

// Built from jobs.json: queued jobs wait in file order; jobs left "processing" by an earlier
// run wait too, as "queued" with progress 0, and jobs.json is then saved once. The runner runs
// every job the worker takes; it must not be null.
std::shared_ptr<JobQueue> new_job_queue(std::weak_ptr<core::EventSink> app, std::shared_ptr<AutomationStore> store,
                                        QueueSignals signals, std::shared_ptr<JobRunner> runner);

// not_saved: jobs.json refused the job, which is then not queued either.
enum class Enqueued { accepted, duplicate, not_saved };

struct EnqueueResult {
  Enqueued outcome;
  // The accepted (or refused) job's id, or that of the job already waiting (or running) that
  // it duplicates.
  std::string id;
  // Why jobs.json refused it (not_saved).
  std::string error;
  bool accepted() const { return outcome == Enqueued::accepted; }
};

// The answer to a job that jobs.json refused (not_saved): "The job was not queued: it could
// not be saved: <error>".
std::string not_saved_text(const EnqueueResult& result);

// Whether an accepted job is announced with "job-update" (before the lock is released, so
// the announcement never comes after the worker's "processing").
enum class Announce { no, yes };

// Appends the job unless a waiting or running job has its id, or a waiting queued job has its
// file path ("[QUEUE] Skipping duplicate file path: <path>"); records the job in jobs.json
// (put_job: replacing a saved job of that id, or appended) and takes it only when that write
// succeeded.
EnqueueResult enqueue_job(JobQueue& queue, records::Job job, Announce announce = Announce::no);

// Removes the first waiting job with this id ("[QUEUE] Removed job <id> from memory queue.").
void remove_queued_job(JobQueue& queue, std::string_view id);

// Empties the waiting jobs and marks each of them that jobs.json keeps as queued failed
// ("Cleared on startup by user"); always saves.
void clear_pending_jobs(JobQueue& queue);

// The running job's last published state first (when one runs), then the waiting jobs.
std::vector<records::Job> list_pending_jobs(JobQueue& queue);

// Starts the worker once; later calls do nothing. True when this call started it.
bool start_queue_worker(JobQueue& queue);

// Stores a copy as the current job and emits "job-update" with it.
void emit_job_update(const std::weak_ptr<core::EventSink>& app, const CurrentJobSlot& current_job,
                     const records::Job& job);

// The worker's shared handles.
struct WorkerHandles {
  std::weak_ptr<core::EventSink> app;
  core::SharedSlot<std::deque<records::Job>> queue;
  std::shared_ptr<std::atomic<bool>> worker_started;
  CurrentJobSlot current_job;
  std::shared_ptr<AutomationStore> store;
  QueueSignals signals;
  std::shared_ptr<JobRunner> runner;
  std::shared_ptr<core::Wakeup> wakeup = std::make_shared<core::Wakeup>();
};

// The worker task: repeats while worker_started is set.
core::Task<void> run_job_queue_worker(WorkerHandles handles);

}  // namespace kelvra::automation
