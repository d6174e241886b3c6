// The job queue and its worker on a fake clock with a scripted job runner: how a job's outcome
// settles it, duplicates, the meeting pause and the model-load pause, deletion during a run,
// one worker only, the start-up clearing and the listing of what waits.

#include "automation/queue.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::automation::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::string_view kInterruptedText = "Transcription error: __MEETING_INTERRUPTED__";

class JobQueueTest : public QueueFixture {
 protected:
  bool idle() { return list_pending_jobs(queue()).empty(); }
  bool running(const std::string& id) {
    auto current = *core::lock_or_recover(queue().current_job);
    return current && current->id == id;
  }
  std::optional<Job> saved(const std::string& id) {
    for (const Job& j : read_jobs(jobs_file()))
      if (j.id == id) return j;
    return std::nullopt;
  }
  // Saved as finished, and announced: jobs.json is written before the last "job-update".
  bool finished(const std::string& id) {
    auto j = saved(id);
    if (!j || (j->status != JobStatus::completed && j->status != JobStatus::failed)) return false;
    auto update = last_update(id);
    return update && update->status == j->status;
  }
  // A script that waits (on the fake clock) until the job is interrupted, the first time.
  ScriptedRunner::Script interrupted_once() {
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [calls](const JobContext& ctx, Job& job) -> core::Task<Outcome> {
      if (++*calls > 1) co_return Outcome{};
      job.progress = 55;
      job.current_step = "transcribe";
      while (!ctx.interrupted()) co_await core::sleep_for(100ms);
      co_return std::unexpected(std::string(kInterruptedText));
    };
  }
  ScriptedRunner::Script gated(std::shared_ptr<Gate> g) {
    return [g](const JobContext&, Job&) -> core::Task<Outcome> {
      co_await core::blocking([&] { g->wait(); });
      co_return Outcome{};
    };
  }
};

TEST_F(JobQueueTest, OutcomeOfTheRunnerSettlesTheJob) {
  runner_->script("err", [](const JobContext&, Job& job) -> core::Task<Outcome> {
    job.progress = 30;
    job.current_step = "transcribe";
    co_return std::unexpected(std::string("Transcription error: no audio"));
  });
  runner_->script("boom", [](const JobContext&, Job&) -> core::Task<Outcome> {
    throw std::runtime_error("boom");
    co_return Outcome{};
  });
  runner_->script("odd", [](const JobContext&, Job&) -> core::Task<Outcome> {
    throw 42;
    co_return Outcome{};
  });
  struct Case {
    std::string id;
    JobStatus status;
    int progress;
    std::optional<std::string> error;
    std::optional<std::string> step;
  };
  const Case cases[] = {
      {"ok", JobStatus::completed, 100, std::nullopt, std::nullopt},
      {"err", JobStatus::failed, 30, "Transcription error: no audio", "transcribe"},
      {"boom", JobStatus::failed, 0, "Internal error: Job panicked: boom", std::nullopt},
      {"odd", JobStatus::failed, 0, "Internal error: Job processing panicked (unknown payload)", std::nullopt},
  };
  for (const Case& c : cases) ASSERT_TRUE(enqueue_job(queue(), make_job(c.id)).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return finished("odd"); }));
  EXPECT_EQ(runner_->runs(), (Strings{"ok", "err", "boom", "odd"})) << "the worker goes on after a throw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto job = saved(c.id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, c.status);
    EXPECT_EQ(job->progress, c.progress);
    EXPECT_EQ(job->error, c.error);
    EXPECT_EQ(job->current_step, c.step);
    EXPECT_EQ(last_update(c.id), job) << "the last job-update shows what was saved";
    const auto all = updates(c.id);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(json::from_text<Job>(all[0])->status, JobStatus::processing);
  }
  const auto panicked = log_.matching("Job processing panicked for /audio/boom.wav: Internal error: Job panicked: boom");
  ASSERT_EQ(panicked.size(), 1U);
  EXPECT_EQ(panicked[0].level, core::LogLevel::Error);
  EXPECT_EQ(lines("[QUEUE] Processing job: ok (source=Manual, file=/audio/ok.wav)"), 1U);
  EXPECT_EQ(lines("[QUEUE] 4 job(s) in queue, popping next"), 1U);
}

