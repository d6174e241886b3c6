#pragma once
// Microphone plus system audio for meetings and subtitles: started, stopped and restarted
// together or one side at a time. Readers take each side's samples directly.

#include <atomic>
#include <memory>

#include "audio/audio_recorder.hpp"
#include "audio/system_audio.hpp"
#include "platform/audio_host.hpp"

namespace kelvra::audio {

class DualAudioCapturer {
 public:
  // Both sides over the process's audio host.
  DualAudioCapturer();
  explicit DualAudioCapturer(const std::shared_ptr<platform::AudioHost>& host);
  DualAudioCapturer(std::unique_ptr<AudioRecorder> mic, std::unique_ptr<SystemAudioCapture> system_audio);
  // Stops both sides when a start succeeded and no stop followed.
  ~DualAudioCapturer();
  DualAudioCapturer(const DualAudioCapturer&) = delete;
  DualAudioCapturer& operator=(const DualAudioCapturer&) = delete;

  // Starts the microphone, then the system audio. Either one's error is the result: a
  // microphone without a capture thread stops the start; after a system-audio error the
  // microphone keeps capturing until the capturer is stopped or dropped. A microphone whose
  // device fails to open or goes away later is its owner's to notice (MicrophoneWatch).
  core::TextResult<> start();
  void stop();
  core::TextResult<> restart_microphone();
  core::TextResult<> restart_system_audio();

  std::unique_ptr<AudioRecorder> mic;
  std::unique_ptr<SystemAudioCapture> system_audio;
  // True after a start whose system-audio side started, until stop.
  std::atomic<bool> is_capturing{false};
};

}  // namespace kelvra::audio
