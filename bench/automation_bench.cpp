// The automation's own cost around the work it hands out, on real files in a temporary folder:
// - the job queue: N jobs (1, 10, 100) enqueued at once into an idle queue whose jobs.json
//   already holds H finished jobs (0 or 2,000, the history), each job's runner doing the same
//   work as the anchor; timed from the first enqueue to the last job's completion (saved and
//   announced). The anchor is the bare work, a loop over the same files (each read whole and
//   hashed), nothing else. Printed per row: the time from the first enqueue to its runner's
//   start, the queue's overhead per job ((queue time - anchor time) / N) and the ratio of the
//   queue's time to the anchor's;
// - the folder watcher: a file written into a watched folder whose quiet time is 1 s becomes
//   a queued job; printed is how long after the end of its quiet time (counted from the end of
//   the write) that happens, median and worst of the files.
// The closing lines repeat the figures against their goals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "bench_support.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "json/record.hpp"
#include "records/job.hpp"
#include "records/watch_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace automation = kelvra::automation;
namespace core = kelvra::core;
namespace records = kelvra::records;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 256 * 1024;

// A folder of its own under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-automation-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& file, std::size_t bytes, std::uint32_t seed) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    seed = seed * 1664525U + 1013904223U;
    data[i] = static_cast<char>(seed >> 24);
  }
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The work of one job, and of one turn of the anchor's loop: the file read whole and hashed.
std::uint64_t work(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : data) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

std::vector<std::string> make_files(const fs::path& folder, std::size_t n) {
  fs::create_directories(folder);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path file = folder / ("take-" + std::to_string(i) + ".wav");
    write_bytes(file, kFileBytes, static_cast<std::uint32_t>(i + 1));
    files.push_back(file.string());
  }
  return files;
}

class WorkRunner final : public automation::JobRunner {
 public:
  core::Task<core::TextResult<>> process_job(const automation::JobContext&, records::Job& job) override {
    {
      std::lock_guard lock(mutex_);
      started_.emplace(job.id, Clock::now());
    }
    benchmark::DoNotOptimize(work(job.file_path));
    co_return core::TextResult<>{};
  }
  Clock::time_point started(const std::string& id) {
    std::lock_guard lock(mutex_);
    return started_.at(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> started_;
};

// Counts the jobs announced as completed (the worker announces a job once it is saved).
class CompletionSink final : public core::EventSink {
 public:
  bool emit_all(std::string_view event, std::string_view payload) override {
    if (event != "job-update") return true;
    auto job = kelvra::json::from_text<records::Job>(payload);
    if (job && job->status == records::JobStatus::completed) {
      completed_.fetch_add(1);
      last_ = Clock::now();
    }
    return true;
  }
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }
  std::size_t completed() const { return completed_.load(); }
  Clock::time_point last() const { return last_.load(); }

 private:
  std::atomic<std::size_t> completed_{0};
  std::atomic<Clock::time_point> last_{};
};

records::Job job_for(const std::string& id, const std::string& file) {
  records::Job job = records::new_job(records::SourceType::watcher, id, file, "bench");
  job.model_id = "bench-model";
  return job;
}

struct QueueFigures {
  double queue_seconds = 0;
  double anchor_seconds = 0;
  double start_seconds = 0;
};

QueueFigures run_queue(std::size_t n, std::size_t history) {
  Scratch scratch;
  QueueFigures out;
  const auto files = make_files(scratch.path() / "audio", n);
  const fs::path data = scratch.path() / "data";
  fs::create_directories(data);
  auto store = std::make_shared<automation::AutomationStore>(data);
  std::vector<records::Job> past;
  for (std::size_t i = 0; i < history; ++i) {
    records::Job job = job_for("past-" + std::to_string(i), (scratch.path() / ("old-" + std::to_string(i) + ".wav")).string());
    job.status = records::JobStatus::completed;
    job.progress = 100;
    past.push_back(std::move(job));
  }
  (void)automation::save_jobs(*store, past);

  // The anchor first, which also brings the files into the page cache for both sides.
  const auto anchor_begin = Clock::now();
  for (const auto& file : files) benchmark::DoNotOptimize(work(file));
  out.anchor_seconds = std::chrono::duration<double>(Clock::now() - anchor_begin).count();

  auto sink = std::make_shared<CompletionSink>();
  auto runner = std::make_shared<WorkRunner>();
  auto queue = automation::new_job_queue(sink, store, automation::QueueSignals{}, runner);
  automation::start_queue_worker(*queue);
  std::this_thread::sleep_for(100ms);  // the worker idles
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < n; ++i) (void)automation::enqueue_job(*queue, job_for("job-" + std::to_string(i), files[i]));
  const auto limit = Clock::now() + 600s;
  while (sink->completed() < n && Clock::now() < limit) std::this_thread::sleep_for(200us);
  out.queue_seconds = std::chrono::duration<double>(sink->last() - begin).count();
  out.start_seconds = std::chrono::duration<double>(runner->started("job-0") - begin).count();
  queue->worker_started->store(false);
  queue->worker.abort();
  (void)queue->worker.wait();
  return out;
}

