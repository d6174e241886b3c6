#include "commands/settings.hpp"

#include <cctype>
#include <algorithm>

#include <charconv>
#include <cmath>
#include <exception>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "commands/llm.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "integrations/nuvrel.hpp"
#include "llm/cloud_providers.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "json/json.hpp"
#include "json/number_text.hpp"
#include "recognizers/transcriber.hpp"
#include "window-shell/hotkey_manager.hpp"
#include "window-shell/shortcut.hpp"

namespace kelvra::commands {
namespace {

constexpr std::string_view kSettingsLog = kSettingsTarget;

template <class Section, class Store>
VoidResult strict_store(const core::SharedSlot<Section>& slot, Store&& store) {
  auto guard = core::lock_or_err(slot);
  if (!guard) return std::unexpected(core::app_error_to_string(std::move(guard.error())));
  store(**guard);
  return {};
}

template <class Section, class Store>
void lenient_store(const core::SharedSlot<Section>& slot, Store&& store) {
  auto guard = core::lock_or_recover(slot);
  store(*guard);
}

// A lenient setter's save: a failure is logged under the setting's name.
void lenient_save(const SettingsState& st, std::string_view what) {
  if (auto saved = state::persist_preferences(st.prefs); !saved) {
    core::log_error(kSettingsLog, "[SETTINGS] Failed to save {}: {}", what, saved.error());
  }
}

// Passes a value to the running recogniser when its slot is free at once; skipped otherwise.
template <class Op>
void live(const SettingsState& st, Op&& op) {
  (void)st.transcriber.try_with_recognizer([&](RecognizerSettings& r) { op(r); });
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

std::string debug_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::debug_quoted(list[i]);
  }
  out += "]";
  return out;
}

// A float in its debug form: the shortest text, whole numbers with ".0".
std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  return json::f32_text(v);
}

std::string debug_params(const records::StreamingParams& p) {
  return fmt::format(
      "StreamingParams {{ decoding_method: {}, enable_endpoint: {}, rule1_min_trailing_silence: {}, "
      "rule2_min_trailing_silence: {}, rule3_min_utterance_length: {}, max_active_paths: {}, hotwords_score: {}, "
      "hotwords_enabled: {}, hotwords_list: {}, hotwords_mode: {}, hotwords_bpe_model_path: {} }}",
      core::debug_quoted(p.decoding_method), p.enable_endpoint, debug_f32(p.rule1_min_trailing_silence),
      debug_f32(p.rule2_min_trailing_silence), debug_f32(p.rule3_min_utterance_length), p.max_active_paths,
      debug_f32(p.hotwords_score), p.hotwords_enabled, core::debug_quoted(p.hotwords_list), core::debug_quoted(p.hotwords_mode),
      core::debug_quoted(p.hotwords_bpe_model_path));
}

// A single-precision value as the pages get it: the double whose shortest text is the
// value's own shortest 32-bit text (2.4, not 2.4000000953674316, as the settings file has
// it), not finite as null.
nlohmann::json widened(float v) {
  if (!std::isfinite(v)) return nullptr;
  return json::f32_as_f64(v);
}

