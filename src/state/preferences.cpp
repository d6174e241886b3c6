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
constexpr std::uint32_t kDefaultGpuLayers = 99;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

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
  const std::uint64_t last = word_at(i, n - i) | (static_cast<std::uint64_t>(n & 0xFF) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }
void put_text(std::string& out, std::string_view v) {
  out.append(v);
  out.push_back(static_cast<char>(0xFF));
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
  VadPrefs& vad = p.vad;
  vad.vad_enabled = s.vad_enabled;
  vad.vad_threshold_ms = s.vad_threshold_ms;
  vad.vad_sensitivity = s.vad_sensitivity;
  vad.vad_min_speech_duration = s.vad_min_speech_duration;
  vad.vad_silence_padding_ms = s.vad_silence_padding_ms;
  vad.snr_enabled = s.snr_enabled;
  vad.snr_threshold_db = s.snr_threshold_db;

  AudioPrefs& audio = p.audio;
  audio.selected_microphone = s.selected_microphone;
  audio.enable_voice_io_dictation = s.enable_voice_io_dictation;
  audio.enable_voice_io_meetings = s.enable_voice_io_meetings;
  audio.enable_software_aec_dictation = s.enable_software_aec_dictation;
  audio.enable_software_aec_meetings = s.enable_software_aec_meetings;
  audio.linux_audio_capture_method = s.linux_audio_capture_method;
  audio.aec_mic_delay_ms = s.aec_mic_delay_ms;
  audio.aec_noise_suppression = s.aec_noise_suppression;
  audio.aec_echo_suppression = s.aec_echo_suppression;
  audio.aec_transient_suppressor = s.aec_transient_suppressor;
  audio.aec_high_pass_filter = s.aec_high_pass_filter;
  // The stored estimate counts only when it was marked valid.
  if (s.aec_cached_delay_initialized) {
    audio.aec_cached_stats = AecCachedStats{s.aec_cached_delay_samples, s.aec_cached_correlation_peak, true};
  }
  audio.enable_audio_recording = s.enable_audio_recording;
  audio.recording_format = s.recording_format;

  ModelPrefs& m = p.models;
  m.turn_detection_enabled = s.turn_detection_enabled;
  m.force_endpoint_reset = s.force_endpoint_reset;
  m.decoding_method = s.decoding_method;
  m.enable_endpoint = s.enable_endpoint;
  m.rule1_min_trailing_silence = s.rule1_min_trailing_silence;
  m.rule2_min_trailing_silence = s.rule2_min_trailing_silence;
  m.rule3_min_utterance_length = s.rule3_min_utterance_length;
  m.max_active_paths = s.max_active_paths;
  m.hotwords_enabled = s.hotwords_enabled;
  m.hotwords_score = s.hotwords_score;
  m.hotwords_list = s.hotwords_list;
  m.hotwords_mode = s.hotwords_mode;
  m.hotwords_bpe_model_path = s.hotwords_bpe_model_path;
  m.convert_numbers_enabled = s.convert_numbers_enabled;
  m.apple_locale = s.apple_locale;
  m.active_model_id = s.active_model_id;
  if (m.active_model_id && m.active_model_id->empty()) {
    m.active_model_id.reset();
  } else if (m.active_model_id && m.active_model_id->find('-') == std::string::npos) {
    core::log_info(kPreferencesTarget,
                   "[Preferences] WARNING: active_model_id appears to be a legacy language code '{}', not a valid model "
                   "ID. Will attempt migration at startup.",
                   *m.active_model_id);
  }
  m.mixed_mode_enabled = s.mixed_mode_enabled;
  m.inference_batch_size_ms = s.inference_batch_size_ms;
  m.llm_model_path = s.llm_model_path;
  m.active_llm_model_id = s.active_llm_model_id;
  m.llm_gpu_offload = s.llm_gpu_offload;
  m.llm_gpu_layers_per_model = s.llm_gpu_layers_per_model;
  if (m.llm_gpu_layers_per_model.empty() && s.llm_gpu_layers != kDefaultGpuLayers) {
    for (auto id : kGpuLayerModels) m.llm_gpu_layers_per_model.emplace(std::string(id), s.llm_gpu_layers);
  }
  m.asr_idle_timeout_minutes = s.asr_idle_timeout_minutes;
  m.llm_idle_timeout_minutes = s.llm_idle_timeout_minutes;
  m.unload_vad_on_idle = s.unload_vad_on_idle;
  m.lazy_onnx_loading = s.lazy_onnx_loading;

  GeneralPrefs& g = p.general;
  g.first_run_completed = s.first_run_completed;
  g.current_shortcut = s.current_shortcut;
  g.shortcuts = s.shortcuts;
  g.voice_commands = s.voice_commands;
  g.wake_words = s.wake_words;
  g.show_conference_window = s.show_conference_window;
  // A text that does not read gives no prompts; the next save writes "[]".
  if (auto prompts = json::from_text<std::vector<records::CustomPrompt>>(s.custom_prompts)) {
    g.custom_prompts = std::move(*prompts);
  }
  g.supported_languages = s.supported_languages;
  g.translation_source_language = s.translation_source_language;
  g.translation_target_language = s.translation_target_language;
  g.nuvrel_integration = s.nuvrel_integration;
  if (g.nuvrel_integration == "unknown" && s.check_for_nuvrel == false) g.nuvrel_integration = "disabled";
  g.always_on_enabled = s.always_on_enabled;
  g.performance_profile = s.performance_profile;
  for (const auto& [from, to] : kProfileRenames) {
    if (g.performance_profile == from) {
      core::log_info(kPreferencesTarget, "[Preferences] Migrating performance_profile: {} \u2192 {}", from, to);
      g.performance_profile = std::string(to);
      break;
    }
  }
  g.cloud_provider = s.cloud_provider;
  g.cloud_api_key = s.cloud_api_key;
  g.cloud_hostname = s.cloud_hostname;
  g.cloud_model_id = s.cloud_model_id;
  g.has_completed_performance_setup = s.has_completed_performance_setup;
  g.default_meeting_pipeline_id = s.default_meeting_pipeline_id;
  g.dictation_finals_only = s.dictation_finals_only;
  g.use_offline_model_for_file_upload = s.use_offline_model_for_file_upload;
  g.use_offline_model_for_watch_folders = s.use_offline_model_for_watch_folders;
  g.use_offline_model_for_meetings = s.use_offline_model_for_meetings;
  g.offline_model_path_override = s.offline_model_path_override;
  g.models_canonical_cleanup_done = s.models_canonical_cleanup_done;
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

  s.vad_enabled = vad->vad_enabled;
  s.vad_threshold_ms = vad->vad_threshold_ms;
  s.vad_sensitivity = vad->vad_sensitivity;
  s.vad_min_speech_duration = vad->vad_min_speech_duration;
  s.vad_silence_padding_ms = vad->vad_silence_padding_ms;
  s.snr_enabled = vad->snr_enabled;
  s.snr_threshold_db = vad->snr_threshold_db;

  s.selected_microphone = audio->selected_microphone;
  s.enable_voice_io_dictation = audio->enable_voice_io_dictation;
  s.enable_voice_io_meetings = audio->enable_voice_io_meetings;
  s.enable_software_aec_dictation = audio->enable_software_aec_dictation;
  s.enable_software_aec_meetings = audio->enable_software_aec_meetings;
  s.linux_audio_capture_method = audio->linux_audio_capture_method;
  s.aec_mic_delay_ms = audio->aec_mic_delay_ms;
  s.aec_noise_suppression = audio->aec_noise_suppression;
  s.aec_echo_suppression = audio->aec_echo_suppression;
  s.aec_transient_suppressor = audio->aec_transient_suppressor;
  s.aec_high_pass_filter = audio->aec_high_pass_filter;
  if (audio->aec_cached_stats) {
    s.aec_cached_delay_samples = static_cast<std::uint32_t>(audio->aec_cached_stats->delay_samples & 0xFFFFFFFFU);
    s.aec_cached_correlation_peak = audio->aec_cached_stats->correlation_peak;
    s.aec_cached_delay_initialized = audio->aec_cached_stats->initialized;
  } else {
    s.aec_cached_delay_samples = 0;
    s.aec_cached_correlation_peak = 0.0F;
    s.aec_cached_delay_initialized = false;
  }
  s.enable_audio_recording = audio->enable_audio_recording;
  s.recording_format = audio->recording_format;

  s.turn_detection_enabled = m->turn_detection_enabled;
  s.force_endpoint_reset = m->force_endpoint_reset;
  s.decoding_method = m->decoding_method;
  s.enable_endpoint = m->enable_endpoint;
  s.rule1_min_trailing_silence = m->rule1_min_trailing_silence;
  s.rule2_min_trailing_silence = m->rule2_min_trailing_silence;
  s.rule3_min_utterance_length = m->rule3_min_utterance_length;
  s.max_active_paths = m->max_active_paths;
  s.hotwords_enabled = m->hotwords_enabled;
  s.hotwords_score = m->hotwords_score;
  s.hotwords_list = m->hotwords_list;
  s.hotwords_mode = m->hotwords_mode;
  s.hotwords_bpe_model_path = m->hotwords_bpe_model_path;
  s.convert_numbers_enabled = m->convert_numbers_enabled;
  s.apple_locale = m->apple_locale;
  s.active_model_id = m->active_model_id;
  s.mixed_mode_enabled = m->mixed_mode_enabled;
  s.inference_batch_size_ms = m->inference_batch_size_ms;
  s.llm_model_path = m->llm_model_path;
  s.active_llm_model_id = m->active_llm_model_id;
  s.llm_gpu_offload = m->llm_gpu_offload;
  s.llm_gpu_layers_per_model = m->llm_gpu_layers_per_model;
  s.asr_idle_timeout_minutes = m->asr_idle_timeout_minutes;
  s.llm_idle_timeout_minutes = m->llm_idle_timeout_minutes;
  s.unload_vad_on_idle = m->unload_vad_on_idle;
  s.lazy_onnx_loading = m->lazy_onnx_loading;

  s.first_run_completed = g->first_run_completed;
  s.current_shortcut = g->current_shortcut;
  s.shortcuts = g->shortcuts;
  s.voice_commands = g->voice_commands;
  s.wake_words = g->wake_words;
  s.show_conference_window = g->show_conference_window;
  try {
    s.custom_prompts = records::serialize_custom_prompts(g->custom_prompts);
  } catch (const std::exception&) {
    s.custom_prompts = "[]";
  }
  s.supported_languages = g->supported_languages;
  s.translation_source_language = g->translation_source_language;
  s.translation_target_language = g->translation_target_language;
  s.nuvrel_integration = g->nuvrel_integration;
  s.always_on_enabled = g->always_on_enabled;
  s.performance_profile = g->performance_profile;
  s.cloud_provider = g->cloud_provider;
  s.cloud_api_key = g->cloud_api_key;
  s.cloud_hostname = g->cloud_hostname;
  s.cloud_model_id = g->cloud_model_id;
  s.has_completed_performance_setup = g->has_completed_performance_setup;
  s.default_meeting_pipeline_id = g->default_meeting_pipeline_id;
  s.dictation_finals_only = g->dictation_finals_only;
  s.use_offline_model_for_file_upload = g->use_offline_model_for_file_upload;
  s.use_offline_model_for_watch_folders = g->use_offline_model_for_watch_folders;
  s.use_offline_model_for_meetings = g->use_offline_model_for_meetings;
  s.offline_model_path_override = g->offline_model_path_override;
  s.models_canonical_cleanup_done = g->models_canonical_cleanup_done;
  return s;
}

std::expected<void, std::string> persist_preferences(const Preferences& prefs) {
  const auto path = settings_path();
  const records::PersistentSettings settings = build_persistent_settings(prefs);
  return save_settings(settings, path);
}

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

records::StreamingParams streaming_params_from_prefs(const Preferences& prefs) {
  auto m = core::lock_or_recover(prefs.models);
  return streaming_params_of(*m);
}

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
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = kHex[(h >> (4 * i)) & 0xF];
  return out;
}

AecSettings default_aec_settings() { return AecSettings{"off", "high", false, false}; }

}  // namespace kelvra::state
