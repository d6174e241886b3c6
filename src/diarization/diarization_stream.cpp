/*
 * Runs a speaker diarizer on a worker thread and makes its results available to other threads.
 * Pushed audio goes through a queue to stream_loop, which gathers it into fixed-size chunks and
 * passes them to run_chunk; the segments found land in a shared list, an event and an output file.
 * Handle and worker share their state through Shared, where separate mutexes guard the queue, the
 * lists, the thread handle, the diarizer pointer and the end signal. Both ways of ending go
 * through close_and_join, which closes the queue before it joins; only a stop limits the wait and
 * interrupts the model.
 */
#include "core/error.hpp"
#include "diarization/diarization_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "diarization/sortformer.hpp"
#include "json/record.hpp"

namespace kelvra::diarization {

namespace {

constexpr std::string_view kStreamLog = kStreamLogTarget;

}  // namespace

// Held through a shared_ptr by the handle and by the worker's closure, so it outlives whichever of
// them goes first, even when the thread is detached.
struct DiarizationStream::Shared {
  // The channel: blocks in arrival order; `closed` once the sender is gone.
  std::mutex channel_mutex;
  std::condition_variable channel_cv;
  std::deque<std::vector<float>> queue;
  bool closed = false;
  std::atomic<bool> stop{false};

  mutable std::mutex lists_mutex;
  // Grows chunk by chunk while the worker runs, whereas the pairs are set once, after the last
  // chunk.
  std::vector<records::SpeakerSegment> segments;
  std::vector<SpeakerSimilarityPair> pairs;

  std::mutex thread_mutex;
  std::thread thread;

  // The worker's diarizer while it has one, for a stop that runs out of time.
  std::mutex diarizer_mutex;
  // Not owned: it points at the object held by stream_loop and is null while the model loads and
  // after stream_loop has returned.
  Diarizer* diarizer = nullptr;
  // Stronger than stop: stop ends the intake but still lets the remaining samples be flushed,
  // while this flag skips the flush too.
  std::atomic<bool> interrupted{false};
  std::atomic<std::chrono::milliseconds::rep> stop_budget_ms{kStopBudget.count()};
  // The worker's work is over (its thread is about to end).
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  // Waits for the next block; none when the channel is closed and empty.
  std::optional<std::vector<float>> receive() {
    std::unique_lock lock(channel_mutex);
    // A closed channel still hands out what is queued, because the queue is looked at before the
    // end is reported; draining relies on this.
    channel_cv.wait(lock, [&] { return !queue.empty() || closed; });
    if (queue.empty()) return std::nullopt;
    auto block = std::move(queue.front());
    queue.pop_front();
    return block;
  }

  // The worker's end of the channel goes away with it: later blocks are refused, not kept.
  void drop_receiver() {
    std::lock_guard lock(channel_mutex);
    closed = true;
    queue.clear();
  }

  void mark_done() {
    {
      // Set under the mutex, so that a waiter between its check and its sleep cannot miss the
      // notification.
      std::lock_guard lock(done_mutex);
      done = true;
    }
    done_cv.notify_all();
  }