std::string prompts_text(const std::vector<records::CustomPrompt>& prompts) {
  try {
    return records::serialize_custom_prompts(prompts);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string display_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

VoidResult open_url(const UrlOpen& open, std::string_view url) {
  core::log_info(kSettingsLog, "[SETTINGS] open_url: {}", url);
  const std::size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return std::unexpected(std::string("Failed to open URL: only http, https and mailto addresses are opened"));
  }
  if (auto opened = open(url); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

SlotTranscriberProbe::SlotTranscriberProbe(TranscriberSlot slot, RecognizerOf recognizer_of)
    : slot_(std::move(slot)), recognizer_of_(std::move(recognizer_of)) {}

bool SlotTranscriberProbe::try_with_recognizer(const std::function<void(RecognizerSettings&)>& fn) {
  auto guard = slot_->try_acquire();
  if (!guard || slot_->poisoned() || !**guard || !recognizer_of_) return false;
  RecognizerSettings* recognizer = recognizer_of_(***guard);
  if (recognizer == nullptr) return false;
  fn(*recognizer);
  return true;
}

bool SlotTranscriberProbe::transcriber_active() {
  auto guard = slot_->try_acquire();
  return guard && !slot_->poisoned() && **guard != nullptr;
}

// ---- the all-settings object, the runtime view, the recogniser parameters ----

std::expected<nlohmann::json, std::string> get_all_settings(const SettingsState& st) {
  auto vad = core::lock_or_err(st.prefs.vad);
  if (!vad) return std::unexpected(core::app_error_to_string(std::move(vad.error())));
  auto audio = core::lock_or_err(st.prefs.audio);
  if (!audio) return std::unexpected(core::app_error_to_string(std::move(audio.error())));
  auto models = core::lock_or_err(st.prefs.models);
  if (!models) return std::unexpected(core::app_error_to_string(std::move(models.error())));
  auto general = core::lock_or_err(st.prefs.general);
  if (!general) return std::unexpected(core::app_error_to_string(std::move(general.error())));
  const state::VadPrefs& v = **vad;
  const state::AudioPrefs& a = **audio;
  const state::ModelPrefs& m = **models;
  const state::GeneralPrefs& g = **general;

  nlohmann::json o = nlohmann::json::object();
  o["microphone"] = a.selected_microphone.value_or(std::string());
  o["firstRunCompleted"] = g.first_run_completed;
  o["model"] = m.active_model_id.value_or(std::string());
  o["silenceThreshold"] = v.vad_threshold_ms;
  o["turnDetectionEnabled"] = m.turn_detection_enabled;
  o["globalShortcut"] = g.current_shortcut;
  o["appleLocale"] = m.apple_locale;
  o["shortcuts"] = g.shortcuts;
  o["voiceCommands"] = g.voice_commands;
  o["wakeWords"] = g.wake_words;
  o["snrEnabled"] = v.snr_enabled;
  o["snrThreshold"] = widened(v.snr_threshold_db);
  o["vadSensitivity"] = widened(v.vad_sensitivity);
  o["vadOnSilence"] = v.vad_enabled;
  o["vadMinSpeechDuration"] = widened(v.vad_min_speech_duration);
  o["vadSilencePadding"] = v.vad_silence_padding_ms;
  o["convertNumbersEnabled"] = m.convert_numbers_enabled;
  o["enableAudioRecording"] = a.enable_audio_recording;
  o["recordingFormat"] = a.recording_format;
  o["inferenceBatchSizeMs"] = m.inference_batch_size_ms;
  o["enableVoiceIoDictation"] = a.enable_voice_io_dictation;
  o["enableVoiceIoMeetings"] = a.enable_voice_io_meetings;
  o["enableSoftwareAecDictation"] = a.enable_software_aec_dictation;
  o["enableSoftwareAecMeetings"] = a.enable_software_aec_meetings;
  o["aecMicDelayMs"] = a.aec_mic_delay_ms;
  o["aecNoiseSuppression"] = a.aec_noise_suppression;
  o["aecEchoSuppression"] = a.aec_echo_suppression;
  o["aecTransientSuppressor"] = a.aec_transient_suppressor;
  o["aecHighPassFilter"] = a.aec_high_pass_filter;
  o["linuxAudioCaptureMethod"] = a.linux_audio_capture_method;
  o["decodingMethod"] = m.decoding_method;
  o["enableEndpoint"] = m.enable_endpoint;
  o["rule1MinTrailingSilence"] = widened(m.rule1_min_trailing_silence);
  o["rule2MinTrailingSilence"] = widened(m.rule2_min_trailing_silence);
  o["rule3MinUtteranceLength"] = widened(m.rule3_min_utterance_length);
  o["maxActivePaths"] = m.max_active_paths;
  o["hotwordsEnabled"] = m.hotwords_enabled;
  o["hotwordsList"] = m.hotwords_list;
  o["hotwordsScore"] = widened(m.hotwords_score);
  o["hotwordsMode"] = m.hotwords_mode;
  o["hotwordsBpeModelPath"] = m.hotwords_bpe_model_path;
  o["supportedLanguages"] = g.supported_languages;
  o["customPrompts"] = prompts_text(g.custom_prompts);
  o["mixModeEnabled"] = m.mixed_mode_enabled;
  o["translationSourceLanguage"] = g.translation_source_language;
  o["translationTargetLanguage"] = g.translation_target_language;
  o["asrIdleTimeoutMinutes"] = m.asr_idle_timeout_minutes;
  o["llmIdleTimeoutMinutes"] = m.llm_idle_timeout_minutes;
  o["showConferenceWindow"] = g.show_conference_window;
  o["performanceProfile"] = g.performance_profile;
  o["cloudProvider"] = g.cloud_provider;
  o["hasCloudApiKey"] = !g.cloud_api_key.empty();
  o["cloudHostname"] = g.cloud_hostname;
  o["cloudModelId"] = g.cloud_model_id;
  o["hasCompletedPerformanceSetup"] = g.has_completed_performance_setup;
  o["defaultMeetingPipelineId"] =
      g.default_meeting_pipeline_id ? nlohmann::json(*g.default_meeting_pipeline_id) : nlohmann::json(nullptr);
  o["nuvrel_integration"] = g.nuvrel_integration;
  o["dictationFinalsOnly"] = g.dictation_finals_only;
  o["useOfflineModelForFileUpload"] = g.use_offline_model_for_file_upload;
  o["useOfflineModelForWatchFolders"] = g.use_offline_model_for_watch_folders;
  o["useOfflineModelForMeetings"] = g.use_offline_model_for_meetings;
  o["offlineModelPathOverride"] = g.offline_model_path_override;
  return o;
}

VoidResult save_preferences(const SettingsState& st) { return state::persist_preferences(st.prefs); }

std::map<std::string, std::string> debug_get_settings(const SettingsState& st) {
  auto vad = core::lock_or_recover(st.prefs.vad);
  auto audio = core::lock_or_recover(st.prefs.audio);
  auto models = core::lock_or_recover(st.prefs.models);
  auto general = core::lock_or_recover(st.prefs.general);
  std::map<std::string, std::string> view;
  view["vad_enabled"] = bool_text(vad->vad_enabled);
  view["turn_detection_enabled"] = bool_text(models->turn_detection_enabled);
  view["force_endpoint_reset"] = bool_text(models->force_endpoint_reset);
  view["vad_threshold_ms"] = std::to_string(vad->vad_threshold_ms);
  view["vad_sensitivity"] = display_f32(vad->vad_sensitivity);
  view["vad_min_speech_duration"] = display_f32(vad->vad_min_speech_duration);
  view["snr_enabled"] = bool_text(vad->snr_enabled);
  view["snr_threshold_db"] = display_f32(vad->snr_threshold_db);
  {
    auto current = core::lock_or_recover(st.current_model);
    view["current_model"] = current->value_or("None");
  }
  view["apple_locale"] = models->apple_locale;
  view["enable_voice_io_dictation"] = bool_text(audio->enable_voice_io_dictation);
  view["enable_voice_io_meetings"] = bool_text(audio->enable_voice_io_meetings);
  view["enable_software_aec_dictation"] = bool_text(audio->enable_software_aec_dictation);
  view["enable_software_aec_meetings"] = bool_text(audio->enable_software_aec_meetings);
  view["current_shortcut"] = general->current_shortcut;
  view["selected_microphone"] = audio->selected_microphone.value_or("None");
  view["shortcuts"] = general->shortcuts;
  view["voice_commands"] = general->voice_commands;
  view["transcriber_active"] = bool_text(st.transcriber.transcriber_active());
  return view;
}

records::StreamingParams get_sherpa_params(const SettingsState& st) { return state::streaming_params_from_prefs(st.prefs); }

void set_sherpa_params(const SettingsState& st, const records::StreamingParams& params) {
  core::log_info(kSettingsLog, "[MAIN] set_sherpa_params: {}", debug_params(params));
  lenient_store(st.prefs.models, [&](state::ModelPrefs& m) { state::apply_streaming_params(m, params); });
  if (auto saved = state::persist_preferences(st.prefs); !saved) {
    core::log_error(kSettingsLog, "[SETTINGS] Failed to save Sherpa params: {}", saved.error());
  }
}

// ---- strict setters ----

VoidResult set_shortcuts(const SettingsState& st, const std::string& shortcuts) {
  core::log_info(kSettingsLog, "[MAIN] set_shortcuts: {}", shortcuts);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.shortcuts = shortcuts; }); !r) return r;
  return save_preferences(st);
}

