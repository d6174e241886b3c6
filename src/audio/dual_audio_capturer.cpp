/*
 * Pairs a microphone recorder with a system-audio capture and passes start, stop and restart on to
 * them. The is_capturing flag turns true only when both starts succeed, and the destructor reads
 * it to decide whether to stop both sides before releasing them.
 */
#include "audio/dual_audio_capturer.hpp"

#include <chrono>
#include <utility>

#include "audio/audio_host.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace kelvra::audio {

using namespace std::chrono_literals;

DualAudioCapturer::DualAudioCapturer() : DualAudioCapturer(audio_host()) {}

DualAudioCapturer::DualAudioCapturer(const std::shared_ptr<platform::AudioHost>& host)
    : DualAudioCapturer(std::make_unique<AudioRecorder>(host), std::make_unique<SystemAudioCapturer>(host)) {}

DualAudioCapturer::DualAudioCapturer(std::unique_ptr<AudioRecorder> m, std::unique_ptr<SystemAudioCapture> s)
    : mic(std::move(m)), system_audio(std::move(s)) {}

DualAudioCapturer::~DualAudioCapturer() {
  if (is_capturing.load()) {
    core::log_info(kAudioTarget, "[TRACE] DualAudioCapturer::drop: Stopping capture...");
    stop();
  }
  // The microphone goes first (its own drop stops a run still under way), then the system
  // audio.
  mic.reset();
  system_audio.reset();
}

core::TextResult<> DualAudioCapturer::start() {
  if (auto r = mic->start(); !r) return r;
  if (auto r = system_audio->start(); !r) return r;
  is_capturing.store(true);
  return {};
}

// Does not look at is_capturing, so it also ends a microphone left running by a start whose
// system-audio side failed.
void DualAudioCapturer::stop() {
  mic->stop();
  system_audio->stop();
  is_capturing.store(false);
}

core::TextResult<> DualAudioCapturer::restart_microphone() {
  core::log_info(kAudioTarget, "[DualAudio] Restarting microphone...");
  return mic->restart();
}

// Leaves is_capturing as it was, even if the new start fails, so the flag does not tell whether
// this side came back.
core::TextResult<> DualAudioCapturer::restart_system_audio() {
  core::log_info(kAudioTarget, "[DualAudio] Restarting system audio...");
  system_audio->stop();
  core::sleep_thread(100ms);
  return system_audio->start();
}

}  // namespace kelvra::audio
