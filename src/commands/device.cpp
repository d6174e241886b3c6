/*
 * Keeps audio capture on the wanted device: lists the inputs, runs the watcher and restarts
 * captures when the system's default or the user's choice changes. A watcher event is logged, sent
 * to the pages and handed to a detached thread, which picks the capture to restart. The commands
 * work on a DeviceState put together for each call. Its slots are shared with the watcher's
 * callback and the restart threads, so they are read under their locks, and the order of those
 * locks matters.
 */
#include "commands/device.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app_state/app_state.hpp"
#include "audio/audio_host.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace kelvra::commands {
namespace {

using DeviceChangeKind = audio::DeviceChangeEvent::Kind;

void restart_input(const audio::DeviceChangeEvent& event, const DeviceCaptureSlots& slots) {
  core::log_info(kDeviceTarget, "[DeviceWatcher] Mic changed to: {}", event.device_name);
  // Copies the choice, so the preferences' lock ends with this statement and is not held during a
  // restart.
  const std::optional<std::string> selected = core::lock_or_recover(slots.prefs_audio)->selected_microphone;
  // With "USB Mic" chosen, a new default "USB Mic" changes nothing, while a new default "Headset"
  // goes on to the restart. With no choice stored, every new default goes on.
  if (selected && *selected == event.device_name) {
    core::log_info(kDeviceTarget, "[DeviceWatcher] 🔕 Device matches preference ('{}'), ignoring redundant restart.",
                   event.device_name);
    return;
  }
  // The flag is copied and its lock released at once. set_input_device takes this lock while it
  // holds the recorder's, so holding it here while waiting for the recorder could deadlock.
  const bool meeting = *core::lock_or_recover(slots.meeting_mode_active);
  if (meeting) {
    // Held through the restart, so the capturer in the slot cannot be swapped meanwhile. A meeting
    // without a capturer has nothing to restart.
    auto dual = core::lock_or_recover(slots.dual_audio_capturer);
    if (!*dual) return;
    core::log_info(kDeviceTarget, "[DeviceWatcher] 🔴 [RESTART] Restarting dual mic...");
    (void)(*dual)->restart_microphone();
    return;
  }
  auto recorder = core::lock_or_recover(slots.recorder);
  // An idle recorder stays idle: it opens the new default at its next start.
  if (!*recorder || !(*recorder)->is_capturing()) return;
  core::log_info(kDeviceTarget, "[DeviceWatcher] 🔴 [RESTART] Restarting regular recorder...");
  if (auto r = (*recorder)->restart(); !r)
    core::log_error(kDeviceTarget, "[DeviceWatcher] Failed to restart recorder: {}", r.error());
}

void restart_output(const audio::DeviceChangeEvent& event, const DeviceCaptureSlots& slots) {
  core::log_info(kDeviceTarget, "[DeviceWatcher] Speaker changed to: {}", event.device_name);
  // Outside a meeting a new speaker restarts nothing: the dictation recorder is left alone.
  if (!*core::lock_or_recover(slots.meeting_mode_active)) return;
  auto dual = core::lock_or_recover(slots.dual_audio_capturer);
  if (!*dual) return;
  if (auto r = (*dual)->restart_system_audio(); !r)
    core::log_error(kDeviceTarget, "[DeviceWatcher] Failed to restart system audio: {}", r.error());
}

}  // namespace

void restart_after_device_change(const audio::DeviceChangeEvent& event, const DeviceCaptureSlots& slots) {
  switch (event.kind) {
    case DeviceChangeKind::DeviceAdded:
    case DeviceChangeKind::DeviceRemoved:
      // Devices that come or go are only logged, and not even that when the name is "Unknown".
      if (event.device_name != "Unknown")
        core::log_info(kDeviceTarget, "[DeviceWatcher] Device list changed: {}", audio::debug_notation(event));
      return;
    case DeviceChangeKind::DefaultOutputChanged: restart_output(event, slots); return;
    case DeviceChangeKind::DefaultInputChanged: restart_input(event, slots); return;
  }
}

void on_device_event(const audio::DeviceChangeEvent& event, const std::weak_ptr<core::EventSink>& events,
                     const DeviceCaptureSlots& slots) {
  const std::string notation = audio::debug_notation(event);
  core::log_info(kDeviceTarget, "[DeviceWatcher] Event: {}", notation);
  // The sink is gone once the shell is; the event is then not sent, but the restart still goes
  // ahead.
  if (auto sink = events.lock()) (void)sink->emit_all(events::kDeviceChanged, core::json_string(notation));
  try {
    // The thread gets its own copies of the event and the slots, because it is detached and can
    // outlive the references passed in.
    std::thread restart = core::spawn_thread("", [event, slots] { restart_after_device_change(event, slots); });
    restart.detach();
  } catch (const std::system_error& e) {
    core::log_error(kDeviceTarget, "[DeviceWatcher] Failed to start the restart thread: {}", e.what());
  }
}

core::TextResult<std::vector<std::string>> get_input_devices(const DeviceState& st) {
  return audio::get_input_devices(*st.host);
}

core::TextResult<> start_device_watcher(const DeviceState& st) {
  // Held until the new monitor is stored, so two starts at once cannot both find the slot empty.
  auto slot = core::lock_or_text(*st.device_watcher, "device_watcher");
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The first star opens the lock's result and the second the guard, which leaves the shared
  // pointer to test.
  if (**slot) {
    core::log_info(kDeviceTarget, "[DeviceWatcher] Already running");
    return {};
  }
  auto monitor = std::make_shared<audio::DeviceMonitor>(st.host);
  // The callback copies the weak sink and the slots instead of referring to st, which does not
  // outlast the command.
  auto started = monitor->start([events = st.events, slots = st.capture](const audio::DeviceChangeEvent& e) {
    on_device_event(e, events, slots);
  });
  // The slot is filled only after a successful start, so a failed one leaves it empty and a later
  // call can try again.
  if (!started) return std::unexpected(started.error());
  **slot = std::move(monitor);
  core::log_info(kDeviceTarget, "[DeviceWatcher] Started");
  return {};
}

