/*
 * Turns the settings record into four separately locked preference sections and back into a record
 * for saving. Loading copies the stored settings, then converts values in older forms; saving
 * locks all four sections, copies them over a default record and hands it on after the locks are
 * released. The rest copies the recogniser parameters out of and into the models section and
 * reduces them to a hash, by way of a fixed byte layout.
 */
#include "core/error.hpp"
#include "state/preferences.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "json/json.hpp"
#include "state/persistence.hpp"

namespace kelvra::state {
namespace {

// Older performance profile names and the names that replaced them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProfileRenames{{
    {"low", "light"},
    {"balanced", "light"},
    {"medium", "standard"},
    {"high", "advanced"},
    {"power", "advanced"},
    {"ultra", "maximum"},
    {"none", "off"},
}};

// The language models that the single older layer count applied to.
constexpr std::array<std::string_view, 3> kGpuLayerModels{"qwen3-4b", "lfm2-2.6b-transcript", "translategemma-4b-it-q4"};
// An older layer count equal to this is treated as never changed and is not migrated.
constexpr std::uint32_t kDefaultGpuLayers = 99;

// b must stay between 1 and 63: a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// With zero keys these words are the starting state unchanged. Changing a constant, a rotation or
// the order of steps changes the resulting hashes.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// SipHash-1-3 with both keys zero (the keys only enter the initial state by XOR).
std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Builds the word low byte first on any host, so bytes 01 02 give 0x0201. The unsigned char cast
  // stops bytes from 0x80 up being sign-extended over the higher ones.
  auto word_at = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < count; ++k)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return m;
  };
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = word_at(i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The final word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
  // For 11 bytes, three are left over and the top byte is 0x0B; empty input still goes through
  // this step, with a word of 0.
  const std::uint64_t last = word_at(i, n - i) | (static_cast<std::uint64_t>(n & 0xFF) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  // Marks the end of the input before the three closing rounds; each message word above gets one
  // round.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Low byte first, so 99 becomes 63 00 00 00 in hexadecimal.
void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
// Uses the exact bit pattern, so 0.0 and -0.0 give different bytes.
void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }
// The end byte 0xFF never occurs in UTF-8, so "ab" then "c" cannot give the same bytes as "a" then
// "bc".
void put_text(std::string& out, std::string_view v) {
  out.append(v);
  out.push_back(static_cast<char>(0xFF));
}

// Copies the settings of one section that the file stores as they are, between a section
// and the record (both derive from them).
template <class Stored>
void copy_stored(Stored& to, const Stored& from) {
  // Callers name Stored explicitly, so only that base part is assigned; members a section adds
  // itself, such as custom_prompts, are untouched and need their own conversion.
  to = from;
}

}  // namespace

Preferences make_preferences(PreferenceSections sections) {
  return Preferences{
      core::make_shared_slot("prefs.vad", std::move(sections.vad)),
      core::make_shared_slot("prefs.audio", std::move(sections.audio)),
      core::make_shared_slot("prefs.models", std::move(sections.models)),
      core::make_shared_slot("prefs.general", std::move(sections.general)),
  };
}

PreferenceSections preferences_from_settings(const records::PersistentSettings& s) {
  PreferenceSections p;
  copy_stored<records::VadSettings>(p.vad, s);
  copy_stored<records::AudioSettings>(p.audio, s);
  copy_stored<records::ModelSettings>(p.models, s);
  copy_stored<records::GeneralSettings>(p.general, s);

  // The stored estimate counts only when it was marked valid.
  if (s.aec_cached_delay_initialized) {
    p.audio.aec_cached_stats = AecCachedStats{s.aec_cached_delay_samples, s.aec_cached_correlation_peak, true};
  }
  // A text that does not read gives no prompts; the next save writes "[]".
  if (auto prompts = json::from_text<std::vector<records::CustomPrompt>>(s.custom_prompts)) {
    p.general.custom_prompts = std::move(*prompts);
  }

  ModelPrefs& m = p.models;
  // An empty id becomes no id. An id without a hyphen, such as "en", is only logged here and keeps
  // its value.
  if (m.active_model_id && m.active_model_id->empty()) {
    m.active_model_id.reset();
  } else if (m.active_model_id && m.active_model_id->find('-') == std::string::npos) {
    core::log_info(kPreferencesTarget,
                   "[Preferences] WARNING: active_model_id appears to be a legacy language code '{}', not a valid model "
                   "ID. Will attempt migration at startup.",
                   *m.active_model_id);
  }
  // Per-model counts, once present, win over the single count. With an empty map and a count of
  // 20, each of the three models gets 20.
  if (m.llm_gpu_layers_per_model.empty() && s.llm_gpu_layers != kDefaultGpuLayers) {
    for (auto id : kGpuLayerModels) m.llm_gpu_layers_per_model.emplace(std::string(id), s.llm_gpu_layers);
  }

  GeneralPrefs& g = p.general;
  // A choice already recorded here wins over the older switch.
  if (g.nuvrel_integration == "unknown" && s.check_for_nuvrel == false) g.nuvrel_integration = "disabled";
  // No replacement name is itself an older name, so running this again changes nothing; keep that
  // true when adding pairs.
  for (const auto& [from, to] : kProfileRenames) {
    if (g.performance_profile == from) {
      core::log_info(kPreferencesTarget, "[Preferences] Migrating performance_profile: {} \u2192 {}", from, to);
      g.performance_profile = std::string(to);
      break;
    }
  }
  return p;
}

