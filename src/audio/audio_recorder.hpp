#pragma once
// The microphone recorder: one capture thread per run opens the chosen input device (by
// exact name, else the default), and every buffer leaves the stream's data handler as mono
// 16 kHz samples in a wait-free queue that owners empty at their own pace.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "platform/audio_host.hpp"

namespace kelvra::audio {

inline constexpr std::string_view kAudioTarget = "nuvrel_kelvra::audio";

class SampleQueue;
struct OpenOutcome;

// Capture failures are the system's texts, shown as they are.
// Where an owner wants every converted buffer as well. send runs on the audio thread: it
// copies what it keeps and must neither block nor fail loudly.
class ChunkSender {
 public:
  virtual ~ChunkSender() = default;
  virtual void send(std::span<const float> samples) noexcept = 0;
};

// Wakes one waiter per converted buffer; the data handler signals without the mutex.
struct DataReady {
  std::mutex mutex;
  std::condition_variable cv;
};

class AudioRecorder {
 public:
  static constexpr std::size_t kBufferCapacity = 160000;  // samples: ten seconds at 16 kHz
  static constexpr std::uint32_t kTargetRate = 16000;

  // Over the process's audio host.
  AudioRecorder();
  explicit AudioRecorder(std::shared_ptr<platform::AudioHost> host);
  // Stops a capture run first.
  virtual ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Takes effect at the next start; nothing: the system's default input device.
  void set_selected_device(std::optional<std::string> name);
  // Begins a capture run unless one is under way. Device failures only reach the log; the
  // only error is a capture thread that cannot be made.
  core::TextResult<> start();
  // Ends the run and waits for its thread. Samples captured before stay readable until the
  // next start.
  virtual void stop();
  core::TextResult<> restart();
  // How the current run's device opened: success once its stream runs, the failure that
  // ended the run, or a failure when neither came within the limit. An owner that must not
  // report capturing while nothing is captured asks this after start.
  core::TextResult<> wait_until_open(std::chrono::milliseconds limit);
  // Why the current run captures nothing any more: its stream reported an error (the device
  // went away) or its device did not open. Nothing while it captures, or when no run exists.
  std::optional<std::string> capture_failure();
  // Whether the system holds the current run's device suspended (it captures nothing until
  // the device is resumed, and then goes on by itself).
  bool capture_suspended();
  // The name of the device the current run opened, while it captures; nothing before its
  // stream runs, after a failure, or when no run exists.
  std::optional<std::string> open_device();
  // Whether the device a start would open is there: the chosen one, listed by its name, or
  // without a choice, a default input device. Asks the sound server.
  bool device_present();

  std::vector<float> take_samples();
  void drain_into(std::vector<float>& out);
  std::uint32_t sample_rate();
  // Whether a capture run exists (also one whose device failed to open).
  bool is_capturing() const { return capture_thread_.has_value(); }

  // Set by the owner before start; the values in place at start are the run's.
  std::shared_ptr<ChunkSender> chunk_sender;
  std::shared_ptr<DataReady> data_ready;

 private:
  std::shared_ptr<platform::AudioHost> host_;
  core::Slot<std::shared_ptr<SampleQueue>> consumer_{"consumer"};
  core::SharedSlot<bool> stop_signal_ = core::make_shared_slot<bool>("stop_signal", false);
  core::SharedSlot<std::uint32_t> sample_rate_ = core::make_shared_slot<std::uint32_t>("sample_rate", kTargetRate);
  core::Slot<std::optional<std::string>> selected_device_{"selected_device"};
  std::optional<std::thread> capture_thread_;
  std::shared_ptr<OpenOutcome> open_outcome_;
};

// The input devices for the user's choice: readable names, without the aggregate devices and
// the names that say speakers or output, in the system's order.
core::TextResult<std::vector<std::string>> get_input_devices(platform::AudioHost& host);

}  // namespace kelvra::audio
