/*
 * Converts a configuration into the engine's form, creates a recogniser from it and decodes whole
 * recordings, one engine call each. The configuration builder and the result copier also serve the
 * streaming-offline decoder. Texts are checked before the engine sees them, and an engine result
 * is copied into owned strings and vectors before it is destroyed, so callers hold no engine
 * memory.
 */
#include "speech-binding/offline_tolva.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

#include "speech-binding/offline_config.hpp"
#include "speech-binding/utils.hpp"

namespace kelvra::speech_binding {

namespace detail {

// The result lives on the heap because its engine form points into its own strings. Moving the
// struct itself could relocate a short string's characters and leave those pointers dangling;
// moving the unique_ptr does not.
std::expected<std::unique_ptr<EngineOfflineConfig>, std::string> engine_offline_config(
    const TolvaOfflineRecognizerConfig& c, bool debug) {
  auto e = std::make_unique<EngineOfflineConfig>();
  auto model = to_engine_string(c.model);
  auto method = to_engine_string(c.decoding_method);
  auto provider = to_engine_string(c.provider.value_or("cpu"));
  auto vad = to_engine_string(c.vad_model.value_or(""));
  for (auto* s : {&model, &method, &provider, &vad})
    if (!s->has_value()) return std::unexpected(s->error());
  e->model = std::move(*model);
  e->method = std::move(*method);
  e->provider = std::move(*provider);
  e->vad_model = std::move(*vad);
  auto& config = e->config;
  config.feat_config.sample_rate = c.sample_rate;
  config.feat_config.feature_dim = c.feature_dim;
  config.model_config.num_threads = c.num_threads;
  config.model_config.debug = debug ? 1 : 0;
  // These pointers are taken after the moves, from the strings inside e; pointers into the local
  // conversions would dangle once this function returns.
  config.model_config.provider = e->provider.c_str();
  config.model_config.tolva.model = e->model.c_str();
  config.decoding_method = e->method.c_str();
  config.max_active_paths = 4;
  config.hotwords_score = 1.5F;
  config.vad_model = e->vad_model.empty() ? nullptr : e->vad_model.c_str();
  return e;
}

}  // namespace detail

OfflineRecognizerResult copy_offline_result(const SherpaOnnxOfflineRecognizerResult& r) {
  OfflineRecognizerResult out;
  out.text = from_engine_string(r.text);
  out.lang = from_engine_string(r.lang);
  out.json = from_engine_string(r.json);
  // A negative count becomes zero here, so the cast cannot turn it into a huge length.
  const auto count = r.count > 0 ? static_cast<std::size_t>(r.count) : 0U;
  if (count != 0 && r.timestamps != nullptr) out.timestamps.assign(r.timestamps, r.timestamps + count);
  if (count != 0 && r.tokens != nullptr) {
    const char* p = r.tokens;
    for (std::size_t i = 0; i < count; ++i) {
      out.tokens.push_back(from_engine_string(p));
      // Tokens lie back to back, so each step skips one token and its NUL: for "he" and "llo", p
      // moves by 3, then by 4. The raw length is used because UTF-8 repair can change the copied
      // token's length.
      p += std::strlen(p) + 1;
    }
  }
  return out;
}

std::expected<TolvaOfflineRecognizer, std::string> TolvaOfflineRecognizer::create(const TolvaOfflineRecognizerConfig& c) {
  // The engine's debug output is always on for this recogniser.
  auto e = detail::engine_offline_config(c, true);
  if (!e) return std::unexpected(e.error());
  const SherpaOnnxOfflineRecognizer* handle = SherpaOnnxCreateOfflineRecognizer(&(*e)->config);
  if (handle == nullptr) {
    const std::string detail = failure_detail();
    std::fprintf(stderr, "[offline_tolva] recognizer creation failed: %s\n", detail.c_str());
    return std::unexpected("Failed to create offline Tolva recognizer: " + detail);
  }
  return TolvaOfflineRecognizer(handle);
}

TolvaOfflineRecognizer::~TolvaOfflineRecognizer() {
  if (handle_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(handle_);
}

TolvaOfflineRecognizer::TolvaOfflineRecognizer(TolvaOfflineRecognizer&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

TolvaOfflineRecognizer& TolvaOfflineRecognizer::operator=(TolvaOfflineRecognizer&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::expected<OfflineRecognizerResult, std::string> TolvaOfflineRecognizer::decode_with_overlap(
    std::int32_t sample_rate, std::span<const float> samples) {
  if (samples.empty()) return OfflineRecognizerResult{};
  // The engine takes a signed 32-bit count, so the limit is 2147483647 samples, about 37 hours at
  // 16000 Hz. A longer recording is refused, not split, since each call decodes its input as a
  // whole recording.
  if (samples.size() > 0x7fffffffU)
    return std::unexpected(std::string("too many samples for one offline decode"));
  const float* pointer = samples.data();
  std::int32_t count = static_cast<std::int32_t>(samples.size());
  std::int32_t rate = sample_rate;
  const SherpaOnnxOfflineRecognizerResult* r =
      SherpaOnnxDecodeOfflineStreamWithOverlap(handle_, &pointer, &count, &rate, 1);
  if (r == nullptr) return std::unexpected(std::string("SherpaOnnxDecodeOfflineStreamWithOverlap returned null"));
  OfflineRecognizerResult out = copy_offline_result(*r);
  SherpaOnnxDestroyOfflineRecognizerResult(r);
  return out;
}

}  // namespace kelvra::speech_binding
