#pragma once
// A speech engine with the real one's C interface (speech-engine/c_api.h) for tests: link
// kelvra_fake_speech_engine in place of the engine. It records every call and every
// configuration it receives (strings as received: nullopt for a null pointer), and does
// what the test scripts: text after so many samples, endpoints, result JSON, offline
// results with or without their arrays, creation failures with or without a last error.
// One process-wide state, guarded by a mutex; reset() between tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::testing::fake_engine {

using CText = std::optional<std::string>;

struct OnlineConfigSeen {
  std::int32_t sample_rate = 0, feature_dim = 0;
  CText encoder, decoder, joiner, model, tokens, provider, model_type, modeling_unit, bpe_vocab, tokens_buf;
  std::int32_t num_threads = 0, debug = 0, tokens_buf_size = 0;
  CText decoding_method, hotwords_file, hotwords_buf, rule_fsts, rule_fars;
  std::int32_t max_active_paths = 0, enable_endpoint = 0, hotwords_buf_size = 0;
  float rule1 = 0, rule2 = 0, rule3 = 0, hotwords_score = 0, blank_penalty = 0;
};

struct OfflineConfigSeen {
  std::int32_t sample_rate = 0, feature_dim = 0;
  CText model, tokens, provider, model_type, modeling_unit, bpe_vocab;
  std::int32_t num_threads = 0, debug = 0;
  CText decoding_method, hotwords_file, rule_fsts, rule_fars, vad_model;
  std::int32_t max_active_paths = 0;
  float hotwords_score = 0, blank_penalty = 0;
};

struct VadConfigSeen {
  CText silero_model, model, provider;
  float threshold = 0, min_silence_duration = 0, min_speech_duration = 0, max_speech_duration = 0;
  std::int32_t window_size = 0, sample_rate = 0, num_threads = 0, debug = 0;
  float buffer_size_in_seconds = 0;
};

// One utterance of an online stream: once the stream has decoded `after_samples` samples in
// all (counted across resets, as given to accept), its text is `text` and, when `endpoint`,
// the engine reports an endpoint; a reset moves on to the next utterance.
struct Utterance {
  std::uint64_t after_samples = 0;
  std::string text;
  bool endpoint = true;
  CText json;  // absent: {"text":"<text>"}; nullopt-valued strings give a null answer
  // Partial results before `after_samples` is reached: from each count of decoded samples on,
  // the stream shows that text (and reports no endpoint).
  std::vector<std::pair<std::uint64_t, std::string>> partials = {};
};

// An offline result as the engine hands it out. `count` defaults to the number of tokens.
struct OfflineResult {
  CText text, lang, json;
  std::vector<std::string> tokens;
  bool tokens_null = false;
  std::optional<std::vector<float>> timestamps;  // nullopt: a null pointer
  std::optional<std::int32_t> count;
};

void reset();

// The next creation (of any kind) returns null; the last-error text becomes the given one
// (nullopt: the engine has none).
void fail_next_create(CText last_error);
void set_online_script(std::vector<Utterance> utterances);
// nullopt: the decode (and the streaming-offline finish) returns null.
void set_offline_result(std::optional<OfflineResult> result);
// The detector reports speech once it has received this many samples.
void set_vad_speech_after(std::uint64_t samples);

std::vector<OnlineConfigSeen> online_configs();
std::vector<OfflineConfigSeen> offline_configs();  // offline recognisers and streaming-offline decoders
std::vector<VadConfigSeen> vad_configs();
// The engine functions called, by name without the common prefix, in order, with the notes.
std::vector<std::string> calls();
// Samples decoded by the online streams since the last reset, all streams together.
std::uint64_t decoded_samples();
// Waits until the online streams have decoded this many samples in all; false when they had
// not within the limit. A test that feeds a piece of speech and waits for it here knows that
// the engine's result for that piece has been taken, and that nothing changes before it feeds
// the next piece.
bool wait_until_decoded(std::uint64_t samples, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Adds a mark to the call list (to see the order of the engine's calls and the test's own).
void note(std::string mark);

}  // namespace kelvra::testing::fake_engine
