// The settings table and what reads it: one row per setting names its command, its argument,
// its section and member, its log line and what it changes in a running recogniser; the
// generic setter of the rows whose value is one switch, number, text or list; the all-settings
// object and the runtime view; and the area's one route table, built from the rows and the
// other commands. The settings with bodies of their own are in the files named in
// settings_handlers.hpp.

#include "commands/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "commands/settings_handlers.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "json/number_text.hpp"
#include "recognizers/speech_recognizer.hpp"

namespace kelvra::commands {
namespace {

using settings_detail::SettingsView;
// The running recogniser, as the table's live hooks name its setters.
using Recognizer = recognizers::SpeechRecognizer;

// Passes a value to the running recogniser when its slot is free at once; skipped otherwise.
template <class Op>
void live(const SettingsState& st, Op&& op) {
  (void)st.transcriber.try_with_recognizer([&](Recognizer& r) { op(r); });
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

// ---- the settings table ----

// Where a setting is stored: a member of one preference section.
using Field = std::variant<
    bool records::VadSettings::*, std::uint32_t records::VadSettings::*, float records::VadSettings::*,
    bool records::AudioSettings::*, std::uint32_t records::AudioSettings::*, std::string records::AudioSettings::*,
    std::optional<std::string> records::AudioSettings::*, bool records::ModelSettings::*,
    std::uint32_t records::ModelSettings::*, std::int32_t records::ModelSettings::*, float records::ModelSettings::*,
    std::string records::ModelSettings::*, std::optional<std::string> records::ModelSettings::*,
    bool records::GeneralSettings::*, std::string records::GeneralSettings::*,
    std::vector<std::string> records::GeneralSettings::*, std::optional<std::string> records::GeneralSettings::*,
    std::vector<records::CustomPrompt> state::GeneralPrefs::*>;

// What a change passes on to the running recogniser.
using LiveHook = std::variant<std::monostate, void (Recognizer::*)(bool),
                              void (Recognizer::*)(std::uint32_t), void (Recognizer::*)(float)>;

// How a generic command reads and stores: strict, with the argument read before the state or
// after it (which decides whose failure is answered when both fail); lenient, after the state.
enum class Apply : std::uint8_t { Strict, StrictStateFirst, Lenient };

// How the all-settings object shows a value: as it is (a text that may be absent as null), an
// absent text as "", or only whether a text is there.
enum class ViewForm : std::uint8_t { Value, EmptyIfAbsent, Presence };

// One setting. Its command is generic (h_setting: the setter of the member's type, reading
// `arg`, logging `log` with "{}" for the value, passing the value on through `live`) or a
// handler of its own that sets this and the rows after it.
struct Setting {
  std::string_view view{};  // its key in the all-settings object; none: left out
  Field field{};
  ViewForm form = ViewForm::Value;
  std::string_view debug{};  // its key in the runtime view; none: left out
  Route command{};           // no name: none of its own
  std::string_view arg{};
  Apply apply = Apply::Strict;
  std::string_view log{};      // none: nothing logged
  std::string_view failure{};  // lenient: the name in "[SETTINGS] Failed to save <name>: ..."
  LiveHook live{};
};

void h_setting(Call& c);

constexpr Setting kSettings[] = {
    {.view = "microphone", .field = &state::AudioPrefs::selected_microphone, .form = ViewForm::EmptyIfAbsent,
     .debug = "selected_microphone"},
    {.view = "firstRunCompleted", .field = &state::GeneralPrefs::first_run_completed,
     .command = {"set_first_run_completed", CommandKind::Sync, &h_setting}, .arg = "completed",
     .log = "[MAIN] set_first_run_completed: {}"},
    {.view = "model", .field = &state::ModelPrefs::active_model_id, .form = ViewForm::EmptyIfAbsent},
    {.view = "silenceThreshold", .field = &state::VadPrefs::vad_threshold_ms, .debug = "vad_threshold_ms",
     .command = {"set_vad_threshold", CommandKind::Sync, &h_setting}, .arg = "thresholdMs",
     .log = "[MAIN] set_vad_threshold: {} ms", .live = &Recognizer::set_silence_threshold_ms},
    {.view = "turnDetectionEnabled", .field = &state::ModelPrefs::turn_detection_enabled,
     .debug = "turn_detection_enabled", .command = {"set_turn_detection_enabled", CommandKind::Sync, &h_setting},
     .arg = "enabled", .log = "[MAIN] set_turn_detection_enabled: {}", .live = &Recognizer::set_turn_detection},
    {.view = "globalShortcut", .field = &state::GeneralPrefs::current_shortcut, .debug = "current_shortcut",
     .command = {"set_global_shortcut", CommandKind::Sync, &settings_detail::h_set_global_shortcut}},
    {.view = "appleLocale", .field = &state::ModelPrefs::apple_locale, .debug = "apple_locale",
     .command = {"set_apple_locale", CommandKind::Async, &settings_detail::h_set_apple_locale}},
    {.view = "shortcuts", .field = &state::GeneralPrefs::shortcuts, .debug = "shortcuts",
     .command = {"set_shortcuts", CommandKind::Dispatcher, &h_setting}, .arg = "shortcuts",
     .log = "[MAIN] set_shortcuts: {}"},
    {.view = "voiceCommands", .field = &state::GeneralPrefs::voice_commands, .debug = "voice_commands",
     .command = {"set_voice_commands", CommandKind::Sync, &h_setting}, .arg = "commands",
     .log = "[MAIN] set_voice_commands: {}"},
    {.view = "wakeWords", .field = &state::GeneralPrefs::wake_words,
     .command = {"set_wake_words", CommandKind::Sync, &h_setting}, .arg = "wakeWords",
     .log = "[MAIN] set_wake_words: {}"},
    // The switch and the threshold are set together.
    {.view = "snrEnabled", .field = &state::VadPrefs::snr_enabled, .debug = "snr_enabled",
     .command = {"set_snr_settings", CommandKind::Sync, &settings_detail::h_set_snr_settings}},
    {.view = "snrThreshold", .field = &state::VadPrefs::snr_threshold_db, .debug = "snr_threshold_db"},
    {.view = "vadSensitivity", .field = &state::VadPrefs::vad_sensitivity, .debug = "vad_sensitivity",
     .command = {"set_vad_sensitivity", CommandKind::Sync, &h_setting}, .arg = "sensitivity",
     .apply = Apply::StrictStateFirst, .log = "[MAIN] set_vad_sensitivity: {}"},
    {.view = "vadOnSilence", .field = &state::VadPrefs::vad_enabled, .debug = "vad_enabled",
     .command = {"set_vad_enabled", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .log = "[MAIN] set_vad_enabled: Setting VAD enabled to {}", .live = &Recognizer::set_vad_endpointing},
    {.view = "vadMinSpeechDuration", .field = &state::VadPrefs::vad_min_speech_duration,
     .debug = "vad_min_speech_duration", .command = {"set_vad_min_speech_duration", CommandKind::Sync, &h_setting},
     .arg = "duration", .apply = Apply::StrictStateFirst, .log = "[MAIN] set_vad_min_speech_duration: {}",
     .live = &Recognizer::set_min_speech_duration},
    {.view = "vadSilencePadding", .field = &state::VadPrefs::vad_silence_padding_ms,
     .command = {"set_vad_silence_padding", CommandKind::Sync, &h_setting}, .arg = "paddingMs",
     .apply = Apply::StrictStateFirst, .log = "[MAIN] set_vad_silence_padding: {}ms",
     .live = &Recognizer::set_silence_padding_ms},
    {.view = "convertNumbersEnabled", .field = &state::ModelPrefs::convert_numbers_enabled,
     .command = {"set_convert_numbers_enabled", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_convert_numbers_enabled: {}", .failure = "convert_numbers_enabled"},
    {.view = "enableAudioRecording", .field = &state::AudioPrefs::enable_audio_recording,
     .command = {"set_enable_audio_recording", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_enable_audio_recording: {}", .failure = "audio_recording"},
    {.view = "recordingFormat", .field = &state::AudioPrefs::recording_format,
     .command = {"set_recording_format", CommandKind::Sync, &h_setting}, .arg = "format",
     .log = "[MAIN] set_recording_format: {}"},
    {.view = "inferenceBatchSizeMs", .field = &state::ModelPrefs::inference_batch_size_ms,
     .command = {"set_inference_batch_size_ms", CommandKind::Sync, &h_setting}, .arg = "sizeMs",
     .log = "[MAIN] set_inference_batch_size_ms: {}"},
    {.view = "enableVoiceIoDictation", .field = &state::AudioPrefs::enable_voice_io_dictation,
     .debug = "enable_voice_io_dictation",
     .command = {"set_enable_voice_io_dictation", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_enable_voice_io_dictation: {}", .failure = "voice_io_dictation"},
    {.view = "enableVoiceIoMeetings", .field = &state::AudioPrefs::enable_voice_io_meetings,
     .debug = "enable_voice_io_meetings",
     .command = {"set_enable_voice_io_meetings", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_enable_voice_io_meetings: {} (DEPRECATED - VoiceIO hardcoded OFF for UTS)",
     .failure = "voice_io_meetings"},
    {.view = "enableSoftwareAecDictation", .field = &state::AudioPrefs::enable_software_aec_dictation,
     .debug = "enable_software_aec_dictation",
     .command = {"set_enable_software_aec_dictation", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_enable_software_aec_dictation: {}",
     .failure = "software_aec_dictation"},
    {.view = "enableSoftwareAecMeetings", .field = &state::AudioPrefs::enable_software_aec_meetings,
     .debug = "enable_software_aec_meetings",
     .command = {"set_enable_software_aec_meetings", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .apply = Apply::Lenient, .log = "[MAIN] set_enable_software_aec_meetings: {}",
     .failure = "software_aec_meetings"},
    {.view = "aecMicDelayMs", .field = &state::AudioPrefs::aec_mic_delay_ms,
     .command = {"set_aec_mic_delay_ms", CommandKind::Async, &on_pool<h_setting>}, .arg = "delayMs"},
    // The echo canceller's four switches are set together.
    {.view = "aecNoiseSuppression", .field = &state::AudioPrefs::aec_noise_suppression,
     .command = {"set_aec_tuning", CommandKind::Async, &on_pool<settings_detail::h_set_aec_tuning>}},
    {.view = "aecEchoSuppression", .field = &state::AudioPrefs::aec_echo_suppression},
    {.view = "aecTransientSuppressor", .field = &state::AudioPrefs::aec_transient_suppressor},
    {.view = "aecHighPassFilter", .field = &state::AudioPrefs::aec_high_pass_filter},
    {.view = "linuxAudioCaptureMethod", .field = &state::AudioPrefs::linux_audio_capture_method,
     .command = {"set_linux_audio_capture_method", CommandKind::Sync, &h_setting}, .arg = "method",
     .apply = Apply::Lenient, .log = "[MAIN] set_linux_audio_capture_method: {}",
     .failure = "linux_audio_capture_method"},
    // The recogniser's parameters are set as one block.
    {.view = "decodingMethod", .field = &state::ModelPrefs::decoding_method,
     .command = {"set_sherpa_params", CommandKind::Sync, &settings_detail::h_set_sherpa_params}},
    {.view = "enableEndpoint", .field = &state::ModelPrefs::enable_endpoint},
    {.view = "rule1MinTrailingSilence", .field = &state::ModelPrefs::rule1_min_trailing_silence},
    {.view = "rule2MinTrailingSilence", .field = &state::ModelPrefs::rule2_min_trailing_silence},
    {.view = "rule3MinUtteranceLength", .field = &state::ModelPrefs::rule3_min_utterance_length},
    {.view = "maxActivePaths", .field = &state::ModelPrefs::max_active_paths},
    {.view = "hotwordsEnabled", .field = &state::ModelPrefs::hotwords_enabled},
    {.view = "hotwordsList", .field = &state::ModelPrefs::hotwords_list},
    {.view = "hotwordsScore", .field = &state::ModelPrefs::hotwords_score},
    {.view = "hotwordsMode", .field = &state::ModelPrefs::hotwords_mode},
    {.view = "hotwordsBpeModelPath", .field = &state::ModelPrefs::hotwords_bpe_model_path},
    {.view = "supportedLanguages", .field = &state::GeneralPrefs::supported_languages,
     .command = {"set_supported_languages", CommandKind::Sync, &h_setting}, .arg = "languages",
     .log = "[MAIN] set_supported_languages: {}"},
    {.view = "customPrompts", .field = &state::GeneralPrefs::custom_prompts,
     .command = {"set_custom_prompts", CommandKind::Sync, &settings_detail::h_set_custom_prompts}},
    {.view = "mixModeEnabled", .field = &state::ModelPrefs::mixed_mode_enabled,
     .command = {"set_mixed_mode_enabled", CommandKind::Async, &on_pool<h_setting>}, .arg = "enabled"},
    // Both languages are set together.
    {.view = "translationSourceLanguage", .field = &state::GeneralPrefs::translation_source_language,
     .command = {"set_translation_languages", CommandKind::Dispatcher, &settings_detail::h_set_translation_languages}},
    {.view = "translationTargetLanguage", .field = &state::GeneralPrefs::translation_target_language},
    {.view = "asrIdleTimeoutMinutes", .field = &state::ModelPrefs::asr_idle_timeout_minutes,
     .command = {"set_asr_idle_timeout_minutes", CommandKind::Sync, &h_setting}, .arg = "minutes",
     .log = "[MAIN] set_asr_idle_timeout_minutes: {}"},
    {.view = "llmIdleTimeoutMinutes", .field = &state::ModelPrefs::llm_idle_timeout_minutes,
     .command = {"set_llm_idle_timeout_minutes", CommandKind::Sync, &h_setting}, .arg = "minutes",
     .log = "[MAIN] set_llm_idle_timeout_minutes: {}"},
    {.view = "showConferenceWindow", .field = &state::GeneralPrefs::show_conference_window,
     .command = {"set_show_conference_window", CommandKind::Async, &on_pool<h_setting>}, .arg = "enabled",
     .log = "[SETTINGS] set_show_conference_window: {}"},
    {.view = "performanceProfile", .field = &state::GeneralPrefs::performance_profile,
     .command = {"set_performance_profile", CommandKind::Async, &on_pool<settings_detail::h_set_performance_profile>}},
    // The provider's four fields are set together; the view tells whether a key is stored, never
    // the key.
    {.view = "cloudProvider", .field = &state::GeneralPrefs::cloud_provider,
     .command = {"set_cloud_config", CommandKind::Async, &on_pool<settings_detail::h_set_cloud_config>}},
    {.view = "hasCloudApiKey", .field = &state::GeneralPrefs::cloud_api_key, .form = ViewForm::Presence},
    {.view = "cloudHostname", .field = &state::GeneralPrefs::cloud_hostname},
    {.view = "cloudModelId", .field = &state::GeneralPrefs::cloud_model_id},
    {.view = "hasCompletedPerformanceSetup", .field = &state::GeneralPrefs::has_completed_performance_setup,
     .command = {"set_performance_setup_complete", CommandKind::Async,
                 &on_pool<settings_detail::h_set_performance_setup_complete>}},
    {.view = "defaultMeetingPipelineId", .field = &state::GeneralPrefs::default_meeting_pipeline_id,
     .command = {"set_default_meeting_pipeline", CommandKind::Async,
                 &on_pool<settings_detail::h_set_default_meeting_pipeline>}},
    {.view = "nuvrel_integration", .field = &state::GeneralPrefs::nuvrel_integration,
     .command = {"set_nuvrel_integration", CommandKind::Sync, &settings_detail::h_set_nuvrel_integration}},
    {.view = "dictationFinalsOnly", .field = &state::GeneralPrefs::dictation_finals_only,
     .command = {"set_dictation_finals_only", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .log = "[SETTINGS] set_dictation_finals_only: {}"},
    {.view = "useOfflineModelForFileUpload", .field = &state::GeneralPrefs::use_offline_model_for_file_upload,
     .command = {"set_use_offline_model_for_file_upload", CommandKind::Dispatcher, &h_setting}, .arg = "enabled",
     .log = "[SETTINGS] set_use_offline_model_for_file_upload: {}"},
    {.view = "useOfflineModelForWatchFolders", .field = &state::GeneralPrefs::use_offline_model_for_watch_folders,
     .command = {"set_use_offline_model_for_watch_folders", CommandKind::Dispatcher, &h_setting}, .arg = "enabled",
     .log = "[SETTINGS] set_use_offline_model_for_watch_folders: {}"},
    {.view = "useOfflineModelForMeetings", .field = &state::GeneralPrefs::use_offline_model_for_meetings,
     .command = {"set_use_offline_model_for_meetings", CommandKind::Dispatcher, &h_setting}, .arg = "enabled",
     .log = "[SETTINGS] set_use_offline_model_for_meetings: {}"},
    {.view = "offlineModelPathOverride", .field = &state::GeneralPrefs::offline_model_path_override,
     .command = {"set_offline_model_path_override", CommandKind::Sync, &h_setting}, .arg = "path",
     .log = "[SETTINGS] set_offline_model_path_override: {}"},
    // Where the files without an address of their own are fetched from.
    {.view = "onnxRuntimeReleaseHost", .field = &state::ModelPrefs::onnx_runtime_release_host,
     .command = {"set_onnx_runtime_release_host", CommandKind::Sync, &h_setting}, .arg = "host",
     .log = "[SETTINGS] set_onnx_runtime_release_host: {}"},
    {.view = "diarizationModelRepository", .field = &state::ModelPrefs::diarization_model_repository,
     .command = {"set_diarization_model_repository", CommandKind::Sync, &h_setting}, .arg = "repository",
     .log = "[SETTINGS] set_diarization_model_repository: {}"},
    {.view = "translationModelRepository", .field = &state::ModelPrefs::translation_model_repository,
     .command = {"set_translation_model_repository", CommandKind::Sync, &h_setting}, .arg = "repository",
     .log = "[SETTINGS] set_translation_model_repository: {}"},
    // Settings the all-settings object leaves out.
    {.field = &state::ModelPrefs::force_endpoint_reset, .debug = "force_endpoint_reset",
     .command = {"set_force_endpoint_reset", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .log = "[MAIN] set_force_endpoint_reset: {}", .live = &Recognizer::set_forced_reset},
    {.field = &state::ModelPrefs::unload_vad_on_idle,
     .command = {"set_unload_vad_on_idle", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .log = "[MAIN] set_unload_vad_on_idle: {}"},
    {.field = &state::ModelPrefs::lazy_onnx_loading,
     .command = {"set_lazy_onnx_loading", CommandKind::Sync, &h_setting}, .arg = "enabled",
     .log = "[MAIN] set_lazy_onnx_loading: {} (requires restart)"},
    // The switch is set with a model's layer count.
    {.field = &state::ModelPrefs::llm_gpu_offload,
     .command = {"set_llm_gpu_settings", CommandKind::Async, &on_pool<settings_detail::h_set_llm_gpu_settings>}},
};

// ---- the generic setters ----

// The kinds of value a generic command sets.
template <class T>
constexpr bool kSettable = std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, float> ||
                           std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>;

// A member's type and the section type it is declared in.
template <class M>
struct MemberOf;
template <class T, class S>
struct MemberOf<T S::*> {
  using Value = T;
  using Section = S;
};
template <class M>
using ValueOf = typename MemberOf<M>::Value;
template <class M>
using SectionOf = typename MemberOf<M>::Section;

// The kinds of value the runtime view shows.
template <class T>
constexpr bool kDisplayable = kSettable<T> || std::is_same_v<T, std::optional<std::string>>;

constexpr bool is_generic(const Route& command) {
  return command.sync == &h_setting || command.async == &on_pool<h_setting>;
}

// A log line has the value's place, "{}", once, and no other brace.
constexpr bool valid_log(std::string_view log) {
  if (log.empty()) return true;
  const std::size_t at = log.find("{}");
  if (at == std::string_view::npos) return false;
  std::string_view rest = log;
  rest.remove_prefix(at + 2);
  return log.substr(0, at).find_first_of("{}") == std::string_view::npos &&
         rest.find_first_of("{}") == std::string_view::npos;
}

constexpr bool valid_row(const Setting& s) {
  if (s.view.empty() && s.debug.empty() && s.command.name.empty()) return false;
  const bool displayable = std::visit([](auto member) { return kDisplayable<ValueOf<decltype(member)>>; }, s.field);
  if (!s.debug.empty() && !displayable) return false;
  if (!is_generic(s.command)) {
    // A command of its own reads, logs and passes on what it sets itself.
    return s.arg.empty() && s.log.empty() && s.failure.empty() && s.apply == Apply::Strict &&
           std::holds_alternative<std::monostate>(s.live);
  }
  const bool settable = std::visit([](auto member) { return kSettable<ValueOf<decltype(member)>>; }, s.field);
  const bool live_fits = std::visit(
      [&](auto member) {
        using T = ValueOf<decltype(member)>;
        return std::visit(
            [](auto hook) {
              if constexpr (std::is_same_v<decltype(hook), std::monostate>) {
                return true;
              } else {
                return std::is_same_v<decltype(hook), void (Recognizer::*)(T)>;
              }
            },
            s.live);
      },
      s.field);
  return settable && live_fits && !s.arg.empty() && valid_log(s.log) &&
         (s.apply == Apply::Lenient) == !s.failure.empty();
}

constexpr bool unique_keys() {
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    for (std::size_t j = i + 1; j < std::size(kSettings); ++j) {
      const Setting& a = kSettings[i];
      const Setting& b = kSettings[j];
      if (!a.view.empty() && a.view == b.view) return false;
      if (!a.debug.empty() && a.debug == b.debug) return false;
      if (!a.command.name.empty() && a.command.name == b.command.name) return false;
    }
  }
  return true;
}

// The sanitizers' instrumentation makes the comparison of handler addresses no constant, so the
// rows are checked by the other builds' compilers.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
static_assert(std::ranges::all_of(kSettings, valid_row), "a settings row that cannot be set or shown as written");
#endif
static_assert(unique_keys(), "a view key, runtime-view key or command name used by two settings rows");

// Of the four sections (their slots, or the sections held), the one that holds a member of S.
template <class S, class Four>
const auto& section_of(const Four& four) {
  if constexpr (std::is_base_of_v<S, state::VadPrefs>) {
    return four.vad;
  } else if constexpr (std::is_base_of_v<S, state::AudioPrefs>) {
    return four.audio;
  } else if constexpr (std::is_base_of_v<S, state::ModelPrefs>) {
    return four.models;
  } else {
    static_assert(std::is_base_of_v<S, state::GeneralPrefs>);
    return four.general;
  }
}

// A value as the log and the runtime view write it.
std::string display_text(bool v) { return bool_text(v); }
std::string display_text(std::uint32_t v) { return std::to_string(v); }
std::string display_text(float v) { return display_f32(v); }
std::string display_text(const std::string& v) { return v; }
std::string display_text(const std::vector<std::string>& v) { return debug_list(v); }
std::string display_text(const std::optional<std::string>& v) { return v.value_or("None"); }

template <class T>
void pass_on(const SettingsState& st, const LiveHook& hook, const T& value) {
  std::visit(
      [&](auto set) {
        if constexpr (std::is_same_v<decltype(set), void (Recognizer::*)(T)>) {
          live(st, [&](Recognizer& r) { (r.*set)(value); });
        }
      },
      hook);
}

// The setter of every generic row: logs the row's line, stores the value (strict: a poisoned
// section changes nothing), passes it on to a running recogniser and saves the whole record.
template <class T, class S>
core::TextResult<> store_setting(const SettingsState& st, const Setting& row, T S::*member, const T& value) {
  if (!row.log.empty()) {
    const std::size_t at = row.log.find("{}");
    std::string line(row.log.substr(0, at));
    line += display_text(value);
    line += row.log.substr(at + 2);
    core::log_info(kSettingsTarget, "{}", line);
  }
  const auto assign = [&](auto& section) { section.*member = value; };
  if (row.apply == Apply::Lenient) {
    settings_detail::lenient_store(section_of<S>(st.prefs), assign);
    pass_on(st, row.live, value);
    settings_detail::lenient_save(st, row.failure);
    return {};
  }
  if (auto stored = settings_detail::strict_store(section_of<S>(st.prefs), assign); !stored) return stored;
  pass_on(st, row.live, value);
  return save_preferences(st);
}

const Setting* setting_of(std::string_view command) {
  for (const Setting& s : kSettings)
    if (s.command.name == command) return &s;
  return nullptr;
}

// The generic command of a row: its argument and the state in the row's order, then the setter.
template <class T, class S>
void set_from_call(Call& c, const Setting& row, T S::*member) {
  if constexpr (kSettable<T>) {
    core::TextResult<std::shared_ptr<app_state::AppState>> owner;
    if (row.apply != Apply::Strict) {
      owner = app_state_of(c);
      if (!owner) return reject(c.resolver, owner.error());
    }
    auto value = arg<T>(c, row.arg);
    if (!value) return reject(c.resolver, value.error());
    if (row.apply == Apply::Strict) {
      owner = app_state_of(c);
      if (!owner) return reject(c.resolver, owner.error());
    }
    const SettingsView view(**owner);
    answer(c.resolver, store_setting(view.st, row, member, *value));
  }
}

void h_setting(Call& c) {
  // The routes of the generic commands come from the rows: the row is there.
  const Setting& row = *setting_of(c.command);
  std::visit([&](auto member) { set_from_call(c, row, member); }, row.field);
}

// ---- the views ----

// The four sections, held.
struct HeldSections {
  const state::VadPrefs& vad;
  const state::AudioPrefs& audio;
  const state::ModelPrefs& models;
  const state::GeneralPrefs& general;
};

template <class T>
nlohmann::json view_value(const T& v, ViewForm form) {
  if constexpr (std::is_same_v<T, float>) {
    return widened(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (form == ViewForm::EmptyIfAbsent) return v.value_or(std::string());
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<records::CustomPrompt>>) {
    return prompts_text(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (form == ViewForm::Presence) return !v.empty();
    return v;
  } else {
    return v;
  }
}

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

// The area's commands that are no row's: the views, the getters, the self-test, the save.
constexpr Route kOtherSettingsRoutes[] = {
    {"check_experimental_password", CommandKind::Sync, &settings_detail::h_check_experimental_password},
    {"debug_get_settings", CommandKind::Sync, &h_debug_get_settings},
    {"get_all_settings", CommandKind::Sync, &h_get_all_settings},
    {"get_apple_locales", CommandKind::Sync, &settings_detail::h_get_apple_locales},
    {"get_current_shortcut", CommandKind::Sync, &settings_detail::h_get_current_shortcut},
    {"get_custom_prompts", CommandKind::Sync, &settings_detail::h_get_text<&get_custom_prompts>},
    {"get_llm_gpu_settings", CommandKind::Sync, &settings_detail::h_get_llm_gpu_settings},
    {"get_sherpa_params", CommandKind::Sync, &settings_detail::h_get_sherpa_params},
    {"get_shortcuts", CommandKind::Sync, &settings_detail::h_get_text<&get_shortcuts>},
    {"get_voice_commands", CommandKind::Sync, &settings_detail::h_get_text<&get_voice_commands>},
    {"get_wake_words", CommandKind::Sync, &settings_detail::h_get_text<&get_wake_words>},
    {"run_settings_tests", CommandKind::Sync, &settings_detail::h_run_settings_tests},
    {"save_preferences", CommandKind::Sync, &settings_detail::h_save_preferences},
    {"open_url", CommandKind::Async, &settings_detail::h_open_url},
    // It looks through the file system: on the blocking pool.
    {"trigger_nuvrel_detection", CommandKind::Async, &on_pool<settings_detail::h_trigger_nuvrel_detection>},
};

constexpr std::size_t kSettingCommands =
    static_cast<std::size_t>(std::ranges::count_if(kSettings, [](const Setting& s) { return !s.command.name.empty(); }));

// The area's route table: the rows' commands, then the others.
constexpr auto kSettingsRoutes = [] {
  std::array<Route, kSettingCommands + std::size(kOtherSettingsRoutes)> routes{};
  std::size_t i = 0;
  for (const Setting& s : kSettings)
    if (!s.command.name.empty()) routes[i++] = s.command;
  for (const Route& r : kOtherSettingsRoutes) routes[i++] = r;
  return routes;
}();

}  // namespace

core::TextResult<nlohmann::json> get_all_settings(const SettingsState& st) {
  auto vad = core::lock_or_text(st.prefs.vad);
  if (!vad) return std::unexpected(std::move(vad.error()));
  auto audio = core::lock_or_text(st.prefs.audio);
  if (!audio) return std::unexpected(std::move(audio.error()));
  auto models = core::lock_or_text(st.prefs.models);
  if (!models) return std::unexpected(std::move(models.error()));
  auto general = core::lock_or_text(st.prefs.general);
  if (!general) return std::unexpected(std::move(general.error()));
  const HeldSections held{**vad, **audio, **models, **general};
  nlohmann::json o = nlohmann::json::object();
  for (const Setting& s : kSettings) {
    if (s.view.empty()) continue;
    std::visit(
        [&](auto member) {
          o[std::string(s.view)] = view_value(section_of<SectionOf<decltype(member)>>(held).*member, s.form);
        },
        s.field);
  }
  return o;
}

std::map<std::string, std::string> debug_get_settings(const SettingsState& st) {
  auto vad = core::lock_or_recover(st.prefs.vad);
  auto audio = core::lock_or_recover(st.prefs.audio);
  auto models = core::lock_or_recover(st.prefs.models);
  auto general = core::lock_or_recover(st.prefs.general);
  const HeldSections held{*vad, *audio, *models, *general};
  std::map<std::string, std::string> view;
  for (const Setting& s : kSettings) {
    if (s.debug.empty()) continue;
    std::visit(
        [&](auto member) {
          const auto& value = section_of<SectionOf<decltype(member)>>(held).*member;
          if constexpr (kDisplayable<std::decay_t<decltype(value)>>) view[std::string(s.debug)] = display_text(value);
        },
        s.field);
  }
  {
    auto current = core::lock_or_recover(st.current_model);
    view["current_model"] = current->value_or("None");
  }
  view["transcriber_active"] = bool_text(st.transcriber.transcriber_active());
  return view;
}

core::TextResult<> set_setting(const SettingsState& st, std::string_view command, const SettingValue& value) {
  const Setting* row = setting_of(command);
  if (row == nullptr || !is_generic(row->command)) {
    return std::unexpected(fmt::format("{} is not a setting of one value", command));
  }
  return std::visit(
      [&](auto member, const auto& given) -> core::TextResult<> {
        using T = ValueOf<decltype(member)>;
        if constexpr (std::is_same_v<T, std::decay_t<decltype(given)>>) {
          return store_setting(st, *row, member, given);
        } else {
          return std::unexpected(fmt::format("{} takes a value of another type", command));
        }
      },
      row->field, value);
}

std::span<const Route> settings_routes() { return kSettingsRoutes; }

}  // namespace kelvra::commands
