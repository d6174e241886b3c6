#pragma once
// The settings record of settings.json, as read and as written: 84 fields in file order,
// each with its default, one second key name, six keys that are read and never written.
// Most of the settings are members of the preference sections, which the record has as its
// bases: its Describe names each section member under its key, so that one list gives the
// keys, their order and their defaults, and a section is copied into or out of the record
// as a whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"

namespace kelvra::records {

// The default JSON texts of the three list settings (their content is itself JSON).
inline constexpr std::string_view kDefaultVoiceCommands =
    R"({"startOver":true,"copyText":true,"pasteText":true,"insertDate":true,"insertTime":true,"saveAsNote":true})";
inline constexpr std::string_view kDefaultWakeWords =
    R"([{"trigger":"please start dictation mode","action":"startDictation"},)"
    R"({"trigger":"please stop dictation mode","action":"stopDictation"},)"
    R"({"trigger":"please start the meeting recording","action":"startMeetingRecording"},)"
    R"({"trigger":"please stop the meeting recording","action":"stopMeetingRecording"},)"
    R"({"trigger":"please open the scratchpad","action":"startScratchpad"}])";
extern const std::string_view kDefaultCustomPrompts;

// The settings of the four preference sections that the file stores as they are; the
// running program keeps them in state::VadPrefs, AudioPrefs, ModelPrefs and GeneralPrefs,
// which derive from these. Each setting is declared here once, with its default; the file's
// key of each stands in Describe<PersistentSettings>, in the file's own order.
struct VadSettings {
  bool vad_enabled = false;
  std::uint32_t vad_threshold_ms = 100;
  float vad_sensitivity = 0.5F;
  float vad_min_speech_duration = 0.25F;
  std::uint32_t vad_silence_padding_ms = 100;
  bool snr_enabled = false;
  float snr_threshold_db = -65.0F;
};

struct AudioSettings {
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
  bool enable_audio_recording = true;
  std::string recording_format = "stereo";
};

struct ModelSettings {
  // Off without a settings file; a file without the key has it on (see the Describe).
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
  // Where the speaker diarization's two files are fetched from: the runtime's release host
  // (scheme and host) and the model's repository on a model-hosting service (scheme, host,
  // owner and repository; none is known, so a user who has no file names one).
  std::string onnx_runtime_release_host = "https://github.com";
  std::string diarization_model_repository;
  // The translation model's repository on a model-hosting service, in the same form; none is
  // known either.
  std::string translation_model_repository;
};

struct GeneralSettings {
  bool first_run_completed = false;
  std::string current_shortcut = "Ctrl+Shift+Space";
  std::string shortcuts = "[]";
  std::string voice_commands = std::string(kDefaultVoiceCommands);
  std::string wake_words = std::string(kDefaultWakeWords);
  bool show_conference_window = false;
  std::vector<std::string> supported_languages;
  std::string translation_source_language;
  std::string translation_target_language;
  std::string nuvrel_integration = "unknown";
  bool always_on_enabled = false;
  std::string performance_profile = "off";
  std::string cloud_provider = "openai";
  // Read so that a key of an older file can be taken over into the credential store;
  // always written empty, so the file never holds it. In memory it is the store's key.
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
  // The code that opens the experimental features (kExperimentalCodeLength bytes); empty opens
  // nothing. A setting of the installation, never part of the program.
  std::string experimental_access_code;
};

inline constexpr std::size_t kExperimentalCodeLength = 9;

// The settings record of settings.json: the four sections' settings flat among the file's
// keys, and the settings that the file holds in a form of its own or that only older files
// have.
struct PersistentSettings : VadSettings, AudioSettings, ModelSettings, GeneralSettings {
  // The custom prompts as the file holds them, a JSON text (GeneralPrefs keeps the list).
  std::string custom_prompts = std::string(kDefaultCustomPrompts);
  // The echo-delay estimate (AudioPrefs keeps it as one optional value).
  std::uint32_t aec_cached_delay_samples = 0;
  float aec_cached_correlation_peak = 0.0F;
  bool aec_cached_delay_initialized = false;
  // Read from older files only, never written.
  std::uint32_t llm_gpu_layers = 99;
  std::optional<std::string> audio_output_dir;
  std::optional<std::string> transcript_output_dir;
  std::optional<std::string> model_cache_dir;
  std::optional<std::string> last_file_upload_output_dir;
  std::optional<bool> check_for_nuvrel;
};

// The record used when there is no readable file (a record of the member initialisers): the
// defaults of a file without keys, except that end-of-turn detection is off.
PersistentSettings default_persistent_settings();

// The field (1 to 84, in file order) that a key sets; both names of field 73 give 73.
std::optional<std::size_t> persistent_settings_field_id(std::string_view key);

// Reads the bytes of settings.json (one object; an array is refused); the reader's error text
// on failure. A 32-bit float setting whose number lies beyond the 32-bit range takes its
// default instead of failing the whole file; its key is added to `out_of_range`.
core::TextResult<PersistentSettings> parse_settings(std::string_view text,
                                                              std::vector<std::string>* out_of_range = nullptr);

// The indented text of settings.json: 78 keys in field order. Fails, naming the field,
// when a float is not finite, since such a file would not read back.
core::TextResult<std::string> serialize_settings(const PersistentSettings& settings);

namespace detail {
// A secret kept elsewhere: read as it stands, written as an empty text.
struct SecretNotWritten {
  using repr = std::string;
  static core::TextResult<std::string> decode(std::string v) { return v; }
  static std::string encode(const std::string&) { return {}; }
};

// A 32-bit float setting: read as any JSON number, written with its shortest 32-bit text.
// A number the 32-bit type cannot hold reads as NaN (which no JSON text gives), so that
// parse_settings can give that one key its default.
struct SettingsF32 {
  using repr = double;
  static core::TextResult<float> decode(double v);
  static double encode(float v);
};
}  // namespace detail

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::PersistentSettings> {
  using R = kelvra::records::PersistentSettings;
  static constexpr std::string_view name = "PersistentSettings";
  static constexpr auto fields = std::tuple{
      json::defaulted("first_run_completed", &R::first_run_completed),
      json::defaulted("vad_enabled", &R::vad_enabled),
      json::defaulted("vad_threshold_ms", &R::vad_threshold_ms),
      json::defaulted("vad_sensitivity", &R::vad_sensitivity).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("vad_min_speech_duration", &R::vad_min_speech_duration).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("vad_silence_padding_ms", &R::vad_silence_padding_ms),
      json::defaulted("snr_enabled", &R::snr_enabled),
      json::defaulted("snr_threshold_db", &R::snr_threshold_db).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("turn_detection_enabled", &R::turn_detection_enabled, true),
      json::defaulted("force_endpoint_reset", &R::force_endpoint_reset),
      json::defaulted("decoding_method", &R::decoding_method),
      json::defaulted("enable_endpoint", &R::enable_endpoint),
      json::defaulted("rule1_min_trailing_silence", &R::rule1_min_trailing_silence).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("rule2_min_trailing_silence", &R::rule2_min_trailing_silence).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("rule3_min_utterance_length", &R::rule3_min_utterance_length).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("max_active_paths", &R::max_active_paths),
      json::defaulted("hotwords_enabled", &R::hotwords_enabled),
      json::defaulted("hotwords_score", &R::hotwords_score).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("hotwords_list", &R::hotwords_list),
      json::defaulted("hotwords_mode", &R::hotwords_mode),
      json::defaulted("hotwords_bpe_model_path", &R::hotwords_bpe_model_path),
      json::defaulted("convert_numbers_enabled", &R::convert_numbers_enabled),
      json::defaulted("selected_microphone", &R::selected_microphone),
      json::defaulted("apple_locale", &R::apple_locale),
      json::defaulted("current_shortcut", &R::current_shortcut),
      json::defaulted("shortcuts", &R::shortcuts),
      json::defaulted("voice_commands", &R::voice_commands),
      json::defaulted("wake_words", &R::wake_words),
      json::defaulted("enable_voice_io_dictation", &R::enable_voice_io_dictation),
      json::defaulted("enable_voice_io_meetings", &R::enable_voice_io_meetings),
      json::defaulted("enable_software_aec_dictation", &R::enable_software_aec_dictation),
      json::defaulted("enable_software_aec_meetings", &R::enable_software_aec_meetings),
      json::defaulted("linux_audio_capture_method", &R::linux_audio_capture_method),
      json::defaulted("active_model_id", &R::active_model_id),
      json::defaulted("mixed_mode_enabled", &R::mixed_mode_enabled),
      json::defaulted("show_conference_window", &R::show_conference_window),
      json::defaulted("aec_mic_delay_ms", &R::aec_mic_delay_ms),
      json::defaulted("aec_noise_suppression", &R::aec_noise_suppression),
      json::defaulted("aec_echo_suppression", &R::aec_echo_suppression),
      json::defaulted("aec_transient_suppressor", &R::aec_transient_suppressor),
      json::defaulted("aec_high_pass_filter", &R::aec_high_pass_filter),
      json::defaulted("aec_cached_delay_samples", &R::aec_cached_delay_samples),
      json::defaulted("aec_cached_correlation_peak", &R::aec_cached_correlation_peak).via<kelvra::records::detail::SettingsF32>(),
      json::defaulted("aec_cached_delay_initialized", &R::aec_cached_delay_initialized),
      json::defaulted("enable_audio_recording", &R::enable_audio_recording),
      json::defaulted("recording_format", &R::recording_format),
      json::defaulted("inference_batch_size_ms", &R::inference_batch_size_ms),
      json::defaulted("custom_prompts", &R::custom_prompts),
      json::defaulted("llm_model_path", &R::llm_model_path),
      json::defaulted("active_llm_model_id", &R::active_llm_model_id),
      json::defaulted("supported_languages", &R::supported_languages),
      json::defaulted("translation_source_language", &R::translation_source_language),
      json::defaulted("translation_target_language", &R::translation_target_language),
      json::defaulted("llm_gpu_offload", &R::llm_gpu_offload),
      json::defaulted("llm_gpu_layers_per_model", &R::llm_gpu_layers_per_model),
      json::defaulted("llm_gpu_layers", &R::llm_gpu_layers).read_only(),
      json::defaulted("_audio_output_dir", &R::audio_output_dir).read_only(),
      json::defaulted("_transcript_output_dir", &R::transcript_output_dir).read_only(),
      json::defaulted("_model_cache_dir", &R::model_cache_dir).read_only(),
      json::defaulted("_last_file_upload_output_dir", &R::last_file_upload_output_dir).read_only(),
      json::defaulted("nuvrel_integration", &R::nuvrel_integration),
      json::defaulted("check_for_nuvrel", &R::check_for_nuvrel).read_only(),
      json::defaulted("asr_idle_timeout_minutes", &R::asr_idle_timeout_minutes),
      json::defaulted("llm_idle_timeout_minutes", &R::llm_idle_timeout_minutes),
      json::defaulted("unload_vad_on_idle", &R::unload_vad_on_idle),
      json::defaulted("lazy_onnx_loading", &R::lazy_onnx_loading),
      json::defaulted("always_on_enabled", &R::always_on_enabled),
      json::defaulted("performance_profile", &R::performance_profile),
      json::defaulted("cloud_provider", &R::cloud_provider),
      json::defaulted("cloud_api_key", &R::cloud_api_key).via<kelvra::records::detail::SecretNotWritten>(),
      json::defaulted("cloud_hostname", &R::cloud_hostname),
      json::defaulted("cloud_model_id", &R::cloud_model_id),
      json::defaulted("has_completed_performance_setup", &R::has_completed_performance_setup)
          .alias("has_seen_conference_tutorial"),
      json::defaulted("default_meeting_pipeline_id", &R::default_meeting_pipeline_id),
      json::defaulted("dictation_finals_only", &R::dictation_finals_only),
      json::defaulted("use_offline_model_for_file_upload", &R::use_offline_model_for_file_upload),
      json::defaulted("use_offline_model_for_watch_folders", &R::use_offline_model_for_watch_folders),
      json::defaulted("use_offline_model_for_meetings", &R::use_offline_model_for_meetings),
      json::defaulted("offline_model_path_override", &R::offline_model_path_override),
      json::defaulted("models_canonical_cleanup_done", &R::models_canonical_cleanup_done),
      json::defaulted("onnx_runtime_release_host", &R::onnx_runtime_release_host),
      json::defaulted("diarization_model_repository", &R::diarization_model_repository),
      json::defaulted("translation_model_repository", &R::translation_model_repository),
      json::defaulted("experimental_access_code", &R::experimental_access_code),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::PersistentSettings)
