/*
 * Owns one engine voice-activity detector, created from a configuration whose texts are checked
 * first. Samples are fed in order through accept_waveform, and detected then tells whether the
 * detector currently hears speech. The object can be moved but not copied, so a single owner
 * destroys the handle.
 */
#include "speech-binding/ten_vad.hpp"

#include <algorithm>
#include <utility>

#include "speech-binding/utils.hpp"
#include "speech-engine/c_api.h"

namespace kelvra::speech_binding {

std::expected<TenVad, std::string> TenVad::create(const TenVadConfig& c, float buffer_size_in_seconds) {
  auto model = to_engine_string(c.model);
  auto provider = to_engine_string(c.provider.value_or("cpu"));
  // A failed conversion returns before the engine is called. The converted strings are locals that
  // outlive the creating call, which only borrows them.
  for (auto* s : {&model, &provider})
    if (!s->has_value()) return std::unexpected(s->error());

  SherpaOnnxVadModelConfig config{};  // the silero group stays zero and null
  config.sample_rate = c.sample_rate;
  config.num_threads = c.num_threads.value_or(1);
  config.provider = provider->c_str();
  config.debug = c.debug ? 1 : 0;
  config.ten_vad.model = model->c_str();
  config.ten_vad.threshold = c.threshold;
  config.ten_vad.min_silence_duration = c.min_silence_duration;
  config.ten_vad.min_speech_duration = c.min_speech_duration;
  config.ten_vad.window_size = c.window_size;
  config.ten_vad.max_speech_duration = c.max_speech_duration;
  const SherpaOnnxVoiceActivityDetector* handle = SherpaOnnxCreateVoiceActivityDetector(&config, buffer_size_in_seconds);
  if (handle == nullptr) return std::unexpected("Failed to create voice activity detector: " + failure_detail());
  return TenVad(handle);
}

TenVad::~TenVad() {
  if (handle_ != nullptr) SherpaOnnxDestroyVoiceActivityDetector(handle_);
}

TenVad::TenVad(TenVad&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The detector held so far is destroyed before the new one is taken; the self-assignment check
// keeps that from destroying the very handle being moved.
TenVad& TenVad::operator=(TenVad&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) SherpaOnnxDestroyVoiceActivityDetector(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void TenVad::accept_waveform(std::vector<float> samples) {
  constexpr std::size_t kMax = 0x7fffffff;  // the engine counts in 32 bits
  // Empty input makes no engine call. With 2147483657 samples, the first call takes 2147483647
  // from offset 0 and the second takes 10 from offset 2147483647.
  for (std::size_t at = 0; at < samples.size(); at += kMax) {
    const std::size_t n = std::min(samples.size() - at, kMax);
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_, samples.data() + at, static_cast<std::int32_t>(n));
  }
}

bool TenVad::detected() { return SherpaOnnxVoiceActivityDetectorDetected(handle_) == 1; }

}  // namespace kelvra::speech_binding
