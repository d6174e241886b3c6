/*
 * Wraps the engine's streaming recogniser and its streams in move-only owners. A recogniser is
 * created from checked texts and then makes streams, which take audio, decode it and hand out the
 * current text or JSON as owned strings. The usual loop feeds samples, decodes while the stream is
 * ready, reads the result and resets at an endpoint; input_finished marks the end of the audio.
 * Stream calls other than feeding and finishing also pass the recogniser's engine pointer, so that
 * recogniser must outlive the stream.
 */
#include "speech-binding/online.hpp"

#include <algorithm>
#include <utility>

#include "speech-binding/debug_form.hpp"
#include "speech-binding/utils.hpp"
#include "speech-engine/c_api.h"

namespace kelvra::speech_binding {

// The fields are listed by hand, so a new configuration field shows up only once it is added here.
// Values print as configured, not as create resolves them: an absent provider prints None although
// create passes "cpu".
std::string debug_form(const OnlineRecognizerConfig& c) {
  return DebugForm("OnlineRecognizerConfig")
      .field("model_path", c.model_path)
      .field("tokens", c.tokens)
      .field("sample_rate", c.sample_rate)
      .field("feature_dim", c.feature_dim)
      .field("num_threads", c.num_threads)
      .field("provider", c.provider)
      .field("decoding_method", c.decoding_method)
      .field("enable_endpoint", c.enable_endpoint)
      .field("rule1_min_trailing_silence", c.rule1_min_trailing_silence)
      .field("rule2_min_trailing_silence", c.rule2_min_trailing_silence)
      .field("rule3_min_utterance_length", c.rule3_min_utterance_length)
      .field("max_active_paths", c.max_active_paths)
      .field("hotwords_file", c.hotwords_file)
      .field("hotwords_score", c.hotwords_score)
      .field("modeling_unit", c.modeling_unit)
      .field("bpe_vocab", c.bpe_vocab)
      .field("debug", c.debug)
      .finish();
}

std::expected<OnlineRecognizer, std::string> OnlineRecognizer::create(const OnlineRecognizerConfig& c) {
  // Every text is converted first, so that a text the engine cannot take stops the creation
  // before the engine is called. The converted strings live until the call returns.
  auto model = to_engine_string(c.model_path);
  auto tokens = to_engine_string(c.tokens);
  auto provider = to_engine_string(c.provider.value_or("cpu"));
  auto method = to_engine_string(c.decoding_method);
  auto hotwords = to_engine_string(c.hotwords_file.value_or(""));
  auto unit = to_engine_string(c.modeling_unit.value_or(""));
  auto bpe = to_engine_string(c.bpe_vocab.value_or(""));
  // The first conversion that failed, in this order, supplies the error. Past this loop each value
  // is present, which the dereferences below rely on.
  for (auto* s : {&model, &tokens, &provider, &method, &hotwords, &unit, &bpe})
    if (!s->has_value()) return std::unexpected(s->error());

  // Zeroing leaves the members not assigned below null or 0. The engine requires this of the
  // transducer group, which must be unset.
  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config.sample_rate = c.sample_rate;
  config.feat_config.feature_dim = c.feature_dim;
  config.model_config.tokens = tokens->c_str();
  config.model_config.tolva.model = model->c_str();
  config.model_config.num_threads = c.num_threads;
  config.model_config.provider = provider->c_str();
  config.model_config.debug = c.debug ? 1 : 0;
  config.model_config.modeling_unit = unit->c_str();
  config.model_config.bpe_vocab = bpe->c_str();
  config.decoding_method = method->c_str();
  config.max_active_paths = c.max_active_paths;
  config.enable_endpoint = c.enable_endpoint ? 1 : 0;
  config.rule1_min_trailing_silence = c.rule1_min_trailing_silence;
  config.rule2_min_trailing_silence = c.rule2_min_trailing_silence;
  config.rule3_min_utterance_length = c.rule3_min_utterance_length;
  config.hotwords_file = hotwords->c_str();
  config.hotwords_score = c.hotwords_score;

  const SherpaOnnxOnlineRecognizer* handle = SherpaOnnxCreateOnlineRecognizer(&config);
  // The error text is fetched straight after the failed call, because the engine keeps it only
  // until its next call on this thread.
  if (handle == nullptr) return std::unexpected("Failed to create online recognizer: " + failure_detail());
  return OnlineRecognizer(handle);
}

OnlineRecognizer::~OnlineRecognizer() {
  if (handle_ != nullptr) SherpaOnnxDestroyOnlineRecognizer(handle_);
}

// Streams hold the engine's pointer and not this wrapper's address, so they stay usable when the
// recogniser is moved. The source is left null and its destructor then does nothing.
OnlineRecognizer::OnlineRecognizer(OnlineRecognizer&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

OnlineRecognizer& OnlineRecognizer::operator=(OnlineRecognizer&& other) noexcept {
  if (this != &other) {
    // The engine recogniser held so far is destroyed here, so streams made on it must already be
    // gone before it is assigned over.
    if (handle_ != nullptr) SherpaOnnxDestroyOnlineRecognizer(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::expected<OnlineStream, std::string> OnlineRecognizer::create_stream() const {
  const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(handle_);
  if (stream == nullptr) return std::unexpected(std::string("Failed to create online stream"));
  return OnlineStream(handle_, stream);
}

OnlineStream::~OnlineStream() {
  if (handle_ != nullptr) SherpaOnnxDestroyOnlineStream(handle_);
}

// Only the stream handle is taken from the source; the recogniser pointer is copied because a
// stream does not own it.
OnlineStream::OnlineStream(OnlineStream&& other) noexcept
    : recognizer_(other.recognizer_), handle_(std::exchange(other.handle_, nullptr)) {}

OnlineStream& OnlineStream::operator=(OnlineStream&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) SherpaOnnxDestroyOnlineStream(handle_);
    recognizer_ = other.recognizer_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void OnlineStream::accept_waveform(std::int32_t sample_rate, std::span<const float> samples) {
  // The engine counts samples in 32 bits; a longer slice goes in pieces.
  constexpr std::size_t kMax = 0x7fffffff;
  // The body runs at least once, so an empty span still reaches the engine as a call with zero
  // samples. A span of 2147483657 samples goes as 2147483647 and then 10.
  do {
    const std::size_t n = std::min(samples.size(), kMax);
    SherpaOnnxOnlineStreamAcceptWaveform(handle_, sample_rate, samples.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  } while (!samples.empty());
}

void OnlineStream::input_finished() { SherpaOnnxOnlineStreamInputFinished(handle_); }
// The engine answers with an integer; exactly 1 counts as ready, and anything else as not ready.
// is_endpoint reads its answer the same way.
bool OnlineStream::is_ready() { return SherpaOnnxIsOnlineStreamReady(recognizer_, handle_) == 1; }
void OnlineStream::decode() { SherpaOnnxDecodeOnlineStream(recognizer_, handle_); }
bool OnlineStream::is_endpoint() { return SherpaOnnxOnlineStreamIsEndpoint(recognizer_, handle_) == 1; }
void OnlineStream::reset() { SherpaOnnxOnlineStreamReset(recognizer_, handle_); }

std::string OnlineStream::result() {
  const SherpaOnnxOnlineRecognizerResult* r = SherpaOnnxGetOnlineStreamResult(recognizer_, handle_);
  if (r == nullptr) return {};
  // The text is copied before the result is destroyed, since r->text belongs to that result.
  // result_json keeps the same order with its own matching destroy function.
  std::string text = from_engine_string(r->text);
  SherpaOnnxDestroyOnlineRecognizerResult(r);
  return text;
}

std::string OnlineStream::result_json() {
  const char* json = SherpaOnnxGetOnlineStreamResultAsJson(recognizer_, handle_);
  if (json == nullptr) return {};
  std::string text = from_engine_string(json);
  SherpaOnnxDestroyOnlineStreamResultJson(json);
  return text;
}

}  // namespace kelvra::speech_binding
