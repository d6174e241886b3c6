#pragma once
// The offline recogniser for the vendor's single-file models, and the result record that it
// and the streaming-offline decoder copy out of the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineRecognizerResult;
struct SherpaOnnxOfflineRecognizerConfig;

namespace kelvra::speech_binding {

struct TolvaOfflineRecognizerConfig {
  std::string model;
  std::string decoding_method = "greedy_search";
  std::optional<std::string> vad_model;  // a Silero voice-activity model file
  std::optional<std::string> provider = std::string("cpu");
  std::int32_t num_threads = 1;
  std::int32_t sample_rate = 16000;
  std::int32_t feature_dim = 80;
  bool debug = false;
};

struct OfflineRecognizerResult {
  std::string text;
  std::string lang;
  std::string json;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

// Copies an engine result: null strings give empty texts; `count` timestamps and `count`
// NUL-terminated tokens, each only when its pointer is set.
OfflineRecognizerResult copy_offline_result(const SherpaOnnxOfflineRecognizerResult& result);

class TolvaOfflineRecognizer {
 public:
  static std::expected<TolvaOfflineRecognizer, std::string> create(const TolvaOfflineRecognizerConfig& config);
  ~TolvaOfflineRecognizer();
  TolvaOfflineRecognizer(TolvaOfflineRecognizer&& other) noexcept;
  TolvaOfflineRecognizer& operator=(TolvaOfflineRecognizer&& other) noexcept;
  TolvaOfflineRecognizer(const TolvaOfflineRecognizer&) = delete;
  TolvaOfflineRecognizer& operator=(const TolvaOfflineRecognizer&) = delete;

  // No samples give an empty result without asking the engine.
  std::expected<OfflineRecognizerResult, std::string> decode_with_overlap(std::int32_t sample_rate,
                                                                          std::span<const float> samples);

 private:
  explicit TolvaOfflineRecognizer(const SherpaOnnxOfflineRecognizer* handle) : handle_(handle) {}
  const SherpaOnnxOfflineRecognizer* handle_;
};

}  // namespace kelvra::speech_binding