TEST_F(JobQueueTest, AJobItsRunnerRefusesFailsOnceAndStaysFailed) {
  queue_ = new_job_queue(events_, store(), signals_, kelvra::testing::unavailable_job_runner());
  Job job = make_job("w");
  job.source_type = records::SourceType::watcher;
  ASSERT_TRUE(enqueue_job(*queue_, job).accepted());
  ASSERT_TRUE(start_queue_worker(*queue_));
  ASSERT_TRUE(pump_until([&] { return finished("w"); }));
  pump_for(5s);
  const auto jobs = read_jobs(jobs_file());
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].status, JobStatus::failed);
  EXPECT_EQ(jobs[0].error, kelvra::testing::no_runner_text(records::SourceType::watcher));
  EXPECT_EQ(*jobs[0].error, "No runner for Watcher jobs is available yet");
  EXPECT_TRUE(list_pending_jobs(*queue_).empty());
  EXPECT_EQ(updates("w").size(), 2U) << "run once, not again";
}

TEST_F(JobQueueTest, MeetingInterruptsTheJobWhichRunsFirstAfterIt) {
  runner_->script("a", interrupted_once());
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("b")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));

  set_meeting(true);
  ASSERT_TRUE(pump_until([&] { return !running("a") && list_pending_jobs(queue()).size() == 2; }));
  const auto waiting = list_pending_jobs(queue());
  EXPECT_EQ(ids_of(waiting), (Strings{"a", "b"})) << "back at the head";
  auto update = last_update("a");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, JobStatus::queued);
  EXPECT_EQ(update->progress, 0);
  EXPECT_EQ(update->error, std::nullopt);
  EXPECT_EQ(update->current_step, std::nullopt);
  EXPECT_EQ(waiting[0], *update);
  EXPECT_EQ(saved("a"), update) << "jobs.json has it queued again";
  EXPECT_EQ(lines("[QUEUE] Job a interrupted by meeting mode, re-queuing"), 1U);

  pump_for(30s);
  EXPECT_EQ(runner_->runs(), Strings{"a"}) << "nothing runs during the meeting";
  set_meeting(false);
  ASSERT_TRUE(pump_until([&] { return finished("b"); }));
  EXPECT_EQ(runner_->runs(), (Strings{"a", "a", "b"}));
  EXPECT_EQ(saved("a")->status, JobStatus::completed);
  EXPECT_EQ(lines("[QUEUE] Queue paused: meeting mode is active"), 1U);
  EXPECT_EQ(lines("[QUEUE] Meeting mode ended, resuming queue processing"), 1U);
}

TEST_F(JobQueueTest, JobSeesAMeetingThatStartsAsTheWorkerTakesIt) {
  // The meeting starts just after the worker looked at the meeting flag (the model-load probe
  // comes next), and only one of its two signals is seen: the job the worker takes must still
  // stop. The interrupt alone: it was lowered before the flag was read, not after. The flag
  // alone: the job's check reads it too.
  struct Case {
    const char* name;
    bool flag, interrupt;
  };
  for (const Case& c : {Case{"interrupt only", false, true}, Case{"meeting flag only", true, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    queue_.reset();
    *core::lock_or_recover(signals_.meeting_mode_active) = false;
    auto probes = std::make_shared<std::atomic<int>>(0);
    signals_.model_loading = [this, probes, c] {
      if (++*probes == 1) {
        *core::lock_or_recover(signals_.meeting_mode_active) = c.flag;
        if (c.interrupt) signals_.queue_interrupt->store(true);
      }
      return false;
    };
    runner_->script(c.name, [](const JobContext& ctx, Job&) -> core::Task<Outcome> {
      if (ctx.interrupted()) co_return std::unexpected(std::string(kInterruptedText));
      co_return Outcome{};
    });
    ASSERT_TRUE(enqueue_job(queue(), make_job(c.name)).accepted());
    ASSERT_TRUE(start_queue_worker(queue()));
    const std::string interrupted = fmt::format("[QUEUE] Job {} interrupted by meeting mode, re-queuing", c.name);
    // With the flag still up the job waits for the meeting's end; without, it runs again.
    ASSERT_TRUE(pump_until([&] {
      return lines(interrupted) == 1 &&
             (c.flag ? !running(c.name) && list_pending_jobs(queue()).size() == 1 : finished(c.name));
    }));
    EXPECT_EQ(saved(c.name)->status, c.flag ? JobStatus::queued : JobStatus::completed);
  }
}

TEST(JobContext, InterruptedByTheFlagOrByAMeeting) {
  struct Case {
    bool interrupt, meeting, stops;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    JobContext ctx;
    ctx.signals.queue_interrupt->store(c.interrupt);
    *ctx.signals.meeting_mode_active->acquire() = c.meeting;
    EXPECT_EQ(ctx.interrupted(), c.stops) << c.interrupt << c.meeting;
  }
}

TEST_F(JobQueueTest, InterruptedJobWaitsWhileAModelLoads) {
  auto loading = std::make_shared<std::atomic<bool>>(false);
  signals_.model_loading = [loading] { return loading->load(); };
  runner_->script("a", interrupted_once());
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));

  // Dictation's start: the model loads and the running job is interrupted.
  loading->store(true);
  signals_.queue_interrupt->store(true);
  ASSERT_TRUE(pump_until([&] { return !running("a") && list_pending_jobs(queue()).size() == 1; }));
  pump_for(10s);
  EXPECT_EQ(runner_->runs(), Strings{"a"}) << "not started again while the model loads";

  loading->store(false);
  signals_.queue_interrupt->store(false);
  ASSERT_TRUE(pump_until([&] { return finished("a"); }));
  EXPECT_EQ(runner_->runs(), (Strings{"a", "a"}));
  EXPECT_EQ(lines("[QUEUE] Queue paused: a speech model is loading"), 1U);
  EXPECT_EQ(lines("[QUEUE] Model loading ended, resuming queue processing"), 1U);
}

