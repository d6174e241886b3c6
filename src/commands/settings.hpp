#pragma once
// The settings commands' bodies: the all-settings object and the runtime view, the
// recogniser parameters as a block, the per-key setters and getters, and the self-test.
// Each body runs to its end on the thread that dispatches it; the dispatcher reads the
// arguments and turns the results into replies.
//
// Strict setters answer a poisoned section or a failed save with its text; lenient ones
// always succeed and log a failed save. Every setter saves the whole settings record after
// its change, outside the section locks.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/slot.hpp"
#include "records/settings_parts.hpp"
#include "state/preferences.hpp"

namespace kelvra::recognizers {
struct Transcriber;
}

namespace kelvra::commands {

inline constexpr std::string_view kSettingsTarget = "nuvrel_kelvra::commands::settings";

// What six setters change in the running recogniser at once.
class RecognizerSettings {
 public:
  virtual ~RecognizerSettings() = default;
  virtual void set_vad_endpointing(bool enabled) = 0;
  virtual void set_silence_threshold_ms(std::uint32_t ms) = 0;
  // Seconds; the recogniser keeps milliseconds.
  virtual void set_min_speech_duration(float seconds) = 0;
  virtual void set_silence_padding_ms(std::uint32_t ms) = 0;
  virtual void set_turn_detection(bool enabled) = 0;
  virtual void set_forced_reset(bool enabled) = 0;
};

// The standalone transcriber's slot as the settings commands use it: its lock is tried once
// and never waited for, so a setter never blocks behind a transcription.
class TranscriberProbe {
 public:
  virtual ~TranscriberProbe() = default;
  // Runs fn on the loaded recogniser, holding the slot, when the slot is free at once, not
  // poisoned and holds a transcriber; false (fn not run) otherwise.
  virtual bool try_with_recognizer(const std::function<void(RecognizerSettings&)>& fn) = 0;
  // Whether the slot is free at once, not poisoned and holds a transcriber.
  virtual bool transcriber_active() = 0;
};

// The probe over the application state's `transcriber` slot. recognizer_of reaches the
// recogniser of a loaded transcriber (nothing: no live effect).
class SlotTranscriberProbe final : public TranscriberProbe {
 public:
  using TranscriberSlot = core::SharedSlot<std::shared_ptr<recognizers::Transcriber>>;
  using RecognizerOf = std::function<RecognizerSettings*(recognizers::Transcriber&)>;
  explicit SlotTranscriberProbe(TranscriberSlot slot, RecognizerOf recognizer_of = {});
  bool try_with_recognizer(const std::function<void(RecognizerSettings&)>& fn) override;
  bool transcriber_active() override;