VoidResult set_wake_words(const SettingsState& st, const std::string& wake_words) {
  core::log_info(kSettingsLog, "[MAIN] set_wake_words: {}", wake_words);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.wake_words = wake_words; }); !r) return r;
  return save_preferences(st);
}

VoidResult set_vad_enabled(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_vad_enabled: Setting VAD enabled to {}", enabled);
  if (auto r = strict_store(st.prefs.vad, [&](state::VadPrefs& v) { v.vad_enabled = enabled; }); !r) return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_vad_endpointing(enabled); });
  return save_preferences(st);
}

VoidResult set_snr_settings(const SettingsState& st, bool enabled, float threshold) {
  core::log_info(kSettingsLog, "DEBUG: set_snr_settings command received. Enabled: {}, Threshold: {}", enabled,
                 display_f32(threshold));
  if (auto r = strict_store(st.prefs.vad,
                            [&](state::VadPrefs& v) {
                              v.snr_enabled = enabled;
                              v.snr_threshold_db = threshold;
                            });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_vad_threshold(const SettingsState& st, std::uint32_t threshold_ms) {
  core::log_info(kSettingsLog, "[MAIN] set_vad_threshold: {} ms", threshold_ms);
  if (auto r = strict_store(st.prefs.vad, [&](state::VadPrefs& v) { v.vad_threshold_ms = threshold_ms; }); !r) return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_silence_threshold_ms(threshold_ms); });
  return save_preferences(st);
}

VoidResult set_vad_sensitivity(const SettingsState& st, float sensitivity) {
  core::log_info(kSettingsLog, "[MAIN] set_vad_sensitivity: {}", display_f32(sensitivity));
  if (auto r = strict_store(st.prefs.vad, [&](state::VadPrefs& v) { v.vad_sensitivity = sensitivity; }); !r) return r;
  return save_preferences(st);
}

VoidResult set_vad_min_speech_duration(const SettingsState& st, float duration) {
  core::log_info(kSettingsLog, "[MAIN] set_vad_min_speech_duration: {}", display_f32(duration));
  if (auto r = strict_store(st.prefs.vad, [&](state::VadPrefs& v) { v.vad_min_speech_duration = duration; }); !r)
    return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_min_speech_duration(duration); });
  return save_preferences(st);
}

VoidResult set_vad_silence_padding(const SettingsState& st, std::uint32_t padding_ms) {
  core::log_info(kSettingsLog, "[MAIN] set_vad_silence_padding: {}ms", padding_ms);
  if (auto r = strict_store(st.prefs.vad, [&](state::VadPrefs& v) { v.vad_silence_padding_ms = padding_ms; }); !r)
    return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_silence_padding_ms(padding_ms); });
  return save_preferences(st);
}

VoidResult set_turn_detection_enabled(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_turn_detection_enabled: {}", enabled);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.turn_detection_enabled = enabled; }); !r)
    return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_turn_detection(enabled); });
  return save_preferences(st);
}

