#include "automation/queue.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "json/record.hpp"

namespace kelvra::automation {

using records::Job;
using records::JobStatus;

namespace {

void emit(const std::weak_ptr<core::EventSink>& app, const Job& job) {
  auto sink = app.lock();
  if (!sink) return;
  (void)sink->emit_all(events::kJobUpdate, json::to_compact(job));
}

bool meeting_on(const QueueSignals& signals) { return *core::lock_or_recover(signals.meeting_mode_active); }

std::string panic_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return fmt::format("Internal error: Job panicked: {}", e.what());
  } catch (const std::string& s) {
    return fmt::format("Internal error: Job panicked: {}", s);
  } catch (const char* s) {
    return fmt::format("Internal error: Job panicked: {}", s == nullptr ? "" : s);
  } catch (...) {
    return "Internal error: Job processing panicked (unknown payload)";
  }
}

// Runs blocking persistence; its failure is ignored, an abort of the worker is not.
template <class Work>
core::Task<void> persist(Work work) {
  try {
    co_await core::blocking(std::move(work));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

}  // namespace

bool JobContext::interrupted() const {
  if (signals.queue_interrupt && signals.queue_interrupt->load()) return true;
  return signals.meeting_mode_active && meeting_on(signals);
}

void JobContext::publish(const Job& job) const { emit_job_update(app, current_job, job); }

std::shared_ptr<JobQueue> new_job_queue(std::weak_ptr<core::EventSink> app, std::shared_ptr<AutomationStore> store,
                                        QueueSignals signals, std::shared_ptr<JobRunner> runner) {
  auto queue = std::make_shared<JobQueue>();
  queue->app = std::move(app);
  queue->store = std::move(store);
  queue->signals = std::move(signals);
  queue->runner = std::move(runner);
  std::deque<Job> waiting;
  (void)update_jobs(*queue->store, [&](std::vector<Job>& jobs) {
    bool reset = false;
    for (Job& job : jobs) {
      if (job.status == JobStatus::processing) {
        job.status = JobStatus::queued;
        job.progress = 0;
        reset = true;
      } else if (job.status != JobStatus::queued) {
        continue;
      }
      waiting.push_back(job);
    }
    return reset;
  });
  *queue->queue->acquire() = std::move(waiting);
  return queue;
}

EnqueueResult enqueue_job(JobQueue& queue, Job job, Announce announce) {
  auto waiting = core::lock_or_recover(queue.queue);
  for (const Job& w : *waiting) {
    if (w.id == job.id) return {Enqueued::duplicate, w.id, {}};
  }
  // The worker marks the job it takes as current under the queue's lock, so a job is either
  // waiting or running here, never neither in between.
  if (auto running = core::lock_or_recover(queue.current_job); *running && (*running)->id == job.id) {
    return {Enqueued::duplicate, job.id, {}};
  }
  for (const Job& w : *waiting) {
    if (w.status == JobStatus::queued && w.file_path == job.file_path) {
      core::log_info(kQueueTarget, "[QUEUE] Skipping duplicate file path: {}", job.file_path);
      return {Enqueued::duplicate, w.id, {}};
    }
  }
  auto saved = put_job(*queue.store, job);
  // A job that jobs.json does not keep would be gone after a restart: it is not taken.
  if (!saved) {
    core::log_error(kQueueTarget, "[QUEUE] Job {} not queued: {}", job.id, saved.error());
    return {Enqueued::not_saved, job.id, std::move(saved.error())};
  }
  waiting->push_back(job);
  if (announce == Announce::yes) emit(queue.app, job);
  queue.wakeup->ring();
  return {Enqueued::accepted, job.id, {}};
}

std::string not_saved_text(const EnqueueResult& result) {
  return fmt::format("The job was not queued: it could not be saved: {}", result.error);
}

void remove_queued_job(JobQueue& queue, std::string_view id) {
  auto waiting = core::lock_or_recover(queue.queue);
  auto it = std::find_if(waiting->begin(), waiting->end(), [&](const Job& j) { return j.id == id; });
  if (it == waiting->end()) return;
  waiting->erase(it);
  core::log_info(kQueueTarget, "[QUEUE] Removed job {} from memory queue.", id);
}

void clear_pending_jobs(JobQueue& queue) {
  auto waiting = core::lock_or_recover(queue.queue);
  const std::size_t n = waiting->size();
  // What the start prompt counted is what goes: a job saved as queued that the queue does not
  // hold (the folder watcher's, on its way to the queue) stays.
  std::vector<std::string> ids;
  for (const Job& job : *waiting) ids.push_back(job.id);
  waiting->clear();
  (void)update_jobs(*queue.store, [&](std::vector<Job>& jobs) {
    for (Job& job : jobs) {
      if (job.status != JobStatus::queued) continue;
      if (std::find(ids.begin(), ids.end(), job.id) == ids.end()) continue;
      job.status = JobStatus::failed;
      job.error = std::string(records::kClearedOnStartupError);
    }
    return true;
  });
  core::log_info(kQueueTarget, "[QUEUE] Cleared {} pending job(s) on startup", n);
}

std::vector<Job> list_pending_jobs(JobQueue& queue) {
  std::vector<Job> out;
  if (auto current = *core::lock_or_recover(queue.current_job)) out.push_back(std::move(*current));
  auto waiting = core::lock_or_recover(queue.queue);
  out.insert(out.end(), waiting->begin(), waiting->end());
  return out;
}

bool start_queue_worker(JobQueue& queue) {
  if (queue.worker_started->exchange(true)) return false;
  WorkerHandles handles{queue.app,   queue.queue,   queue.worker_started, queue.current_job,
                        queue.store, queue.signals, queue.runner,         queue.wakeup};
  auto body = [handles = std::move(handles)]() mutable { return run_job_queue_worker(std::move(handles)); };
  queue.worker = core::spawn(std::move(body));
  return true;
}

void emit_job_update(const std::weak_ptr<core::EventSink>& app, const CurrentJobSlot& current_job, const Job& job) {
  *core::lock_or_recover(current_job) = job;
  emit(app, job);
}

core::Task<void> run_job_queue_worker(WorkerHandles h) {
  bool paused_for_meeting = false;
  bool paused_for_model = false;
  while (h.worker_started->load()) {
    // Lowered before the flags are read: a meeting that starts after this either is seen
    // below or raises the interrupt again for the job taken next.
    h.signals.queue_interrupt->store(false);
    if (meeting_on(h.signals)) {
      if (!paused_for_meeting) {
        core::log_info(kQueueTarget, "[QUEUE] Queue paused: meeting mode is active");
        paused_for_meeting = true;
      }
      co_await core::sleep_for(kMeetingPoll);
      continue;
    }
    if (paused_for_meeting) {
      core::log_info(kQueueTarget, "[QUEUE] Meeting mode ended, resuming queue processing");
      paused_for_meeting = false;
    }
    // A model load (dictation's) interrupts the running job; the next one waits until the
    // load is over, so that it does not start again from nothing while the model loads.
    if (h.signals.model_loading && h.signals.model_loading()) {
      if (!paused_for_model) {
        core::log_info(kQueueTarget, "[QUEUE] Queue paused: a speech model is loading");
        paused_for_model = true;
      }
      co_await core::sleep_for(kModelLoadPoll);
      continue;
    }
    if (paused_for_model) {
      core::log_info(kQueueTarget, "[QUEUE] Model loading ended, resuming queue processing");
      paused_for_model = false;
    }

    std::optional<Job> next;
    {
      auto waiting = core::lock_or_recover(h.queue);
      if (!waiting->empty()) {
        core::log_info(kQueueTarget, "[QUEUE] {} job(s) in queue, popping next", waiting->size());
        next = std::move(waiting->front());
        waiting->pop_front();
        *core::lock_or_recover(h.current_job) = *next;
      }
    }
    if (!next) {
      co_await h.wakeup->wait_for(kIdlePoll);
      continue;
    }
    Job& job = *next;
    core::log_info(kQueueTarget, "[QUEUE] Processing job: {} (source={}, file={})", job.id,
                   records::source_type_display(job.source_type), job.file_path);
    job.status = JobStatus::processing;
    emit_job_update(h.app, h.current_job, job);

    const JobContext ctx{h.app, h.current_job, h.signals};
    core::TextResult<> result;
    std::exception_ptr thrown;
    try {
      auto run = h.runner->process_job(ctx, job);
      result = co_await std::move(run);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      // The worker itself being stopped (the program ends) is no failure of the job: it stays
      // as jobs.json has it and runs again at the next start.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        *core::lock_or_recover(h.current_job) = std::nullopt;
        throw std::system_error(asio::error::operation_aborted);
      }
    }

    const bool interrupted = !thrown && !result && result.error().find(kMeetingInterrupted) != std::string::npos;
    if (interrupted) {
      core::log_info(kQueueTarget, "[QUEUE] Job {} interrupted by meeting mode, re-queuing", job.id);
      job.status = JobStatus::queued;
      job.progress = 0;
      job.error.reset();
      job.current_step.reset();
      // Saved and put back under the queue's lock, and only while jobs.json still has it: a job
      // the user deleted while it ran stays deleted. Announced once saved.
      bool requeued = false;
      auto work = [&requeued, app = h.app, store = h.store, queue = h.queue, current = h.current_job, job] {
        auto waiting = core::lock_or_recover(queue);
        *core::lock_or_recover(current) = std::nullopt;
        requeued = persist_requeued_job(*store, job);
        if (!requeued) return;
        emit(app, job);
        waiting->push_front(job);
      };
      auto step = persist(std::move(work));
      co_await std::move(step);
      if (!requeued) {
        core::log_info(kQueueTarget, "[QUEUE] Job {} was deleted during processing; not re-queuing", job.id);
      }
      continue;
    }

    if (thrown) {
      job.error = panic_text(thrown);
      job.status = JobStatus::failed;
      core::log_error(kQueueTarget, "Job processing panicked for {}: {}", job.file_path, *job.error);
    } else if (result) {
      job.status = JobStatus::completed;
      job.progress = 100;
    } else {
      job.status = JobStatus::failed;
      job.error = result.error();
    }
    // Saved before it is announced and before it stops being the running job: a kill between
    // the two never leaves a finished job to run again, and nothing can queue it twice.
    auto work = [store = h.store, job] { persist_finished_job(*store, job); };
    auto step = persist(std::move(work));
    co_await std::move(step);
    *core::lock_or_recover(h.current_job) = std::nullopt;
    emit(h.app, job);
  }
}

}  // namespace kelvra::automation
