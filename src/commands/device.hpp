#pragma once
// The device commands' bodies: the input-device list, the default-device watcher (started
// and stopped by the pages, never by the system) with its reaction to a new default, and the
// choice of microphone. Each body runs to its end on the thread that dispatches it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "audio/device_monitor.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "platform/audio_host.hpp"
#include "state/preferences.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kDeviceTarget = "nuvrel_kelvra::commands::device";

// What a device change restarts, shared with the watcher's callback and its restart threads.
struct DeviceCaptureSlots {
  core::SharedSlot<state::AudioPrefs> prefs_audio;
  core::SharedSlot<bool> meeting_mode_active;
  core::SharedSlot<std::shared_ptr<audio::DualAudioCapturer>> dual_audio_capturer;
  core::SharedSlot<std::shared_ptr<audio::AudioRecorder>> recorder;
};

// The part of the application state the device commands use. The application builds it from
// its state, its shell (held weakly: the watcher does not keep the windows alive) and
// audio::audio_host().
struct DeviceState {
  core::SharedSlot<std::shared_ptr<audio::DeviceWatcher>> device_watcher;
  DeviceCaptureSlots capture;
  std::weak_ptr<core::EventSink> events;
  std::shared_ptr<platform::AudioHost> host;
};

core::TextResult<std::vector<std::string>> get_input_devices(const DeviceState& st);
core::TextResult<> start_device_watcher(const DeviceState& st);
core::TextResult<> stop_device_watcher(const DeviceState& st);
// An empty name selects the system's default input device.
core::TextResult<> set_input_device(const DeviceState& st, const std::string& device_name);

// The watcher's callback: logs the event, sends "device-changed" and leaves the restart to a
// thread of its own, which nobody waits for.
void on_device_event(const audio::DeviceChangeEvent& event, const std::weak_ptr<core::EventSink>& events,
                     const DeviceCaptureSlots& slots);
// The restart thread's body: a new default input restarts the meeting's microphone or a
// capturing dictation recorder (unless it is the device already chosen), a new default
// output restarts the meeting's system audio.
void restart_after_device_change(const audio::DeviceChangeEvent& event, const DeviceCaptureSlots& slots);

}  // namespace kelvra::commands