VoidResult set_force_endpoint_reset(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_force_endpoint_reset: {}", enabled);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.force_endpoint_reset = enabled; }); !r)
    return r;
  live(st, [&](RecognizerSettings& rec) { rec.set_forced_reset(enabled); });
  return save_preferences(st);
}

VoidResult set_inference_batch_size_ms(const SettingsState& st, std::uint32_t size_ms) {
  core::log_info(kSettingsLog, "[MAIN] set_inference_batch_size_ms: {}", size_ms);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.inference_batch_size_ms = size_ms; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_asr_idle_timeout_minutes(const SettingsState& st, std::uint32_t minutes) {
  core::log_info(kSettingsLog, "[MAIN] set_asr_idle_timeout_minutes: {}", minutes);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.asr_idle_timeout_minutes = minutes; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_llm_idle_timeout_minutes(const SettingsState& st, std::uint32_t minutes) {
  core::log_info(kSettingsLog, "[MAIN] set_llm_idle_timeout_minutes: {}", minutes);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.llm_idle_timeout_minutes = minutes; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_unload_vad_on_idle(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_unload_vad_on_idle: {}", enabled);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.unload_vad_on_idle = enabled; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_lazy_onnx_loading(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_lazy_onnx_loading: {} (requires restart)", enabled);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.lazy_onnx_loading = enabled; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_recording_format(const SettingsState& st, const std::string& format) {
  core::log_info(kSettingsLog, "[MAIN] set_recording_format: {}", format);
  if (auto r = strict_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.recording_format = format; }); !r) return r;
  return save_preferences(st);
}

VoidResult set_first_run_completed(const SettingsState& st, bool completed) {
  core::log_info(kSettingsLog, "[MAIN] set_first_run_completed: {}", completed);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.first_run_completed = completed; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_supported_languages(const SettingsState& st, const std::vector<std::string>& languages) {
  core::log_info(kSettingsLog, "[MAIN] set_supported_languages: {}", debug_list(languages));
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.supported_languages = languages; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_translation_languages(const SettingsState& st, const std::string& source, const std::string& target) {
  core::log_info(kSettingsLog, "[MAIN] set_translation_languages: source={}, target={}", source, target);
  if (auto r = strict_store(st.prefs.general,
                            [&](state::GeneralPrefs& g) {
                              g.translation_source_language = source;
                              g.translation_target_language = target;
                            });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_nuvrel_integration(const SettingsState& st, const std::string& value) {
  if (value != "unknown" && value != "enabled" && value != "disabled") {
    return std::unexpected(
        fmt::format("Invalid nuvrel_integration value: '{}'. Must be unknown, enabled, or disabled.", value));
  }
  core::log_info(kSettingsLog, "[Nuvrel] Setting nuvrel_integration = {}", value);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.nuvrel_integration = value; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_dictation_finals_only(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[SETTINGS] set_dictation_finals_only: {}", enabled);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.dictation_finals_only = enabled; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_use_offline_model_for_file_upload(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[SETTINGS] set_use_offline_model_for_file_upload: {}", enabled);
  if (auto r = strict_store(st.prefs.general,
                            [&](state::GeneralPrefs& g) { g.use_offline_model_for_file_upload = enabled; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_use_offline_model_for_watch_folders(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[SETTINGS] set_use_offline_model_for_watch_folders: {}", enabled);
  if (auto r = strict_store(st.prefs.general,
                            [&](state::GeneralPrefs& g) { g.use_offline_model_for_watch_folders = enabled; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_use_offline_model_for_meetings(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[SETTINGS] set_use_offline_model_for_meetings: {}", enabled);
  if (auto r =
          strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.use_offline_model_for_meetings = enabled; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_offline_model_path_override(const SettingsState& st, const std::string& path) {
  core::log_info(kSettingsLog, "[SETTINGS] set_offline_model_path_override: {}", path);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.offline_model_path_override = path; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_custom_prompts(const SettingsState& st, const std::string& prompts) {
  auto parsed = json::from_text<std::vector<records::CustomPrompt>>(prompts);
  if (!parsed) return std::unexpected("Failed to parse prompts JSON: " + parsed.error());
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.custom_prompts = std::move(*parsed); });
      !r)
    return r;
  return save_preferences(st);
}

// ---- lenient setters ----

void set_convert_numbers_enabled(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_convert_numbers_enabled: {}", enabled);
  lenient_store(st.prefs.models, [&](state::ModelPrefs& m) { m.convert_numbers_enabled = enabled; });
  lenient_save(st, "convert_numbers_enabled");
}

void set_enable_audio_recording(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_enable_audio_recording: {}", enabled);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.enable_audio_recording = enabled; });
  lenient_save(st, "audio_recording");
}

void set_enable_voice_io_dictation(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_enable_voice_io_dictation: {}", enabled);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.enable_voice_io_dictation = enabled; });
  lenient_save(st, "voice_io_dictation");
}

void set_enable_voice_io_meetings(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_enable_voice_io_meetings: {} (DEPRECATED - VoiceIO hardcoded OFF for UTS)",
                 enabled);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.enable_voice_io_meetings = enabled; });
  lenient_save(st, "voice_io_meetings");
}

void set_enable_software_aec_dictation(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_enable_software_aec_dictation: {}", enabled);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.enable_software_aec_dictation = enabled; });
  lenient_save(st, "software_aec_dictation");
}

void set_enable_software_aec_meetings(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[MAIN] set_enable_software_aec_meetings: {}", enabled);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.enable_software_aec_meetings = enabled; });
  lenient_save(st, "software_aec_meetings");
}

void set_linux_audio_capture_method(const SettingsState& st, const std::string& method) {
  core::log_info(kSettingsLog, "[MAIN] set_linux_audio_capture_method: {}", method);
  lenient_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.linux_audio_capture_method = method; });
  lenient_save(st, "linux_audio_capture_method");
}

// ---- getters ----

std::expected<std::string, std::string> get_shortcuts(const SettingsState& st) {
  auto g = core::lock_or_err(st.prefs.general);
  if (!g) return std::unexpected(core::app_error_to_string(std::move(g.error())));
  return (*g)->shortcuts;
}

std::expected<std::string, std::string> get_wake_words(const SettingsState& st) {
  auto g = core::lock_or_err(st.prefs.general);
  if (!g) return std::unexpected(core::app_error_to_string(std::move(g.error())));
  return (*g)->wake_words;
}

std::expected<std::string, std::string> get_custom_prompts(const SettingsState& st) {
  auto g = core::lock_or_err(st.prefs.general);
  if (!g) return std::unexpected(core::app_error_to_string(std::move(g.error())));
  try {
    return records::serialize_custom_prompts((*g)->custom_prompts);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize prompts: ") + e.what());
  }
}

std::expected<records::LlmGpuSettings, std::string> get_llm_gpu_settings(const SettingsState& st) {
  auto m = core::lock_or_err(st.prefs.models);
  if (!m) return std::unexpected(core::app_error_to_string(std::move(m.error())));
  return records::LlmGpuSettings{(*m)->llm_gpu_offload, (*m)->llm_gpu_layers_per_model};
}

void add_supported_language(const state::Preferences& prefs, const std::string& code) {
  auto g = core::lock_or_recover(prefs.general);
  for (const auto& existing : g->supported_languages) {
    if (existing == code) return;
  }
  core::log_info(kSettingsLog, "[SETTINGS] Adding {} to supported languages", code);
  g->supported_languages.push_back(code);
}

// ---- the asynchronous setters, the softphone check and the performance profile ----

VoidResult set_default_meeting_pipeline(const SettingsState& st, const std::optional<std::string>& pipeline_id) {
  core::log_info(kSettingsLog, "[SETTINGS] set_default_meeting_pipeline: {}",
                 pipeline_id ? "Some(" + core::debug_quoted(*pipeline_id) + ")" : std::string("None"));
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.default_meeting_pipeline_id = pipeline_id; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_aec_tuning(const SettingsState& st, const std::string& noise_suppression,
                          const std::string& echo_suppression, bool transient_suppressor, bool high_pass_filter) {
  core::log_info(kSettingsLog, "[SETTINGS] set_aec_tuning: ns={}, es={}, ts={}, hp={}", noise_suppression,
                 echo_suppression, transient_suppressor, high_pass_filter);
  if (auto r = strict_store(st.prefs.audio,
                            [&](state::AudioPrefs& a) {
                              a.aec_noise_suppression = noise_suppression;
                              a.aec_echo_suppression = echo_suppression;
                              a.aec_transient_suppressor = transient_suppressor;
                              a.aec_high_pass_filter = high_pass_filter;
                            });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_mixed_mode_enabled(const SettingsState& st, bool enabled) {
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.mixed_mode_enabled = enabled; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_performance_setup_complete(const SettingsState& st) {
  core::log_info(kSettingsLog, "[SETTINGS] set_performance_setup_complete: true");
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.has_completed_performance_setup = true; });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_cloud_config(const SettingsState& st, const std::string& provider, const std::string& api_key,
                            const std::string& hostname, const std::string& model_id) {
  // Neither the key nor the host (which may hold a password) is logged, and a key pasted into
  // another field stays hidden.
  core::log_info(kSettingsLog, "[SETTINGS] set_cloud_config: provider={}, model={}", llm::mask_key(provider, api_key),
                 llm::mask_key(model_id, api_key));
  if (auto r = strict_store(st.prefs.general,
                            [&](state::GeneralPrefs& g) {
                              g.cloud_provider = provider;
                              g.cloud_api_key = api_key;
                              g.cloud_hostname = hostname;
                              g.cloud_model_id = model_id;
                            });
      !r)
    return r;
  return save_preferences(st);
}

VoidResult set_aec_mic_delay_ms(const SettingsState& st, std::uint32_t delay_ms) {
  if (auto r = strict_store(st.prefs.audio, [&](state::AudioPrefs& a) { a.aec_mic_delay_ms = delay_ms; }); !r) return r;
  return save_preferences(st);
}

VoidResult set_show_conference_window(const SettingsState& st, bool enabled) {
  core::log_info(kSettingsLog, "[SETTINGS] set_show_conference_window: {}", enabled);
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.show_conference_window = enabled; }); !r)
    return r;
  return save_preferences(st);
}

VoidResult set_llm_gpu_settings(const SettingsState& st, const LlmEngineSlots& engine, bool enabled,
                                std::uint32_t layers, const std::string& model_id) {
  core::log_info(kSettingsLog, "[SETTINGS] set_llm_gpu_settings: model_id={}, enabled={}, layers={}", model_id, enabled,
                 layers);
  if (auto r = strict_store(st.prefs.models,
                            [&](state::ModelPrefs& m) {
                              m.llm_gpu_offload = enabled;
                              m.llm_gpu_layers_per_model[model_id] = std::min(layers, kMaxLlmGpuLayers);
                            });
      !r)
    return r;
  auto unloaded = unload_llm_engine(
      engine, [] { core::log_info(kSettingsLog, "[SETTINGS] Unloading LLM engine (GPU settings changed)"); });
  if (!unloaded) return std::unexpected(std::move(unloaded.error()));
  return save_preferences(st);
}

core::Task<VoidResult> set_apple_locale(SettingsState st, std::string locale, SpeechModelReselect reselect) {
  core::log_info(kSettingsLog, "[SETTINGS] set_apple_locale: {}", locale);
  if (auto r = strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.apple_locale = locale; }); !r) co_return r;
  std::optional<std::string> current;
  {
    auto guard = core::lock_or_err(st.current_model);
    if (!guard) co_return std::unexpected(core::app_error_to_string(std::move(guard.error())));
    current = **guard;
  }
  if (current && *current == kLocaleSpeechModel && reselect) {
    auto task = reselect(std::string(kLocaleSpeechModel));
    auto selected = co_await std::move(task);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
  }
  VoidResult saved;
  co_await core::blocking([&] { saved = save_preferences(st); });
  co_return saved;
}

std::expected<std::optional<std::string>, std::string> trigger_nuvrel_detection(const SettingsState& st) {
  std::string state;
  {
    auto general = core::lock_or_err(st.prefs.general);
    if (!general) return std::unexpected(core::app_error_to_string(std::move(general.error())));
    state = (*general)->nuvrel_integration;
  }
  if (state != "unknown") {
    core::log_info(kSettingsLog, "[Nuvrel] Skipping detection (state={})", state);
    return std::optional<std::string>{};
  }
  core::log_info(kSettingsLog, "[Nuvrel] Checking for Nuvrel installation (state=unknown)...");
  auto found = integrations::detect_nuvrel_directory();
  if (!found) {
    core::log_info(kSettingsLog, "[Nuvrel] Nuvrel not found on this system");
    return std::optional<std::string>{};
  }
  core::log_info(kSettingsLog, "[Nuvrel] Found Nuvrel at: {}", found->string());
  return std::optional<std::string>(core::to_valid_utf8(found->native()));
}

std::optional<std::string_view> profile_llm_model_id(std::string_view profile) {
  if (profile == "light") return "qwen3-0.6b";
  if (profile == "standard") return "lfm2-2.6b-transcript";
  if (profile == "advanced") return "qwen3-4b";
  if (profile == "maximum") return "qwen3-8b";
  if (profile == "gemma-e2b") return "gemma-4-e2b";
  if (profile == "gemma-e4b") return "gemma-4-e4b";
  if (profile == "gemma-12b") return "gemma-4-12b";
  return std::nullopt;
}

std::expected<PerformanceProfileResult, std::string> set_performance_profile(const SettingsState& st,
                                                                            const std::string& profile,
                                                                            const std::filesystem::path& data_root) {
  core::log_info(kSettingsLog, "[SETTINGS] set_performance_profile: {}", profile);
  const auto model_id = profile_llm_model_id(profile);
  if (!model_id && profile != "off" && profile != "cloud") {
    return std::unexpected(fmt::format("Invalid profile: '{}'. Must be off, light, standard, advanced, maximum, "
                                       "gemma-e2b, gemma-e4b, gemma-12b, or cloud.",
                                       profile));
  }
  const auto model = model_id ? llm::find_llm_model(*model_id) : std::nullopt;
  if (model_id && !model) {
    // Every local step of this profile would fail to load its model: the choice is refused
    // rather than stored as one that needs nothing.
    return std::unexpected(fmt::format(
        "Profile '{}' is not available: its model '{}' is not in the model catalogue and cannot be downloaded.",
        profile, *model_id));
  }
  if (auto r = strict_store(st.prefs.general, [&](state::GeneralPrefs& g) { g.performance_profile = profile; }); !r)
    return std::unexpected(std::move(r.error()));
  if (auto saved = save_preferences(st); !saved) return std::unexpected(std::move(saved.error()));
  if (model && !llm::is_llm_downloaded(*model, data_root)) {
    core::log_info(kSettingsLog, "[SETTINGS] Profile '{}' requires model '{}' which is not downloaded", profile,
                   model->id);
    return PerformanceProfileResult{true, model->id, model->name, model->size_mb};
  }
  return PerformanceProfileResult{};
}

core::TextResult<> update_global_shortcut(shell::HotkeyManager& manager, shell::GlobalShortcuts& shortcuts,
                                          std::string_view text) {
  auto wanted = shell::parse_shortcut(text);
  if (!wanted) return std::unexpected("Failed to parse shortcut: " + wanted.error());
  std::optional<shell::Shortcut> old;
  if (manager.registered) {
    if (auto parsed = shell::parse_shortcut(*manager.registered)) old = *parsed;
  }
  const bool same = old && old->to_string() == wanted->to_string();
  if (!same) {
    if (auto done = shortcuts.register_shortcut(*wanted); !done) return std::unexpected(done.error());
    if (old) (void)shortcuts.unregister_shortcut(*old);
  }
  manager.registered = std::string(text);
  return {};
}

// ---- routes ----

namespace {

// The settings view of the application state for one call.
struct SettingsView {
  explicit SettingsView(app_state::AppState& app)
      : probe(app.transcriber), st{app.preferences(), app.current_model, probe} {}
  SettingsView(const SettingsView&) = delete;
  SettingsView& operator=(const SettingsView&) = delete;

  SlotTranscriberProbe probe;
  const SettingsState st;
};

void h_get_all_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  auto all = get_all_settings(view.st);
  if (!all) return reject(c.resolver, all.error());
  answer_json(c.resolver, *all);
}

void h_debug_get_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : debug_get_settings(view.st)) out[key] = value;
  answer_json(c.resolver, out);
}

void h_run_settings_tests(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, run_settings_tests(view.st));
}

void h_save_preferences(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, save_preferences(view.st));
}

// A strict getter of one text, answered as a JSON string.
template <core::TextResult<std::string> (*Get)(const SettingsState&)>
void h_get_text(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  auto text = Get(view.st);
  if (!text) return reject(c.resolver, text.error());
  answer_string(c.resolver, *text);
}

void h_get_sherpa_params(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, get_sherpa_params(view.st));
}

void h_get_llm_gpu_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, get_llm_gpu_settings(view.st));
}

