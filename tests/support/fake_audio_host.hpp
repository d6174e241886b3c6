#pragma once
// An audio host of scripted devices. Streams built on it record what they were asked for;
// samples fed to a stream reach its data handler from the host's own thread, in buffers of
// the stream's buffer size, and only while it is started and not released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_host.hpp"

namespace kelvra::testing {

struct FakeDeviceSpec {
  std::string name;
  bool name_readable = true;
  // Nothing: reading it fails.
  std::optional<platform::AudioConfig> default_config = platform::AudioConfig{2, 48000};
  std::optional<std::vector<platform::AudioConfigRange>> ranges = std::vector<platform::AudioConfigRange>{};
  std::optional<std::string> build_error = std::nullopt;
  std::optional<std::string> start_error = std::nullopt;
};

struct FakeStreamInfo {
  std::string device;
  bool loopback = false;
  platform::StreamConfig config;
  bool started = false;
  bool released = false;
  std::size_t samples_delivered = 0;
  bool suspended = false;
};

class FakeAudioHost final : public platform::AudioHost {
 public:
  // Buffer size of streams built with the system's default.
  static constexpr std::uint32_t kDefaultBufferFrames = 480;

  FakeAudioHost();
  ~FakeAudioHost() override;
  FakeAudioHost(const FakeAudioHost&) = delete;
  FakeAudioHost& operator=(const FakeAudioHost&) = delete;

  // ---- the script ----
  void add_input(FakeDeviceSpec spec);
  void add_output(FakeDeviceSpec spec);
  void remove_input(const std::string& name);
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  // Makes listing the input devices fail with the text (nothing: succeed again).
  void fail_input_listing(std::optional<std::string> error);

  // How often the defaults' names were asked for (input and output each count).
  std::size_t default_name_queries() const;

  // ---- streams ----
  std::vector<FakeStreamInfo> streams() const;
  // Waits (real time, bounded) until at least n streams were built and the newest is started.
  bool wait_for_started_stream(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Queues interleaved samples for stream i; they are handed over in buffers from the
  // host's thread.
  void feed(std::size_t i, std::vector<float> interleaved);
  // Waits until everything fed so far was handed over (or dropped: stream not running).
  bool wait_until_fed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Calls stream i's error handler from the host's thread.
  void report_error(std::size_t i, std::string text);
  // Holds stream i suspended (or resumes it), as the system does to a device it suspends.
  void set_suspended(std::size_t i, bool suspended);

  // ---- platform::AudioHost ----
  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> input_devices() override;
  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> output_devices() override;
  std::shared_ptr<platform::AudioDevice> default_input_device() override;
  std::shared_ptr<platform::AudioDevice> default_output_device() override;
  std::optional<std::string> default_input_name() override;
  std::optional<std::string> default_output_name() override;
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config, platform::AudioDataHandler on_data,
      platform::AudioErrorHandler on_error) override;
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_loopback_stream(
      const platform::AudioDevice& output_device, const platform::StreamConfig& config,
      platform::AudioDataHandler on_data, platform::AudioErrorHandler on_error) override;

 private:
  class Device;
  class Stream;
  struct StreamState {
    FakeStreamInfo info;
    platform::AudioDataHandler on_data;
    platform::AudioErrorHandler on_error;
  };
  struct Work {
    std::size_t stream;
    std::vector<float> samples;
    std::optional<std::string> error;
  };

  std::shared_ptr<platform::AudioDevice> find(const std::vector<FakeDeviceSpec>& list,
                                              const std::optional<std::string>& name) const;
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build(const platform::AudioDevice& device, bool loopback,
                                                                      const platform::StreamConfig& config,
                                                                      platform::AudioDataHandler on_data,
                                                                      platform::AudioErrorHandler on_error);
  platform::AudioResult<void> start_stream(std::size_t i);
  void release_stream(std::size_t i);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FakeDeviceSpec> inputs_;
  std::vector<FakeDeviceSpec> outputs_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> listing_error_;
  std::vector<StreamState> streams_;
  std::deque<Work> work_;
  bool busy_ = false;
  std::size_t default_name_queries_ = 0;
  bool quit_ = false;
  // Held while a handler runs, so that a released stream's handlers never run afterwards.
  std::mutex delivery_mutex_;
  std::thread thread_;
};

}  // namespace kelvra::testing