  // Waits for the worker's end for the stop's budget; past it, the diarizer's run in progress
  // is interrupted and nothing more is run.
  void wait_or_interrupt() {
    const std::chrono::milliseconds budget(stop_budget_ms.load());
    {
      std::unique_lock lock(done_mutex);
      // The predicate is checked before sleeping, so a worker that finished earlier costs no wait.
      if (done_cv.wait_for(lock, budget, [&] { return done; })) return;
    }
    // Set before the pointer is looked at: if the model is still loading, the pointer is null and
    // nothing can be interrupted, but the worker finds the flag after the load and takes no block.
    interrupted = true;
    core::log_warn(kStreamLogTarget, "[DIARIZATION] Stop still waiting after {} ms: interrupting the model's run",
                   budget.count());
    // Held during the call, so that the worker cannot unregister and destroy the diarizer in the
    // middle of it.
    std::lock_guard lock(diarizer_mutex);
    if (diarizer != nullptr) diarizer->interrupt();
  }
};

namespace {

using Shared = DiarizationStream::Shared;

// The worker's diarizer, reachable by an interrupting stop for as long as it lives.
class Registered {
 public:
  Registered(Shared& shared, Diarizer* diarizer) : shared_(shared) {
    std::lock_guard lock(shared_.diarizer_mutex);
    shared_.diarizer = diarizer;
  }
  ~Registered() {
    std::lock_guard lock(shared_.diarizer_mutex);
    shared_.diarizer = nullptr;
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  Shared& shared_;
};


// One chunk through the diarizer: the list, the log lines, the event and the file lines.
void run_chunk(Diarizer& diarizer, const std::vector<float>& chunk, bool flush, Shared& shared,
               core::EventSink* app, std::FILE* file) {
  // An error, including the one from an interrupted run, costs only this chunk's segments; the
  // caller goes on with the next one.
  auto found = diarizer.process_chunk(chunk, kStreamSampleRate);
  if (!found) {
    core::log(core::LogLevel::Error, kStreamLog,
              fmt::format(fmt::runtime(flush ? "[DIARIZATION] Flush inference error: {}" : "[DIARIZATION] Inference error: {}"),
                          core::app_error_to_string(found.error())));
    return;
  }
  if (found->empty()) return;
  core::log(core::LogLevel::Info, kStreamLog,
            fmt::format(fmt::runtime(flush ? "[DIARIZATION] Flush found {} segments" : "[DIARIZATION] Found {} segments"),
                        found->size()));
  {
    // Locked for the append alone, so readers of the lists do not wait for the model, the event or
    // the file.
    std::lock_guard lock(shared.lists_mutex);
    shared.segments.insert(shared.segments.end(), found->begin(), found->end());
  }
  for (const auto& s : *found)
    core::log(core::LogLevel::Info, kStreamLog,
              fmt::format(fmt::runtime(flush ? "[DIARIZATION] Flush segment: speaker={}, start={:.2f}s, end={:.2f}s"
                                             : "[DIARIZATION] Segment: speaker={}, start={:.2f}s, end={:.2f}s"),
                          s.speaker_id, s.start, s.end));
  // The event carries this chunk's segments, not the list collected so far.
  if (app != nullptr) (void)app->emit_all(events::kDiarizationUpdate, json::to_compact(*found));
  if (file != nullptr) {
    for (const auto& s : *found) {
      const std::string line = json::to_compact(s) + "\n";
      (void)std::fwrite(line.data(), 1, line.size(), file);
    }
  }
}

void stream_loop(std::shared_ptr<core::EventSink> app, const DiarizerFactory& make,
                 const std::filesystem::path& output_path, Shared& shared) {
  core::log_info(kStreamLog, "[DIARIZATION] Thread started");
  std::unique_ptr<Diarizer> diarizer;
  try {
    // A failed load is only logged, since start_with may have returned long before. The thread's
    // closure then closes the channel, and later pushes are refused.
    auto made = make();
    if (!made) {
      core::log_info(kStreamLog, "[DIARIZATION] Failed to load model: {}", core::app_error_to_string(made.error()));
      return;
    }
    diarizer = std::move(*made);
  } catch (const std::exception& e) {
    core::log_info(kStreamLog, "[DIARIZATION] PANIC during model load: {}", e.what());
    return;
  } catch (...) {
    core::log_info(kStreamLog, "[DIARIZATION] PANIC during model load: {}", "Unknown panic");
    return;
  }

  // Declared after the diarizer and so destroyed before it: the shared pointer is cleared while
  // the object still exists.
  const Registered registered(shared, diarizer.get());
  std::vector<float> buffer;
  buffer.reserve(2 * kStreamChunkSamples);

  // Opened only after the model has loaded, so a failed load leaves an earlier file untouched.
  // Without a file the stream still runs and delivers its list and events.
  std::FILE* file = std::fopen(output_path.c_str(), "wb");
  if (file == nullptr) {
    const std::error_code ec(errno, std::generic_category());
    core::log_error(kStreamLog, "[DIARIZATION] Failed to open output file: {}", ec.message());
  } else {
    // Each line reaches the system as it is written.
    std::setvbuf(file, nullptr, _IONBF, 0);
  }

  std::vector<float> chunk(kStreamChunkSamples);
  // The flags are looked at between blocks, so a block already received is still cut into its
  // chunks before the loop ends.
  while (!shared.stop.load() && !shared.interrupted.load()) {
    auto block = shared.receive();
    if (!block) break;
    buffer.insert(buffer.end(), block->begin(), block->end());
    std::size_t taken = 0;
    // Blocks may have any length. With 100000 samples held and a block of 250000, two chunks
    // (317440 samples) are run and 32560 stay for the next block.
    while (buffer.size() - taken >= kStreamChunkSamples) {
      std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(taken), kStreamChunkSamples, chunk.begin());
      taken += kStreamChunkSamples;
      core::log_info(kStreamLog, "[DIARIZATION] Processing chunk of {} samples (max {})", kStreamChunkSamples,
                     kStreamChunkSamples);
      run_chunk(*diarizer, chunk, false, shared, app.get(), file);
    }
    // The used samples are removed once per block rather than per chunk, so the rest is moved down
    // a single time.
    if (taken > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  if (!buffer.empty() && shared.interrupted.load()) {
    core::log_warn(kStreamLog, "[DIARIZATION] Stopped before the end: the last {} samples are not diarized",
                   buffer.size());
  } else if (!buffer.empty()) {
    core::log_info(kStreamLog, "[DIARIZATION] Flushing remaining {} samples", buffer.size());
    // Fewer samples than a chunk are left here, and zeros fill it up to the fixed length: 32560
    // samples are followed by 126160 zeros.
    buffer.resize(kStreamChunkSamples, 0.0F);
    run_chunk(*diarizer, buffer, true, shared, app.get(), file);
  }

  // Asked for after the flush, so that the last chunk counts as well.
  auto pairs = diarizer->speaker_similarity_pairs();
  if (!pairs.empty()) {
    core::log_info(kStreamLog, "[DIARIZATION] Extracted {} similarity pairs from embeddings", pairs.size());
    std::lock_guard lock(shared.lists_mutex);
    shared.pairs = std::move(pairs);
  }
  core::log_info(kStreamLog, "[DIARIZATION] Thread output");
  if (file != nullptr) std::fclose(file);
}

}  // namespace

int stream_threads() {
  // May be 0 when the number is unknown, which the clamp turns into one thread. Six cores give 3,
  // sixteen give 4.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cores / 2), 1, 4);
}

DiarizationStream::DiarizationStream() = default;

DiarizationStream::~DiarizationStream() {
  if (!shared_) return;
  core::log_info(kStreamLog, "[DIARIZATION] Drop called, stopping thread...");
  close_and_join(true);
  core::log_info(kStreamLog, "[DIARIZATION] Drop complete");
}

core::TextResult<std::shared_ptr<DiarizationStream>> DiarizationStream::start(
    std::shared_ptr<core::EventSink> app, const std::filesystem::path& model_path,
    const std::filesystem::path& output_path) {
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(model_path, ec))
    return std::unexpected(fmt::format("Sortformer model not found at {}", model_path.string()));
  const auto folder = model_path.parent_path();
  // A bare file name such as "model.onnx" has an empty parent path and ends here.
  if (folder.empty()) return std::unexpected(std::string("Could not determine models directory from model path"));
  if (auto ready = onnx_runtime::init_onnx_runtime(folder); !ready) return std::unexpected(core::app_error_to_string(ready.error()));
  // The path is captured by value because the factory runs later, on the worker thread.
  return start_with(std::move(app), [model_path]() -> core::Result<std::unique_ptr<Diarizer>> {
    return open_diarizer(model_path, SortformerPostProcessing{}, stream_threads());
  }, output_path);
}

core::TextResult<std::shared_ptr<DiarizationStream>> DiarizationStream::start_with(
    std::shared_ptr<core::EventSink> app, DiarizerFactory make, const std::filesystem::path& output_path) {
  auto stream = std::make_shared<DiarizationStream>();
  auto shared = std::make_shared<Shared>();
  try {
    std::lock_guard lock(shared->thread_mutex);
    shared->thread = std::thread([app = std::move(app), make = std::move(make), output_path, shared]() mutable {
      core::run_guarded("diarization", [&] { stream_loop(app, make, output_path, *shared); });
      // The channel is closed before the end is signalled, so a waiter that sees done also finds
      // pushes refused.
      shared->drop_receiver();
      shared->mark_done();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to start the diarization thread: {}", e.what()));
  }
  stream->shared_ = std::move(shared);
  return stream;
}

core::TextResult<> DiarizationStream::push_audio(std::vector<float> chunk) {
  if (!shared_) return std::unexpected(std::string("diarization channel closed"));
  {
    std::lock_guard lock(shared_->channel_mutex);
    // Checked under the same lock as the append, so no block can enter the queue after it was
    // closed.
    if (shared_->closed) return std::unexpected(std::string("diarization channel closed"));
    shared_->queue.push_back(std::move(chunk));
  }
  shared_->channel_cv.notify_one();
  return {};
}

void DiarizationStream::close_and_join(bool stop_flag) {
  if (!shared_) return;
  // Set before the worker is woken, so that it finds the flag when it returns to its loop
  // condition.
  if (stop_flag) shared_->stop.store(true);
  {
    std::lock_guard lock(shared_->channel_mutex);
    if (!shared_->closed) {
      // The wake-up block lets a waiting worker look at the flag.
      if (stop_flag) shared_->queue.emplace_back();
      shared_->closed = true;
    }
  }
  shared_->channel_cv.notify_all();
  std::thread thread;
  {
    std::lock_guard lock(shared_->thread_mutex);
    // Moving the handle out lets just one caller join; a second one gets an empty thread and
    // returns without waiting.
    thread = std::move(shared_->thread);
  }
  // The worker itself may release the last reference to the stream. Joining its own thread would
  // deadlock, so it is detached and goes on with its own hold on Shared.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
    if (stop_flag) shared_->wait_or_interrupt();
    thread.join();
  } else if (thread.joinable()) {
    thread.detach();
  }
}

void DiarizationStream::set_stop_budget(std::chrono::milliseconds budget) {
  // Read once, when a stop begins to wait, so a later change does not affect that stop.
  if (shared_) shared_->stop_budget_ms = budget.count();
}

void DiarizationStream::stop() { close_and_join(true); }

void DiarizationStream::drain_and_stop() {
  core::log_info(kStreamLog, "[DIARIZATION] drain_and_stop: closing channel to let thread drain");
  close_and_join(false);
  core::log_info(kStreamLog, "[DIARIZATION] drain_and_stop: thread joined, all audio processed");
}

std::vector<records::SpeakerSegment> DiarizationStream::segments() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->lists_mutex);
  return shared_->segments;
}

std::vector<SpeakerSimilarityPair> DiarizationStream::similarity_pairs() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->lists_mutex);
  return shared_->pairs;
}

bool DiarizationStream::running() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->channel_mutex);
  // Also false once the worker has ended by itself, for instance after a failed model load.
  return !shared_->closed;
}

}  // namespace kelvra::diarization