// A job that jobs.json does not keep would be gone after a restart: it is refused, not
// announced and not queued, and the answer carries the store's reason.
TEST_F(JobQueueTest, AJobThatJobsJsonRefusesIsNotQueued) {
  JobQueue& q = queue();
  std::filesystem::create_directories(jobs_file());  // read fails: nothing is written over it
  const auto refused = enqueue_job(q, make_job("a", JobStatus::queued, "x.wav"), Announce::yes);
  EXPECT_EQ(refused.outcome, Enqueued::not_saved);
  EXPECT_EQ(refused.id, "a");
  EXPECT_TRUE(refused.error.starts_with("Not saved: ")) << refused.error;
  EXPECT_EQ(not_saved_text(refused), "The job was not queued: it could not be saved: " + refused.error);
  EXPECT_TRUE(list_pending_jobs(q).empty());
  EXPECT_TRUE(events_->named("job-update").empty());

  std::filesystem::remove(jobs_file());
  EXPECT_TRUE(enqueue_job(q, make_job("a", JobStatus::queued, "x.wav")).accepted());
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), Strings{"a"});
}

TEST_F(JobQueueTest, DuplicatesAreDroppedAndNamedByTheJobThatWaits) {
  auto g = gate();
  runner_->script("run", gated(g));
  const auto first = enqueue_job(queue(), make_job("a", JobStatus::queued, "x.wav"), Announce::yes);
  EXPECT_TRUE(first.accepted());
  EXPECT_EQ(first.id, "a");

  const auto same_id = enqueue_job(queue(), make_job("a", JobStatus::queued, "y.wav"), Announce::yes);
  EXPECT_EQ(same_id.outcome, Enqueued::duplicate);
  EXPECT_EQ(same_id.id, "a");
  EXPECT_TRUE(log_.matching("Skipping duplicate").empty()) << "a repeated id is dropped silently";

  const auto same_file = enqueue_job(queue(), make_job("b", JobStatus::queued, "x.wav"), Announce::yes);
  EXPECT_EQ(same_file.outcome, Enqueued::duplicate);
  EXPECT_EQ(same_file.id, "a");
  EXPECT_EQ(lines("[QUEUE] Skipping duplicate file path: x.wav"), 1U);

  EXPECT_EQ(ids_of(read_jobs(jobs_file())), Strings{"a"});
  EXPECT_EQ(events_->named("job-update").size(), 1U) << "only the accepted job is announced";
  EXPECT_EQ(ids_of(list_pending_jobs(queue())), Strings{"a"});

  // The file of the job that runs now may be queued again.
  remove_queued_job(queue(), "a");
  EXPECT_EQ(lines("[QUEUE] Removed job a from memory queue."), 1U);
  ASSERT_TRUE(enqueue_job(queue(), make_job("run", JobStatus::queued, "z.wav")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("run"); }));
  EXPECT_TRUE(enqueue_job(queue(), make_job("again", JobStatus::queued, "z.wav")).accepted());
  g->open();
}