std::map<std::pair<std::size_t, std::size_t>, QueueFigures>& queue_rows() {
  static std::map<std::pair<std::size_t, std::size_t>, QueueFigures> rows;
  return rows;
}

void BM_QueueOverhead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto history = static_cast<std::size_t>(state.range(1));
  QueueFigures figures;
  for (auto _ : state) {
    figures = run_queue(n, history);
    state.SetIterationTime(figures.queue_seconds);
  }
  queue_rows()[{n, history}] = figures;
  state.counters["start_ms"] = figures.start_seconds * 1e3;
  state.counters["overhead_ms_per_job"] =
      (figures.queue_seconds - figures.anchor_seconds) * 1e3 / static_cast<double>(n);
  state.counters["anchor_ms"] = figures.anchor_seconds * 1e3;
  state.counters["ratio_to_anchor"] = figures.queue_seconds / std::max(figures.anchor_seconds, 1e-9);
}
BENCHMARK(BM_QueueOverhead)
    ->ArgsProduct({{1, 10, 100}, {0, 2000}})
    ->ArgNames({"jobs", "history"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// How late each file becomes a job after its quiet time ends, in seconds.
std::vector<double> run_watcher(std::size_t files) {
  Scratch scratch;
  std::vector<double> late;
  const fs::path data = scratch.path() / "data";
  const fs::path folder = scratch.path() / "watched";
  fs::create_directories(data);
  fs::create_directories(folder);
  auto store = std::make_shared<automation::AutomationStore>(data);
  auto queue = automation::new_job_queue({}, store, automation::QueueSignals{}, std::make_shared<WorkRunner>());
  records::WatchConfig config;
  config.id = "bench";
  config.path = folder.string();
  config.enabled = true;
  config.model_id = "bench-model";
  config.stabilization_delay = 1;
  config.scan_existing = false;
  (void)automation::save_watchers(*store, {config});
  auto host = std::make_shared<automation::WatcherHost>(std::weak_ptr<core::EventSink>{}, store,
                                                       [queue] { return queue; });
  auto state = automation::new_watcher_state(host);
  if (!automation::start_folder_watchers(*state)) return late;
  for (std::size_t i = 0; i < files; ++i) {
    // Spread over the sweep's second, so that a once-a-second sweep shows in the figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i % 7)));
    write_bytes(folder / ("call-" + std::to_string(i) + ".wav"), 64 * 1024, static_cast<std::uint32_t>(i + 7));
    const auto written = Clock::now();
    const auto limit = written + 10s;
    while (automation::list_pending_jobs(*queue).size() <= i && Clock::now() < limit) std::this_thread::sleep_for(200us);
    late.push_back(std::chrono::duration<double>(Clock::now() - written - 1s).count());
  }
  automation::stop_folder_watchers(*state);
  return late;
}

std::vector<double>& watcher_lateness() {
  static std::vector<double> late;
  return late;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_WatcherSettledToQueued(benchmark::State& state) {
  std::vector<double> late;
  for (auto _ : state) {
    late = run_watcher(14);
    state.SetIterationTime(std::max(median(late), 1e-9));
  }
  watcher_lateness() = late;
  state.counters["median_late_ms"] = median(late) * 1e3;
  state.counters["worst_late_ms"] = late.empty() ? 0 : *std::max_element(late.begin(), late.end()) * 1e3;
}
BENCHMARK(BM_WatcherSettledToQueued)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void print_closing_lines() {
  for (const auto& [key, f] : queue_rows()) {
    const double overhead = (f.queue_seconds - f.anchor_seconds) * 1e3 / static_cast<double>(key.first);
    std::printf("queue, %zu job(s) over a history of %zu: first start %.1f ms after its enqueue (goal <= 20), "
                "overhead %.1f ms per job (goal <= 50), %.2fx the bare work's time (%.1f ms against %.1f ms)\n",
                key.first, key.second, f.start_seconds * 1e3, overhead, f.queue_seconds / std::max(f.anchor_seconds, 1e-9),
                f.queue_seconds * 1e3, f.anchor_seconds * 1e3);
  }
  const auto& late = watcher_lateness();
  if (!late.empty()) {
    std::printf("watcher: a settled file is queued a median %.1f ms (worst %.1f ms) after its quiet time ends "
                "(goal <= 50), over %zu files\n",
                median(late) * 1e3, *std::max_element(late.begin(), late.end()) * 1e3, late.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  print_closing_lines();
  return 0;
}