void h_set_snr_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto enabled = arg<bool>(c, "enabled");
  if (!enabled) return reject(c.resolver, enabled.error());
  auto threshold = arg<float>(c, "threshold");
  if (!threshold) return reject(c.resolver, threshold.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_snr_settings(view.st, *enabled, *threshold));
}

void h_set_translation_languages(Call& c) {
  auto source = arg<std::string>(c, "source");
  if (!source) return reject(c.resolver, source.error());
  auto target = arg<std::string>(c, "target");
  if (!target) return reject(c.resolver, target.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_translation_languages(view.st, *source, *target));
}

void h_set_custom_prompts(Call& c) {
  auto prompts = arg<std::string>(c, "prompts");
  if (!prompts) return reject(c.resolver, prompts.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_custom_prompts(view.st, *prompts));
}

void h_set_nuvrel_integration(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto value = arg<std::string>(c, "value");
  if (!value) return reject(c.resolver, value.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_nuvrel_integration(view.st, *value));
}

// Lenient: a failed save is only logged.
void h_set_sherpa_params(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto params = arg<records::StreamingParams>(c, "params");
  if (!params) return reject(c.resolver, params.error());
  const SettingsView view(**owner);
  set_sherpa_params(view.st, *params);
  answer_null(c.resolver);
}

