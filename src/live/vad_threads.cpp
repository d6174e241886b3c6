/*
 * Moves microphone samples from the audio thread through the detector to the event sink, using two
 * threads and two channels between them. The worker turns each batch of samples into one speech
 * flag, and the listener drops the repeats and reports only the changes. Shutdown travels the same
 * way as the data: a closed chunk channel ends the worker, which closes the flag channel, which
 * ends the listener.
 */
#include "live/vad_threads.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "live/always_on.hpp"

namespace kelvra::live {

namespace {

using namespace std::chrono_literals;

// The audio thread wakes the worker without the mutex, so a wake-up can be missed; the wait
// is bounded so that a missed one costs at most this long.
constexpr auto kChunkWait = 20ms;

// Raised inside the thread bodies, so it can lag just after a start; after a join it no longer
// counts that thread, because the guard is destroyed before the body returns.
std::atomic<int> g_running{0};

// Counts a thread as running for its whole body.
struct Running {
  Running() { g_running.fetch_add(1); }
  ~Running() { g_running.fetch_sub(1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace

void VadChunkChannel::send(std::span<const float> samples) noexcept {
  if (closed_.load(std::memory_order_acquire)) return;
  queue_.push(samples);
  cv_.notify_one();
}

void VadChunkChannel::close() {
  {
    // The flag changes under the mutex so that a receiver cannot test it, find it false and then
    // sleep through the notification.
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool VadChunkChannel::receive(std::vector<float>& out) {
  for (;;) {
    // Read before draining: samples queued before the close are then still found by the drain.
    // Read afterwards, a chunk pushed between the drain and the check could be lost.
    const bool was_closed = closed_.load(std::memory_order_acquire);
    const std::size_t before = out.size();
    queue_.drain_into(out);
    if (out.size() > before) return true;
    if (was_closed) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kChunkWait, [&] { return closed_.load() || queue_.size() > 0; });
  }
}

void VadFlagChannel::send(bool speech) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    flags_.push_back(speech);
  }
  cv_.notify_one();
}

void VadFlagChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<bool> VadFlagChannel::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !flags_.empty(); });
  // A closed channel still hands out the flags left in it; only closed and empty ends the
  // listener.
  if (flags_.empty()) return std::nullopt;
  const bool flag = flags_.front();
  flags_.pop_front();
  return flag;
}

void run_vad_worker(VadChunkChannel& chunks, speech_binding::TenVad& detector, VadFlagChannel& flags) {
  std::vector<float> chunk;
  while (true) {
    chunk.clear();
    if (!chunks.receive(chunk)) break;
    detector.accept_waveform(chunk);
    flags.send(detector.detected());
  }
  flags.close();
}

void run_vad_event_listener(VadFlagChannel& flags, core::EventSink& events, recognizers::SharedFlag speech_flag) {
  core::log_info(kDictationTarget, "DEBUG: VAD event listener thread started");
  bool previous = false;
  while (auto flag = flags.receive()) {
    // Starting from false, the flags false, true, true, false give two reports: true, then false.
    if (*flag == previous) continue;
    (void)events.emit_all(events::kVadState, *flag ? "true" : "false");
    if (speech_flag) speech_flag->store(*flag);
    previous = *flag;
  }
  core::log_info(kDictationTarget, "DEBUG: VAD event listener thread stopped");
}

std::optional<VadThreads> VadThreads::start(std::shared_ptr<VadChunkChannel> chunks, speech_binding::TenVad detector,
                                            std::shared_ptr<core::EventSink> events,
                                            recognizers::SharedFlag speech_flag) {
  VadThreads threads;
  threads.chunks_ = chunks;
  auto flags = std::make_shared<VadFlagChannel>();
  try {
    threads.listener_ = core::spawn_thread("vad-listener", [flags, events = std::move(events),
                                                            speech_flag = std::move(speech_flag)] {
      Running running;
      run_vad_event_listener(*flags, *events, speech_flag);
    });
  } catch (const std::system_error& e) {
    core::log_error(kDictationTarget, "[Dictation] Cannot start the voice-activity listener: {}", e.what());
    // Returning destroys `threads`, whose stop closes the caller's chunk channel, so later sends
    // to it are dropped.
    return std::nullopt;
  }
  try {
    threads.worker_ = core::spawn_thread("vad-worker", [chunks, flags, detector = std::move(detector)]() mutable {
      Running running;
      run_vad_worker(*chunks, detector, *flags);
    });
  } catch (const std::system_error& e) {
    core::log_error(kDictationTarget, "[Dictation] Cannot start the voice-activity worker: {}", e.what());
    // With no worker to close the flag channel, the join below would wait forever without this.
    flags->close();
    threads.listener_.join();
    return std::nullopt;
  }
  return threads;
}

VadThreads& VadThreads::operator=(VadThreads&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable terminates the process, so the old pair
    // is ended first.
    stop();
    chunks_ = std::move(other.chunks_);
    worker_ = std::move(other.worker_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

void VadThreads::stop() {
  // Safe to repeat and on a moved-from object: the pointer is then null and neither thread is
  // joinable.
  if (chunks_) chunks_->close();
  if (worker_.joinable()) worker_.join();
  if (listener_.joinable()) listener_.join();
  chunks_.reset();
}

int VadThreads::running() { return g_running.load(); }

}  // namespace kelvra::live
