#pragma once
// Microphone plus system-audio capture for meetings and subtitles. Placeholder: the real type
// replaces it and keeps the three fields the shutdown touches.

#include <atomic>
#include <memory>

#include "audio/audio_recorder.hpp"

namespace kelvra::audio {

// The loopback capture of what the computer plays.
struct SystemAudioCapture {
  virtual ~SystemAudioCapture() = default;
  virtual void stop() {}
};

struct DualAudioCapturer {
  std::shared_ptr<AudioRecorder> microphone = std::make_shared<AudioRecorder>();
  std::shared_ptr<SystemAudioCapture> system_audio = std::make_shared<SystemAudioCapture>();
  // While set, releasing the capturer stops both sides; whoever stops them clears it.
  std::atomic<bool> running{false};
};

}  // namespace kelvra::audio
