/*
 * Compares the recorder's present state with the one last seen and returns an event only when they
 * differ. A failure is looked at first, then recovery from a loss, then suspension, then a change
 * of device. reopen_when_back acts only after check has noted a loss, and leaves that note in
 * place so that a later check can report the recovery.
 */
#include "audio/microphone_watch.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"

namespace kelvra::audio {

std::optional<MicrophoneEvent> MicrophoneWatch::check(AudioRecorder& recorder) {
  if (auto failure = recorder.capture_failure()) {
    if (seen_ == Seen::Lost) return std::nullopt;
    seen_ = Seen::Lost;
    return MicrophoneEvent{MicrophoneChange::Lost, std::move(*failure)};
  }
  // A run that has not opened yet (one just restarted) tells nothing.
  const std::optional<std::string> device = recorder.open_device();
  if (seen_ == Seen::Lost) {
    if (!device) return std::nullopt;
    seen_ = Seen::Capturing;
    // With "A" remembered, reopening on "B" gives Moved; reopening on "A", or with no device
    // remembered, gives Back.
    const bool moved = device_ && *device_ != *device;
    device_ = device;
    return MicrophoneEvent{moved ? MicrophoneChange::Moved : MicrophoneChange::Back, *device};
  }
  if (recorder.capture_suspended()) {
    if (seen_ == Seen::Suspended) return std::nullopt;
    seen_ = Seen::Suspended;
    return MicrophoneEvent{MicrophoneChange::Suspended, {}};
  }
  if (seen_ == Seen::Suspended) {
    seen_ = Seen::Capturing;
    // The remembered device is not updated here, so a move made during the suspension is reported
    // as Moved by the next check.
    return MicrophoneEvent{MicrophoneChange::Resumed, device.value_or(std::string())};
  }
  if (!device) return std::nullopt;
  const bool moved = device_ && *device_ != *device;
  device_ = device;
  if (moved) return MicrophoneEvent{MicrophoneChange::Moved, *device};
  return std::nullopt;
}

void MicrophoneWatch::reopen_when_back(AudioRecorder& recorder) {
  if (seen_ != Seen::Lost || !recorder.capture_failure()) return;
  const auto now = core::clock().now();
  if (next_try_ && now < *next_try_) return;
  // Set before the device is looked for, so an absent device also uses up the interval.
  next_try_ = now + kReopenInterval;
  if (!recorder.device_present()) return;
  core::log_info(kAudioTarget, "[AUDIO] The microphone's device is there again: reopening it");
  if (auto restarted = recorder.restart(); !restarted)
    core::log_error(kAudioTarget, "[AUDIO] Could not reopen the microphone: {}", restarted.error());
}

}  // namespace kelvra::audio