void h_set_global_shortcut(Call& c) {
  auto shortcut = arg<std::string>(c, "shortcut");
  if (!shortcut) return reject(c.resolver, shortcut.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  core::log_info(kSettingsLog, "[SETTINGS] set_global_shortcut: {}", *shortcut);
  // The shortcut is switched only when the text can then be stored: a poisoned section
  // ends the call before anything changed.
  if (auto general = core::lock_or_text(view.st.prefs.general); !general) return reject(c.resolver, general.error());
  {
    auto manager = core::lock_or_text((*owner)->hotkey_manager);
    if (!manager) return reject(c.resolver, manager.error());
    auto switched = update_global_shortcut(**manager, c.shell.shortcuts(), *shortcut);
    if (!switched) return reject(c.resolver, switched.error());
  }
  {
    auto general = core::lock_or_text(view.st.prefs.general);
    if (!general) return reject(c.resolver, general.error());
    (*general)->current_shortcut = *shortcut;
  }
  answer(c.resolver, save_preferences(view.st));
}

void h_set_default_meeting_pipeline(Call& c) {
  auto id = optional_arg<std::string>(c, "pipelineId");
  if (!id) return reject(c.resolver, id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_default_meeting_pipeline(view.st, *id));
}

void h_set_aec_tuning(Call& c) {
  auto noise = arg<std::string>(c, "noiseSuppression");
  if (!noise) return reject(c.resolver, noise.error());
  auto echo = arg<std::string>(c, "echoSuppression");
  if (!echo) return reject(c.resolver, echo.error());
  auto transient = arg<bool>(c, "transientSuppressor");
  if (!transient) return reject(c.resolver, transient.error());
  auto high_pass = arg<bool>(c, "highPassFilter");
  if (!high_pass) return reject(c.resolver, high_pass.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_aec_tuning(view.st, *noise, *echo, *transient, *high_pass));
}

void h_set_performance_setup_complete(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_performance_setup_complete(view.st));
}