TEST_F(JobQueueTest, JobDeletedWhileItRunsIsNotWrittenBack) {
  auto g = gate();
  runner_->script("a", gated(g));
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("b")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& jobs) {
    std::erase_if(jobs, [](const Job& j) { return j.id == "a"; });
    return true;
  }));
  g->open();
  ASSERT_TRUE(pump_until([&] { return finished("b"); }));
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), Strings{"b"});
  EXPECT_EQ(lines("[QUEUE] Job a was deleted during processing; not persisting its completion"), 1U);
}

// Deleted while it ran (as delete_job does: the saved entry, then the waiting copy), then
// interrupted by a meeting: it is not put back, and does not run again after the meeting.
TEST_F(JobQueueTest, JobDeletedWhileItRunsIsNotQueuedAgainByAMeeting) {
  runner_->script("a", interrupted_once());
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& jobs) {
    std::erase_if(jobs, [](const Job& j) { return j.id == "a"; });
    return true;
  }));
  remove_queued_job(queue(), "a");
  set_meeting(true);
  ASSERT_TRUE(pump_until([&] { return lines("[QUEUE] Job a was deleted during processing; not re-queuing") == 1U; }));
  EXPECT_TRUE(list_pending_jobs(queue()).empty());
  set_meeting(false);
  pump_for(30s);
  EXPECT_EQ(runner_->runs(), Strings{"a"});
  EXPECT_FALSE(saved("a")) << "jobs.json does not get it back";
}

// The running job's id is taken: enqueueing it again while it runs is a duplicate.
TEST_F(JobQueueTest, RunningJobIsNotQueuedTwice) {
  auto g = gate();
  runner_->script("a", gated(g));
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));
  const auto again = enqueue_job(queue(), make_job("a"), Announce::yes);
  EXPECT_EQ(again.outcome, Enqueued::duplicate);
  EXPECT_EQ(again.id, "a");
  g->open();
  ASSERT_TRUE(pump_until([&] { return finished("a"); }));
  pump_for(5s);
  EXPECT_EQ(runner_->runs(), Strings{"a"});
  EXPECT_TRUE(list_pending_jobs(queue()).empty());
}

// When a job's outcome is announced, jobs.json already has it: a kill after the announcement
// never leaves the job to run again at the next start.
TEST_F(JobQueueTest, OutcomeIsSavedBeforeItIsAnnounced) {
  runner_->script("err", [](const JobContext&, Job&) -> core::Task<Outcome> {
    co_return std::unexpected(std::string("Transcription error: no audio"));
  });
  const auto text = [](JobStatus st) { return st == JobStatus::completed ? "completed" : st == JobStatus::failed ? "failed" : "queued"; };
  std::mutex mutex;
  std::vector<std::string> seen;  // "<id>: announced <status>, saved <status>"
  events_->set_on_emit([&](std::string_view event, std::string_view payload) {
    if (event != "job-update") return;
    auto job = json::from_text<Job>(payload);
    if (!job || job->status == JobStatus::processing) return;
    auto on_disk = saved(job->id);
    std::lock_guard lk(mutex);
    seen.push_back(fmt::format("{}: announced {}, saved {}", job->id, text(job->status),
                               on_disk ? text(on_disk->status) : "nothing"));
  });
  ASSERT_TRUE(enqueue_job(queue(), make_job("ok")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("err")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return finished("err"); }));
  std::lock_guard lk(mutex);
  EXPECT_EQ(seen, (Strings{"ok: announced completed, saved completed", "err: announced failed, saved failed"}));
}

TEST_F(JobQueueTest, JobsWaitForTheWorkerAndOnlyOneRuns) {
  auto g = gate();
  runner_->script("a", gated(g));
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("b")).accepted());
  pump_for(3s);
  EXPECT_TRUE(runner_->runs().empty()) << "nothing runs before start_queue_processing";
  EXPECT_TRUE(start_queue_worker(queue()));
  EXPECT_FALSE(start_queue_worker(queue()));
  ASSERT_TRUE(pump_until([&] { return running("a"); }));
  pump_for(3s);
  EXPECT_EQ(runner_->runs(), Strings{"a"}) << "b waits for a";
  g->open();
  ASSERT_TRUE(pump_until([&] { return finished("b"); }));
  EXPECT_EQ(runner_->max_running(), 1);
}