core::TextResult<> stop_device_watcher(const DeviceState& st) {
  auto slot = core::lock_or_text(*st.device_watcher, "device_watcher");
  if (!slot) return std::unexpected(std::move(slot.error()));
  // With no watcher running this still succeeds. The slot stays locked while stop() runs, so the
  // watcher's callback must not take this lock, and it does not. Restart threads already under way
  // are not waited for.
  if (**slot) {
    (**slot)->stop();
    (**slot).reset();
  }
  core::log_info(kDeviceTarget, "[DeviceWatcher] Stopped");
  return {};
}

core::TextResult<> set_input_device(const DeviceState& st, const std::string& device_name) {
  core::log_info(kDeviceTarget, "[DEVICE] set_input_device: {}", device_name.empty() ? "Default" : device_name);
  // An empty name becomes nullopt, the stored form of the system's default; "USB Mic" is stored as
  // it is.
  const std::optional<std::string> selection =
      device_name.empty() ? std::nullopt : std::optional<std::string>(device_name);
  {
    auto prefs = core::lock_or_text(st.capture.prefs_audio);
    if (!prefs) return std::unexpected(std::move(prefs.error()));
    // An unchanged choice ends here and disturbs no capture. A changed one is stored before any
    // restart, so a default-input event that names the same device is then ignored by
    // restart_input.
    if ((*prefs)->selected_microphone == selection) return {};
    (*prefs)->selected_microphone = selection;
  }
  {
    auto recorder = core::lock_or_text(st.capture.recorder);
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    // The recorder learns the device even during a meeting, so that its next start uses it.
    if (**recorder) {
      (**recorder)->set_selected_device(selection);
      auto meeting = core::lock_or_text(st.capture.meeting_mode_active);
      if (!meeting) return std::unexpected(std::move(meeting.error()));
      const bool in_meeting = **meeting;
      // The flag's lock is not needed during the restart; the recorder's stays held.
      meeting->unlock();
      // An idle recorder is not started: it opens the new device at its next start.
      if (!in_meeting && (**recorder)->is_capturing()) {
        core::log_info(kDeviceTarget, "[DEVICE] Restarting recorder with new device...");
        if (auto r = (**recorder)->restart(); !r)
          core::log_error(kDeviceTarget, "[DEVICE] Failed to restart recorder: {}", r.error());
      }
    }
  }
  // Read afresh, since the reading above happens only when there is a recorder and its copy ends
  // with that block.
  bool in_meeting = false;
  {
    auto meeting = core::lock_or_text(st.capture.meeting_mode_active);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    in_meeting = **meeting;
  }
  if (!in_meeting) return {};
  auto dual = core::lock_or_text(st.capture.dual_audio_capturer);
  if (!dual) return std::unexpected(std::move(dual.error()));
  // The microphone gets the device before its restart, so that it reopens on the new one. A failed
  // restart is only logged: the choice is already stored, and the command succeeds.
  if (**dual) {
    (**dual)->mic->set_selected_device(selection);
    core::log_info(kDeviceTarget, "[DEVICE] Restarting dual capture mic...");
    if (auto r = (**dual)->restart_microphone(); !r)
      core::log_error(kDeviceTarget, "[DEVICE] Failed to restart dual mic: {}", r.error());
  }
  return {};
}

// ---- routes ----

namespace {

// Copies the slots' handles, so the commands and the watcher's callback work on the application's
// own values. The owner is kept weakly.
core::TextResult<DeviceState> device_state(const Call& c) {
  auto st = app_state_of(c);
  if (!st) return std::unexpected(std::move(st.error()));
  const auto& state = **st;
  return DeviceState{state.device_watcher,
                     {state.prefs_audio, state.meeting_mode_active, state.dual_audio_capturer, state.recorder},
                     std::weak_ptr<core::EventSink>(c.owner),
                     audio::audio_host()};
}

void h_get_input_devices(Call& c) {
  auto st = device_state(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, get_input_devices(*st));
}

void h_set_input_device(Call& c) {
  auto name = arg<std::string>(c, "deviceName");
  if (!name) return reject(c.resolver, name.error());
  auto st = device_state(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, set_input_device(*st, *name));
}

void h_start_device_watcher(Call& c) {
  auto st = device_state(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, start_device_watcher(*st));
}

void h_stop_device_watcher(Call& c) {
  auto st = device_state(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, stop_device_watcher(*st));
}

// System audio is captured through the sound server's monitor sources, which it always has.
void h_is_system_audio_supported(Call& c) { answer(c.resolver, true); }

const Route kDeviceRoutes[] = {
    {"get_input_devices", CommandKind::Sync, &h_get_input_devices},
    {"is_system_audio_supported", CommandKind::Sync, &h_is_system_audio_supported},
    {"set_input_device", CommandKind::Sync, &h_set_input_device},
    {"start_device_watcher", CommandKind::Sync, &h_start_device_watcher},
    {"stop_device_watcher", CommandKind::Sync, &h_stop_device_watcher},
};

}  // namespace

std::span<const Route> device_routes() { return kDeviceRoutes; }

}  // namespace kelvra::commands
