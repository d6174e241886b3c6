#pragma once
// How a mode follows its microphone: looked at from the mode's own cycle, the recorder's
// capture is told once each time it changes (its stream ended or its device did not open, the
// system suspended it, it runs again, or it now runs on another device), so that the mode can
// tell the user rather than go on into silence. A mode that carries on without the microphone
// also has a lost capture opened again once its device is back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_recorder.hpp"

namespace kelvra::audio {

enum class MicrophoneChange : std::uint8_t {
  Lost,       // the stream ended (the device went away) or the device did not open
  Suspended,  // the system holds the device suspended: nothing is captured meanwhile
  Resumed,    // the suspended device runs again
  Back,       // a lost capture runs again, on the device it had
  Moved,      // the capture now runs on another device than before
};

struct MicrophoneEvent {
  MicrophoneChange change;
  // Lost: the system's reason; Back and Moved: the name of the device now open.
  std::string detail;
};

class MicrophoneWatch {
 public:
  // A lost capture is tried again at most this often.
  static constexpr std::chrono::milliseconds kReopenInterval{1000};

  // What changed since the last look, if anything.
  std::optional<MicrophoneEvent> check(AudioRecorder& recorder);
  // After a loss: when the device is back (asked of the sound server at most once per
  // interval), starts a new run on it; a later check tells when it is open.
  void reopen_when_back(AudioRecorder& recorder);

 private:
  enum class Seen : std::uint8_t { Capturing, Suspended, Lost };
  Seen seen_ = Seen::Capturing;
  // The device the capture last ran on.
  std::optional<std::string> device_;
  std::optional<std::chrono::steady_clock::time_point> next_try_;
};

}  // namespace kelvra::audio