// The idle worker is woken by the enqueue: the job runs with the clock standing still, and
// the cut-short wait leaves no wake-up of its own behind.
TEST_F(JobQueueTest, AJobQueuedWhileTheWorkerIdlesStartsWithoutWaitingForItsNextLook) {
  ASSERT_TRUE(start_queue_worker(queue()));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  const auto before = clock_->now();
  for (const std::string id : {"a", "b"}) {
    ASSERT_TRUE(enqueue_job(queue(), make_job(id)).accepted());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!finished(id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished(id)) << id;
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock_->sleepers(), 1U) << "the worker idles again, once";
  }
  EXPECT_EQ(clock_->now(), before);
  EXPECT_EQ(runner_->runs(), (Strings{"a", "b"}));
}

// A ring with no wait pending is kept for the next wait, which then returns at once; a wait
// that ran out leaves the next ring to the wait after it.
TEST_F(JobQueueTest, AWakeUpIsNeverLost) {
  auto wakeup = std::make_shared<core::Wakeup>();
  auto wait = [&] {
    return core::spawn([wakeup]() -> core::Task<void> { co_await wakeup->wait_for(kIdlePoll); });
  };
  // Whether the wait ended (in real time, without the fake clock moving) and how.
  auto ended = [](const core::TaskHandle<void>& h) -> std::optional<bool> {
    auto r = h.wait_for(5s);
    if (!r) return std::nullopt;
    return r->has_value();
  };
  wakeup->ring();
  EXPECT_EQ(ended(wait()), true) << "ended by the earlier ring";

  auto timed_out = wait();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(kIdlePoll);
  EXPECT_EQ(ended(timed_out), true);
  wakeup->ring();  // finds the timed-out wait's end and keeps the ring
  EXPECT_EQ(ended(wait()), true);
  EXPECT_EQ(clock_->sleepers(), 0U);

  auto rung = wait();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  wakeup->ring();
  EXPECT_EQ(ended(rung), true);
  EXPECT_EQ(clock_->sleepers(), 0U) << "the ring takes the wait's wake-up with it";

  auto aborted = wait();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  aborted.abort();
  EXPECT_EQ(ended(aborted), false);
  EXPECT_EQ(clock_->sleepers(), 0U);
}

TEST_F(JobQueueTest, PendingJobsListTheRunningJobsLatestStateFirst) {
  auto g = gate();
  runner_->script("a", [g](const JobContext& ctx, Job& job) -> core::Task<Outcome> {
    job.progress = 42;
    job.current_step = "diarize";
    ctx.publish(job);
    co_await core::blocking([&] { g->wait(); });
    co_return Outcome{};
  });
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("b")).accepted());
  ASSERT_TRUE(start_queue_worker(queue()));
  // The running job's state is stored before its event goes out: wait for both.
  ASSERT_TRUE(pump_until([&] {
    const auto update = last_update("a");
    return running("a") && core::lock_or_recover(queue().current_job)->value().progress == 42 && update &&
           update->progress == 42;
  }));
  const auto pending = list_pending_jobs(queue());
  ASSERT_EQ(ids_of(pending), (Strings{"a", "b"}));
  EXPECT_EQ(pending[0].status, JobStatus::processing);
  EXPECT_EQ(pending[0].current_step, "diarize");
  EXPECT_EQ(last_update("a"), pending[0]);
  g->open();
  ASSERT_TRUE(pump_until([&] { return idle(); }));
}

// What the start prompt counted is what it discards: a job saved as queued after the queue
// was filled (a watched folder's, on its way to the queue) is not among them and stays.
TEST_F(JobQueueTest, ClearingAtStartUpFailsEveryQueuedJob) {
  Job done = make_job("done", JobStatus::completed);
  seed({make_job("q1"), done, make_job("q2"), make_job("q3")});
  const std::size_t counted = list_pending_jobs(queue()).size();
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& jobs) {
    jobs.push_back(make_job("late"));
    return true;
  }));
  clear_pending_jobs(queue());
  EXPECT_TRUE(list_pending_jobs(queue()).empty());
  EXPECT_EQ(counted, 3U);
  EXPECT_EQ(lines("[QUEUE] Cleared 3 pending job(s) on startup"), 1U);
  const auto jobs = read_jobs(jobs_file());
  ASSERT_EQ(jobs.size(), 5U);
  EXPECT_EQ(jobs[1], done);
  for (std::size_t i : {0U, 2U, 3U}) {
    EXPECT_EQ(jobs[i].status, JobStatus::failed);
    EXPECT_EQ(jobs[i].error, "Cleared on startup by user");
  }
  EXPECT_EQ(jobs[4].status, JobStatus::queued);
}

}  // namespace
}  // namespace kelvra::automation::testing
