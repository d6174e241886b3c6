#pragma once
// The streaming recogniser and its streams over the speech engine. Each wrapper owns its
// engine object and destroys it once; a stream keeps a plain reference to the recogniser it
// was made on, so its owner must keep that recogniser alive for as long as the stream exists.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

namespace kelvra::speech_binding {

struct OnlineRecognizerConfig {
  std::string model_path;
  std::string tokens;
  std::int32_t sample_rate = 0;
  std::int32_t feature_dim = 0;
  std::int32_t num_threads = 0;
  std::optional<std::string> provider;  // absent: "cpu"
  std::string decoding_method;
  bool enable_endpoint = false;
  float rule1_min_trailing_silence = 0;
  float rule2_min_trailing_silence = 0;
  float rule3_min_utterance_length = 0;
  std::int32_t max_active_paths = 0;
  std::optional<std::string> hotwords_file;
  float hotwords_score = 0;
  std::optional<std::string> modeling_unit;
  std::optional<std::string> bpe_vocab;
  bool debug = false;
};

// "OnlineRecognizerConfig { model_path: \"…\", …, debug: false }", fields in order.
std::string debug_form(const OnlineRecognizerConfig& config);

class OnlineStream;

class OnlineRecognizer {
 public:
  static std::expected<OnlineRecognizer, std::string> create(const OnlineRecognizerConfig& config);
  ~OnlineRecognizer();
  OnlineRecognizer(OnlineRecognizer&& other) noexcept;
  OnlineRecognizer& operator=(OnlineRecognizer&& other) noexcept;
  OnlineRecognizer(const OnlineRecognizer&) = delete;
  OnlineRecognizer& operator=(const OnlineRecognizer&) = delete;

  std::expected<OnlineStream, std::string> create_stream() const;

 private:
  explicit OnlineRecognizer(const SherpaOnnxOnlineRecognizer* handle) : handle_(handle) {}
  const SherpaOnnxOnlineRecognizer* handle_;
};

class OnlineStream {
 public:
  ~OnlineStream();
  OnlineStream(OnlineStream&& other) noexcept;
  OnlineStream& operator=(OnlineStream&& other) noexcept;
  OnlineStream(const OnlineStream&) = delete;
  OnlineStream& operator=(const OnlineStream&) = delete;

  // The samples go to the engine as they are, without a copy.
  void accept_waveform(std::int32_t sample_rate, std::span<const float> samples);
  void input_finished();
  bool is_ready();
  void decode();
  bool is_endpoint();
  void reset();
  // The current text; empty when the engine gives no result.
  std::string result();
  // The current result as the engine's JSON text; empty when the engine gives none.
  std::string result_json();

 private:
  friend class OnlineRecognizer;
  OnlineStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* handle)
      : recognizer_(recognizer), handle_(handle) {}
  const SherpaOnnxOnlineRecognizer* recognizer_;
  const SherpaOnnxOnlineStream* handle_;
};

}  // namespace kelvra::speech_binding
