/*
 * Tests derive from QueueFixture, which builds one store and one queue on first use over the same
 * folder, so jobs seeded before the first queue() call are what the queue starts from. The queue
 * hands jobs to ScriptedRunner, which picks a script by job id; a script can block on a Gate until
 * the test opens it. The worker's idle polls move on as pump_until or pump_for advances the fake
 * clock. Results are read back from the recorded events, the captured log or the files on disk.
 */
#pragma once
// A temporary data folder with a store and a queue on it, a fake clock that the worker's
// polls wait on, a recording event sink as the application, and a scripted job runner.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "json/record.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::automation::testing {

using records::Job;
using records::JobStatus;
using Outcome = std::expected<void, std::string>;

// The creation time is fixed, so two jobs made with the same arguments compare equal and a saved
// job can be checked against a newly made one.
inline Job make_job(std::string id, JobStatus status = JobStatus::queued, std::string file = "") {
  Job j;
  j.id = std::move(id);
  // Built from j.id because id has already been moved from: "a" gives /audio/a.wav.
  j.file_path = file.empty() ? "/audio/" + j.id + ".wav" : std::move(file);
  j.status = status;
  j.created_at = 1'700'000'000'000;
  return j;
}

// The jobs as the next start finds them: jobs.json, which always reads whole, with the lines
// of its journal applied.
inline std::vector<Job> read_jobs(const std::filesystem::path& path) {
  // Parsed here without the journal first, since load_jobs would move a damaged file aside and
  // return an empty list, hiding the damage from the test.
  auto parsed = json::from_text<std::vector<Job>>(kelvra::testing::read_file(path));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  AutomationStore next_start(path.parent_path());
  return load_jobs(next_start);
}

inline std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

// Lets a job go on once the test opens it.
class Gate {
 public:
  // The gate stays open, so a later wait() returns at once and a second open() does no harm.
  void open() {
    std::lock_guard lk(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks the calling thread rather than suspending the coroutine, so a waiting script holds up
  // the thread it runs on.
  void wait() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs each job by its script (by id); jobs without one succeed. Records the order of the
// runs and how many ran at once.
class ScriptedRunner final : public JobRunner {
 public:
  using Script = std::function<core::Task<Outcome>(const JobContext&, Job&)>;

  // The coroutine keeps references to ctx and job, so both must outlive the task.
  core::Task<Outcome> process_job(const JobContext& ctx, Job& job) override {
    const int now_running = ++running_;
    int seen = max_running_.load();
    // A failed exchange reloads seen. With now_running 2 and seen 1, if another run stores 3
    // first, seen becomes 3 and the loop ends without lowering the maximum.
    while (now_running > seen && !max_running_.compare_exchange_weak(seen, now_running)) {
    }
    {
      std::lock_guard lk(mutex_);
      runs_.push_back(job.id);
    }
    // Counts the run out on every way out of the coroutine, an exception included.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running_};
    // The pointer is used after the lock is released. Adding other scripts does not move map
    // entries, but a job's own script must not be replaced while it runs.
    const Script* script = nullptr;
    {
      std::lock_guard lk(mutex_);
      if (auto it = scripts_.find(job.id); it != scripts_.end()) script = &it->second;
    }
    if (script == nullptr) co_return Outcome{};
    auto run = (*script)(ctx, job);
    co_return co_await std::move(run);
  }

  void script(const std::string& id, Script s) {
    std::lock_guard lk(mutex_);
    scripts_[id] = std::move(s);
  }
  std::vector<std::string> runs() const {
    std::lock_guard lk(mutex_);
    return runs_;
  }
  int max_running() const { return max_running_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> runs_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

class QueueFixture : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return root_.local_app_data() / "com.nuvrel.kelvra"; }
  std::filesystem::path jobs_file() const { return data() / "jobs.json"; }

  std::shared_ptr<AutomationStore> store() {
    if (!store_) store_ = std::make_shared<AutomationStore>(data());
    return store_;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void seed(const std::vector<Job>& jobs) { ASSERT_TRUE(save_jobs(*store(), jobs)); }

  JobQueue& queue() {
    if (!queue_) queue_ = new_job_queue(events_, store(), signals_, runner_);
    return *queue_;
  }

  // Moves the fake clock on, one idle poll at a time, until done holds (real-time limit).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      // Time moves only while something sleeps on the clock, so a busy worker does not have polls
      // pass it by.
      if (clock_->sleepers() > 0) clock_->advance(kIdlePoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Catches a condition that came true during the last sleep.
    return done();
  }
  // Lets the worker make some passes.
  void pump_for(std::chrono::nanoseconds fake) {
    // Rounds up to whole polls: two and a half polls of fake time make three steps.
    for (auto passed = std::chrono::nanoseconds(0); passed < fake; passed += kIdlePoll) {
      clock_->wait_for_sleepers(1, std::chrono::milliseconds(200));
      clock_->advance(kIdlePoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::string> updates(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : events_->named("job-update")) {
      auto job = json::from_text<Job>(e.payload);
      if (job && job->id == id) out.push_back(e.payload);
    }
    return out;
  }
  std::optional<Job> last_update(const std::string& id) const {
    std::optional<Job> out;
    for (const auto& e : events_->named("job-update")) {
      auto job = json::from_text<Job>(e.payload);
      if (job && job->id == id) out = *job;
    }
    return out;
  }
  std::size_t lines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : log_.records())
      if (r.message == text) ++n;
    return n;
  }
  // The flag is set before the interrupt, so whoever sees the interrupt finds the meeting already
  // on. Switching off leaves the interrupt as it is.
  void set_meeting(bool on) {
    *core::lock_or_recover(signals_.meeting_mode_active) = on;
    if (on) signals_.queue_interrupt->store(true);
  }

  void TearDown() override {
    // Gates open first, because a script still blocked on one would keep the wait for the worker
    // from ending.
    for (auto& g : gates_) g->open();
    if (queue_ && queue_->worker.valid()) {
      queue_->worker.abort();
      (void)queue_->worker.wait();
    }
  }

  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  // Members are destroyed in reverse order, so the queue and store go before the clock and the
  // temporary folder.
  kelvra::testing::TempDataRoot root_;
  kelvra::testing::ScopedFakeClock clock_;
  kelvra::testing::ScopedLogCapture log_;
  std::shared_ptr<kelvra::testing::RecordingEventSink> events_ = std::make_shared<kelvra::testing::RecordingEventSink>();
  QueueSignals signals_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<AutomationStore> store_;
  std::shared_ptr<JobQueue> queue_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace kelvra::automation::testing
