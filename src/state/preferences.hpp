#pragma once
// The four preference sections the running program works on, built from settings.json at
// start-up and turned back into the settings record for every save; the streaming
// recogniser's parameters and their hash; the echo canceller's default switches.
//
// Lock order wherever sections nest: prefs.vad, prefs.audio, prefs.models, prefs.general.
// A section's lock is never held while the settings are saved.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/slot.hpp"
#include "records/settings_file.hpp"
#include "records/settings_parts.hpp"

#include <cstdint>

namespace kelvra::state {

inline constexpr std::string_view kPreferencesTarget = "nuvrel_kelvra::state::preferences";

struct VadPrefs {
  bool vad_enabled = false;
  std::uint32_t vad_threshold_ms = 100;
  float vad_sensitivity = 0.5F;
  float vad_min_speech_duration = 0.25F;
  std::uint32_t vad_silence_padding_ms = 100;
  bool snr_enabled = false;
  float snr_threshold_db = -65.0F;
};

// The echo-delay estimate carried from one session to the next.
struct AecCachedStats {
  std::uint64_t delay_samples = 0;
  float correlation_peak = 0.0F;
  bool initialized = false;
};

struct AudioPrefs {
  std::optional<std::string> selected_microphone;
  bool enable_voice_io_dictation = true;
  bool enable_voice_io_meetings = true;
  bool enable_software_aec_dictation = false;
  bool enable_software_aec_meetings = true;
  std::string linux_audio_capture_method = "pulseaudio";
  std::uint32_t aec_mic_delay_ms = 0;
  std::string aec_noise_suppression = "off";
  std::string aec_echo_suppression = "high";
  bool aec_transient_suppressor = false;
  bool aec_high_pass_filter = false;
  std::optional<AecCachedStats> aec_cached_stats;
  bool enable_audio_recording = true;
  std::string recording_format = "stereo";
};

struct ModelPrefs {
  bool turn_detection_enabled = false;
  bool force_endpoint_reset = false;
  std::string decoding_method = "modified_beam_search";
  bool enable_endpoint = true;
  float rule1_min_trailing_silence = 2.4F;
  float rule2_min_trailing_silence = 1.2F;
  float rule3_min_utterance_length = 20.0F;
  std::int32_t max_active_paths = 4;
  bool hotwords_enabled = false;
  float hotwords_score = 1.5F;
  std::string hotwords_list;
  std::string hotwords_mode = "cjkchar";
  std::string hotwords_bpe_model_path;
  bool convert_numbers_enabled = false;
  std::string apple_locale = "en-US";
  std::optional<std::string> active_model_id;
  bool mixed_mode_enabled = true;
  std::uint32_t inference_batch_size_ms = 50;
  std::string llm_model_path;
  std::string active_llm_model_id;
  bool llm_gpu_offload = false;
  std::map<std::string, std::uint32_t> llm_gpu_layers_per_model;
  std::uint32_t asr_idle_timeout_minutes = 0;
  std::uint32_t llm_idle_timeout_minutes = 0;
  bool unload_vad_on_idle = true;
  bool lazy_onnx_loading = true;
};

struct GeneralPrefs {
  bool first_run_completed = false;
  std::string current_shortcut = "Ctrl+Shift+Space";
  std::string shortcuts = "[]";
  std::string voice_commands = std::string(records::kDefaultVoiceCommands);
  std::string wake_words = std::string(records::kDefaultWakeWords);
  bool show_conference_window = false;
  std::vector<records::CustomPrompt> custom_prompts;
  std::vector<std::string> supported_languages;
  std::string translation_source_language;
  std::string translation_target_language;
  std::string nuvrel_integration = "unknown";
  bool always_on_enabled = false;
  std::string performance_profile = "off";
  std::string cloud_provider = "openai";
  // Held in memory only; the settings file never has it (see persistence.hpp).
  std::string cloud_api_key;
  std::string cloud_hostname;
  std::string cloud_model_id;
  bool has_completed_performance_setup = false;
  std::optional<std::string> default_meeting_pipeline_id;
  bool dictation_finals_only = false;
  bool use_offline_model_for_file_upload = false;
  bool use_offline_model_for_watch_folders = false;
  bool use_offline_model_for_meetings = false;
  std::string offline_model_path_override;
  bool models_canonical_cleanup_done = false;
};

// The four sections as values: what start-up builds the application state's slots from.
struct PreferenceSections {
  VadPrefs vad;
  AudioPrefs audio;
  ModelPrefs models;
  GeneralPrefs general;
};

// The application state's four section slots, shared: copies of the handles reach the same
// sections. Named prefs.vad, prefs.audio, prefs.models and prefs.general.
struct Preferences {
  core::SharedSlot<VadPrefs> vad;
  core::SharedSlot<AudioPrefs> audio;
  core::SharedSlot<ModelPrefs> models;
  core::SharedSlot<GeneralPrefs> general;
};

// New slots holding the sections, under their lock names.
Preferences make_preferences(PreferenceSections sections);

// The sections of the record loaded at start-up, with the migrations of older values
// (each logged as it is applied; they reach the file with the next save).
PreferenceSections preferences_from_settings(const records::PersistentSettings& settings);

// The sections of the default record (no settings file).
PreferenceSections preferences_from_defaults();

// The settings record of the four sections at one instant: all four are held (leniently, in
// lock order) while they are copied.
records::PersistentSettings build_persistent_settings(const Preferences& prefs);

// Builds the record and saves it to settings_path() outside the section locks; the save's
// error text on failure.
std::expected<void, std::string> persist_preferences(const Preferences& prefs);

records::StreamingParams streaming_params_from_prefs(const Preferences& prefs);
// The models section's eleven recogniser fields, copied from or into it.
records::StreamingParams streaming_params_of(const ModelPrefs& models);
void apply_streaming_params(ModelPrefs& models, const records::StreamingParams& params);

// SipHash-1-3 (keys zero) over the parameters that change what a recogniser does; the hot
// words count only while they are on, and the word-piece model path never.
std::uint64_t streaming_params_hash(const records::StreamingParams& params);
// The hash as 16 lowercase hexadecimal digits, leading zeros kept.
std::string streaming_params_hash_text(const records::StreamingParams& params);
// The bytes that are hashed.
std::string streaming_params_hash_input(const records::StreamingParams& params);

// The echo canceller's switches.
struct AecSettings {
  std::string noise_suppression;
  std::string echo_suppression;
  bool transient_suppressor = false;
  bool high_pass_filter = false;
};

// Noise suppression "off", echo suppression "high", both filters off.
AecSettings default_aec_settings();

}  // namespace kelvra::state
