#pragma once
// Voice activity beside dictation: the microphone's chunks go through a channel to a worker
// thread that runs the detector, and its answers go through a second channel to a listener
// thread that reports each change as "vad-state" and stores it in the recognition stream's
// speech flag. Each thread ends when its input channel closes; closing the chunk channel
// (VadThreads::stop) therefore ends both, in order.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "audio/sample_queue.hpp"
#include "core/events.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "speech-binding/ten_vad.hpp"

namespace kelvra::live {

// The chunk channel. The sending side is the recorder's chunk sender and runs on the audio
// thread: it copies into a fixed queue (what does not fit is dropped, so a detector that
// falls behind cannot make it grow), takes no lock and never waits.
class VadChunkChannel final : public audio::ChunkSender {
 public:
  static constexpr std::size_t kCapacity = 16000 * 10;  // ten seconds at 16 kHz

  void send(std::span<const float> samples) noexcept override;
  // After close, sends are dropped and the receiver ends once it has taken what was queued.
  void close();
  bool closed() const { return closed_.load(); }
  // Waits for samples and appends all that are queued; false once the channel is closed and
  // empty.
  bool receive(std::vector<float>& out);

 private:
  audio::SampleQueue queue_{kCapacity};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The flag channel from the worker to the listener.
class VadFlagChannel {
 public:
  void send(bool speech);
  void close();
  // The next flag; nothing once the channel is closed and empty.
  std::optional<bool> receive();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<bool> flags_;
  bool closed_ = false;
};

// Feeds every chunk to the detector and sends whether speech is present; closes the flag
// channel when the chunk channel has closed.
void run_vad_worker(VadChunkChannel& chunks, speech_binding::TenVad& detector, VadFlagChannel& flags);

// Emits "vad-state" for every change of the flag (the first report is a change from false)
// and stores it in the stream's speech flag, until the flag channel closes.
void run_vad_event_listener(VadFlagChannel& flags, core::EventSink& events, recognizers::SharedFlag speech_flag);

// The two threads of one dictation session. Dropping or stopping it closes the chunk
// channel and waits for both threads, so that none outlives the session.
class VadThreads {
 public:
  // Starts both threads; nothing when the system refuses a thread (no voice activity then).
  static std::optional<VadThreads> start(std::shared_ptr<VadChunkChannel> chunks, speech_binding::TenVad detector,
                                         std::shared_ptr<core::EventSink> events, recognizers::SharedFlag speech_flag);
  VadThreads(VadThreads&&) noexcept = default;
  VadThreads& operator=(VadThreads&& other) noexcept;
  VadThreads(const VadThreads&) = delete;
  VadThreads& operator=(const VadThreads&) = delete;
  ~VadThreads() { stop(); }

  void stop();

  // Worker and listener threads running in the process, for the tests that check that a
  // stop leaves none behind.
  static int running();

 private:
  VadThreads() = default;
  std::shared_ptr<VadChunkChannel> chunks_;
  std::thread worker_;
  std::thread listener_;
};

}  // namespace kelvra::live
