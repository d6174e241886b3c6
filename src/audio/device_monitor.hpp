#pragma once
// Watches the system's default input and output devices, once a second, and reports each
// new default to a callback. Nothing is polled before start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_recorder.hpp"
#include "core/slot.hpp"
#include "platform/audio_host.hpp"

namespace kelvra::audio {

struct DeviceChangeEvent {
  enum class Kind : std::uint8_t { DefaultInputChanged, DefaultOutputChanged, DeviceAdded, DeviceRemoved };
  Kind kind;
  std::string device_name;
};

// The event as the log and the "device-changed" payload show it:
// `DefaultInputChanged { device_name: "Headset Microphone" }`, the name in debug quoting.
std::string debug_notation(const DeviceChangeEvent& event);

using DeviceEventCallback = std::function<void(const DeviceChangeEvent&)>;

// A device monitor; destroying one stops it first.
class DeviceWatcher {
 public:
  virtual ~DeviceWatcher() = default;
  virtual core::TextResult<> start(DeviceEventCallback callback) = 0;
  virtual void stop() = 0;
};

// The defaults' names; nothing when there is no default device or its name cannot be read.
std::optional<std::string> default_input_device_name(platform::AudioHost& host);
std::optional<std::string> default_output_device_name(platform::AudioHost& host);

class DeviceMonitor final : public DeviceWatcher {
 public:
  // Over the process's audio host.
  DeviceMonitor();
  explicit DeviceMonitor(std::shared_ptr<platform::AudioHost> host);
  ~DeviceMonitor() override;
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Remembers the current defaults (they are not changes) and starts the poll thread; a
  // monitor already running keeps its callback.
  core::TextResult<> start(DeviceEventCallback callback) override;
  // Ends the poll thread and waits for it (up to one poll sleep and one callback run).
  void stop() override;

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  core::SharedSlot<std::optional<std::string>> last_default_input_ =
      core::make_shared_slot<std::optional<std::string>>("last_default_input");
  core::SharedSlot<std::optional<std::string>> last_default_output_ =
      core::make_shared_slot<std::optional<std::string>>("last_default_output");
  std::shared_ptr<const DeviceEventCallback> callback_;
  std::optional<std::thread> poll_thread_;
};

}  // namespace kelvra::audio
