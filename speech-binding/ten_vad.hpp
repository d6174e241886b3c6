#pragma once
// The speech engine's voice-activity detector.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

struct SherpaOnnxVoiceActivityDetector;

namespace kelvra::speech_binding {

struct TenVadConfig {
  std::string model;
  std::optional<std::string> provider;    // absent: "cpu"
  std::optional<std::int32_t> num_threads;  // absent: 1
  float threshold = 0;
  float min_silence_duration = 0;
  float min_speech_duration = 0;
  float max_speech_duration = 0;
  std::int32_t sample_rate = 0;
  std::int32_t window_size = 0;
  bool debug = false;
};

class TenVad {
 public:
  // An engine that gives no detector is an error carrying the engine's last-error text.
  static std::expected<TenVad, std::string> create(const TenVadConfig& config, float buffer_size_in_seconds);
  ~TenVad();
  TenVad(TenVad&& other) noexcept;
  TenVad& operator=(TenVad&& other) noexcept;
  TenVad(const TenVad&) = delete;
  TenVad& operator=(const TenVad&) = delete;

  // Takes the samples over and releases them after the call.
  void accept_waveform(std::vector<float> samples);
  bool detected();

 private:
  explicit TenVad(const SherpaOnnxVoiceActivityDetector* handle) : handle_(handle) {}
  const SherpaOnnxVoiceActivityDetector* handle_;
};

}  // namespace kelvra::speech_binding