PreferenceSections preferences_from_defaults() { return preferences_from_settings(records::default_persistent_settings()); }

records::PersistentSettings build_persistent_settings(const Preferences& prefs) {
  // Every key that is read but never written keeps its default.
  records::PersistentSettings s = records::default_persistent_settings();
  // Declared in lock order, so released in the reverse order.
  auto vad = core::lock_or_recover(prefs.vad);
  auto audio = core::lock_or_recover(prefs.audio);
  auto m = core::lock_or_recover(prefs.models);
  auto g = core::lock_or_recover(prefs.general);

  // The locks stay held until the function returns, so the record never mixes sections from
  // different moments.
  copy_stored<records::VadSettings>(s, *vad);
  copy_stored<records::AudioSettings>(s, *audio);
  copy_stored<records::ModelSettings>(s, *m);
  copy_stored<records::GeneralSettings>(s, *g);

  // Without an estimate the three keys keep their defaults. One whose initialized flag is false is
  // written, but the next load ignores it.
  if (audio->aec_cached_stats) {
    s.aec_cached_delay_samples = static_cast<std::uint32_t>(audio->aec_cached_stats->delay_samples & 0xFFFFFFFFU);
    s.aec_cached_correlation_peak = audio->aec_cached_stats->correlation_peak;
    s.aec_cached_delay_initialized = audio->aec_cached_stats->initialized;
  }
  // A failure here costs only the prompts; the other settings still reach the record.
  try {
    s.custom_prompts = records::serialize_custom_prompts(g->custom_prompts);
  } catch (const std::exception&) {
    s.custom_prompts = "[]";
  }
  return s;
}

// The section locks end with build_persistent_settings, so waiting on the credential store or the
// disk does not block users of the preferences.
core::TextResult<> persist_preferences(const Preferences& prefs) {
  const auto path = settings_path();
  const records::PersistentSettings settings = build_persistent_settings(prefs);
  return save_settings(settings, path);
}

// Mirrors apply_streaming_params: a field added to one belongs in the other, and in
// streaming_params_hash_input if it changes recognition.
records::StreamingParams streaming_params_of(const ModelPrefs& m) {
  records::StreamingParams p;
  p.decoding_method = m.decoding_method;
  p.enable_endpoint = m.enable_endpoint;
  p.rule1_min_trailing_silence = m.rule1_min_trailing_silence;
  p.rule2_min_trailing_silence = m.rule2_min_trailing_silence;
  p.rule3_min_utterance_length = m.rule3_min_utterance_length;
  p.max_active_paths = m.max_active_paths;
  p.hotwords_score = m.hotwords_score;
  p.hotwords_enabled = m.hotwords_enabled;
  p.hotwords_list = m.hotwords_list;
  p.hotwords_mode = m.hotwords_mode;
  p.hotwords_bpe_model_path = m.hotwords_bpe_model_path;
  return p;
}

// Takes no lock itself; when m lives in a shared slot, the caller must hold that slot's lock.
void apply_streaming_params(ModelPrefs& m, const records::StreamingParams& p) {
  m.decoding_method = p.decoding_method;
  m.enable_endpoint = p.enable_endpoint;
  m.rule1_min_trailing_silence = p.rule1_min_trailing_silence;
  m.rule2_min_trailing_silence = p.rule2_min_trailing_silence;
  m.rule3_min_utterance_length = p.rule3_min_utterance_length;
  m.max_active_paths = p.max_active_paths;
  m.hotwords_score = p.hotwords_score;
  m.hotwords_enabled = p.hotwords_enabled;
  m.hotwords_list = p.hotwords_list;
  m.hotwords_mode = p.hotwords_mode;
  m.hotwords_bpe_model_path = p.hotwords_bpe_model_path;
}

// The lock lasts until the copy is made, so the caller gets values that later changes do not
// affect.
records::StreamingParams streaming_params_from_prefs(const Preferences& prefs) {
  auto m = core::lock_or_recover(prefs.models);
  return streaming_params_of(*m);
}

// Field order and widths are part of the hash. A 5-byte decoding method with hot words off gives 6
// + 1 + 4 + 12 + 1 = 24 bytes.
std::string streaming_params_hash_input(const records::StreamingParams& p) {
  std::string bytes;
  put_text(bytes, p.decoding_method);
  bytes.push_back(p.enable_endpoint ? 1 : 0);
  put_u32(bytes, static_cast<std::uint32_t>(p.max_active_paths));
  put_f32(bytes, p.rule1_min_trailing_silence);
  put_f32(bytes, p.rule2_min_trailing_silence);
  put_f32(bytes, p.rule3_min_utterance_length);
  bytes.push_back(p.hotwords_enabled ? 1 : 0);
  if (p.hotwords_enabled) {
    put_f32(bytes, p.hotwords_score);
    put_text(bytes, p.hotwords_list);
    put_text(bytes, p.hotwords_mode);
  }
  return bytes;
}

std::uint64_t streaming_params_hash(const records::StreamingParams& p) { return siphash13(streaming_params_hash_input(p)); }

std::string streaming_params_hash_text(const records::StreamingParams& p) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint64_t h = streaming_params_hash(p);
  std::string out(16, '0');
  // Fills from the right, lowest four bits last: 0x2a gives fourteen zeros and then "2a".
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = kHex[(h >> (4 * i)) & 0xF];
  return out;
}

// The values go by member order; the first two are both texts, so swapping them would still
// compile.
AecSettings default_aec_settings() { return AecSettings{"off", "high", false, false}; }

}  // namespace kelvra::state