 private:
  TranscriberSlot slot_;
  RecognizerOf recognizer_of_;
};

// The part of the application state the settings commands use: the four preference
// sections, the current model's slot and the transcriber's. The application builds it from
// its state (AppState::preferences(), current_model, a probe over transcriber).
struct SettingsState {
  state::Preferences prefs;
  core::Slot<std::optional<std::string>>& current_model;
  TranscriberProbe& transcriber;
};

using VoidResult = std::expected<void, std::string>;

// The all-settings object: camelCase keys (nuvrel_integration excepted) in ascending byte
// order, floats widened to double (not finite: null), never the API key itself.
std::expected<nlohmann::json, std::string> get_all_settings(const SettingsState& st);
VoidResult save_preferences(const SettingsState& st);

// Opens a web or mail address with the desktop's handler through `open` (the shell's open
// facility). Only http, https and mailto addresses are opened: a page must not start local
// programs or open files through another scheme. Fails with "Failed to open URL: " and the
// reason.
using UrlOpen = std::function<std::expected<void, std::string>(std::string_view)>;
VoidResult open_url(const UrlOpen& open, std::string_view url);
// The runtime view, every value a text.
std::map<std::string, std::string> debug_get_settings(const SettingsState& st);
records::StreamingParams get_sherpa_params(const SettingsState& st);
void set_sherpa_params(const SettingsState& st, const records::StreamingParams& params);

// Strict setters.
VoidResult set_shortcuts(const SettingsState& st, const std::string& shortcuts);
VoidResult set_wake_words(const SettingsState& st, const std::string& wake_words);
VoidResult set_vad_enabled(const SettingsState& st, bool enabled);
VoidResult set_snr_settings(const SettingsState& st, bool enabled, float threshold);
VoidResult set_vad_threshold(const SettingsState& st, std::uint32_t threshold_ms);
VoidResult set_vad_sensitivity(const SettingsState& st, float sensitivity);
VoidResult set_vad_min_speech_duration(const SettingsState& st, float duration);
VoidResult set_vad_silence_padding(const SettingsState& st, std::uint32_t padding_ms);
VoidResult set_turn_detection_enabled(const SettingsState& st, bool enabled);
VoidResult set_force_endpoint_reset(const SettingsState& st, bool enabled);
VoidResult set_inference_batch_size_ms(const SettingsState& st, std::uint32_t size_ms);
VoidResult set_asr_idle_timeout_minutes(const SettingsState& st, std::uint32_t minutes);
VoidResult set_llm_idle_timeout_minutes(const SettingsState& st, std::uint32_t minutes);
VoidResult set_unload_vad_on_idle(const SettingsState& st, bool enabled);
VoidResult set_lazy_onnx_loading(const SettingsState& st, bool enabled);
VoidResult set_recording_format(const SettingsState& st, const std::string& format);
VoidResult set_first_run_completed(const SettingsState& st, bool completed);
VoidResult set_supported_languages(const SettingsState& st, const std::vector<std::string>& languages);
VoidResult set_translation_languages(const SettingsState& st, const std::string& source, const std::string& target);
VoidResult set_nuvrel_integration(const SettingsState& st, const std::string& value);
VoidResult set_dictation_finals_only(const SettingsState& st, bool enabled);
VoidResult set_use_offline_model_for_file_upload(const SettingsState& st, bool enabled);
VoidResult set_use_offline_model_for_watch_folders(const SettingsState& st, bool enabled);
VoidResult set_use_offline_model_for_meetings(const SettingsState& st, bool enabled);
VoidResult set_offline_model_path_override(const SettingsState& st, const std::string& path);
VoidResult set_custom_prompts(const SettingsState& st, const std::string& prompts);

// Lenient setters: they always succeed.
void set_convert_numbers_enabled(const SettingsState& st, bool enabled);
void set_enable_audio_recording(const SettingsState& st, bool enabled);
void set_enable_voice_io_dictation(const SettingsState& st, bool enabled);
void set_enable_voice_io_meetings(const SettingsState& st, bool enabled);
void set_enable_software_aec_dictation(const SettingsState& st, bool enabled);
void set_enable_software_aec_meetings(const SettingsState& st, bool enabled);
void set_linux_audio_capture_method(const SettingsState& st, const std::string& method);

// Getters (strict).
std::expected<std::string, std::string> get_shortcuts(const SettingsState& st);
std::expected<std::string, std::string> get_wake_words(const SettingsState& st);
std::expected<std::string, std::string> get_custom_prompts(const SettingsState& st);
std::expected<records::LlmGpuSettings, std::string> get_llm_gpu_settings(const SettingsState& st);

// Appends the code to supported_languages unless an equal text is there; does not save.
void add_supported_language(const state::Preferences& prefs, const std::string& code);

// Checks that values written into each preference read back, on copies of the sections, and
// that the settings record survives a save and a load, on a file of its own beside
// settings.json: the live sections and settings.json are left alone.
records::SettingsTestReport run_settings_tests(const SettingsState& st);

// A 32-bit float as the runtime view and the self-test write it: the shortest decimal text
// that reads back, without a fraction for whole numbers (3, 0.5, -65; NaN, inf, -inf).
std::string display_f32(float value);

}  // namespace kelvra::commands