void h_set_cloud_config(Call& c) {
  auto provider = arg<std::string>(c, "provider");
  if (!provider) return reject(c.resolver, provider.error());
  auto api_key = arg<std::string>(c, "apiKey");
  if (!api_key) return reject(c.resolver, api_key.error());
  auto hostname = arg<std::string>(c, "hostname");
  if (!hostname) return reject(c.resolver, hostname.error());
  auto model_id = arg<std::string>(c, "modelId");
  if (!model_id) return reject(c.resolver, model_id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_cloud_config(view.st, *provider, *api_key, *hostname, *model_id));
}

void h_set_llm_gpu_settings(Call& c) {
  auto enabled = arg<bool>(c, "enabled");
  if (!enabled) return reject(c.resolver, enabled.error());
  auto layers = arg<std::uint32_t>(c, "layers");
  if (!layers) return reject(c.resolver, layers.error());
  auto model_id = arg<std::string>(c, "modelId");
  if (!model_id) return reject(c.resolver, model_id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  const LlmEngineSlots engine{(*owner)->llm_engine, (*owner)->llm_loaded_model_id};
  answer(c.resolver, set_llm_gpu_settings(view.st, engine, *enabled, *layers, *model_id));
}

void h_trigger_nuvrel_detection(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  auto found = trigger_nuvrel_detection(view.st);
  if (!found) return reject(c.resolver, found.error());
  if (!*found) return answer_null(c.resolver);
  answer_string(c.resolver, **found);
}

void h_set_performance_profile(Call& c) {
  auto profile = arg<std::string>(c, "profile");
  if (!profile) return reject(c.resolver, profile.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_performance_profile(view.st, *profile, paths::app_data_dir()));
}

core::Task<void> h_set_apple_locale(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto locale = arg<std::string>(inv, args, "locale");
  if (!locale) co_return reject(inv.resolver, locale.error());
  auto owner = app_state_of(*app, inv.command);
  if (!owner) co_return reject(inv.resolver, owner.error());
  const SettingsView view(**owner);
  SpeechModelReselect reselect;
  if (auto services = app->state().try_get<models::ModelServices>()) {
    reselect = [services, app](std::string id) { return services->select_model(app, std::move(id)); };
  }
  auto task = set_apple_locale(view.st, std::move(*locale), std::move(reselect));
  auto done = co_await std::move(task);
  answer(inv.resolver, done);
}

core::Task<void> h_open_url(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto url = arg<std::string>(inv, args, "url");
  if (!url) co_return reject(inv.resolver, url.error());
  const UrlOpen open = [&app](std::string_view address) -> core::TextResult<> {
    if (auto opened = app->open(address); !opened) return std::unexpected(opened.error());
    return {};
  };
  core::TextResult<> done;
  co_await core::blocking([&] { done = open_url(open, *url); });
  answer(inv.resolver, done);
}

// The bodies that wait on files or the network run on the blocking pool.
const Route kSettingsRoutes[] = {
    {"check_experimental_password", CommandKind::Sync, nullptr},  // not built yet
    {"debug_get_settings", CommandKind::Sync, &h_debug_get_settings},
    {"get_all_settings", CommandKind::Sync, &h_get_all_settings},
    {"get_apple_locales", CommandKind::Sync, nullptr},  // not built yet
    {"get_current_shortcut", CommandKind::Sync, nullptr},  // not built yet
    {"get_custom_prompts", CommandKind::Sync, &h_get_text<&get_custom_prompts>},
    {"get_llm_gpu_settings", CommandKind::Sync, &h_get_llm_gpu_settings},
    {"get_sherpa_params", CommandKind::Sync, &h_get_sherpa_params},
    {"get_shortcuts", CommandKind::Sync, &h_get_text<&get_shortcuts>},
    {"get_voice_commands", CommandKind::Sync, nullptr},  // not built yet
    {"get_wake_words", CommandKind::Sync, &h_get_text<&get_wake_words>},
    {"run_settings_tests", CommandKind::Sync, &h_run_settings_tests},
    {"save_preferences", CommandKind::Sync, &h_save_preferences},
    {"set_custom_prompts", CommandKind::Sync, &h_set_custom_prompts},
    {"set_global_shortcut", CommandKind::Sync, &h_set_global_shortcut},
    {"set_nuvrel_integration", CommandKind::Sync, &h_set_nuvrel_integration},
    {"set_sherpa_params", CommandKind::Sync, &h_set_sherpa_params},
    {"set_snr_settings", CommandKind::Sync, &h_set_snr_settings},
    {"set_voice_commands", CommandKind::Sync, nullptr},  // not built yet
    {"open_url", CommandKind::Async, &h_open_url},
    {"set_aec_tuning", CommandKind::Async, &on_pool<h_set_aec_tuning>},
    {"set_apple_locale", CommandKind::Async, &h_set_apple_locale},
    {"set_cloud_config", CommandKind::Async, &on_pool<h_set_cloud_config>},
    {"set_default_meeting_pipeline", CommandKind::Async, &on_pool<h_set_default_meeting_pipeline>},
    {"set_llm_gpu_settings", CommandKind::Async, &on_pool<h_set_llm_gpu_settings>},
    {"set_performance_profile", CommandKind::Async, &on_pool<h_set_performance_profile>},
    {"set_performance_setup_complete", CommandKind::Async, &on_pool<h_set_performance_setup_complete>},
    {"trigger_nuvrel_detection", CommandKind::Async, &on_pool<h_trigger_nuvrel_detection>},
    {"set_translation_languages", CommandKind::Dispatcher, &h_set_translation_languages},
};

}  // namespace

std::span<const Route> settings_routes() { return kSettingsRoutes; }

}  // namespace kelvra::commands
