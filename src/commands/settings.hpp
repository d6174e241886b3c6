#pragma once
// The settings commands: the all-settings object and the runtime view, the recogniser
// parameters as a block, the settings table with the setter of each kind of value, the
// settings with bodies of their own, the getters and the self-test. The table, its generic
// setter, the views and the area's route table are in settings.cpp; the bodies of their own
// sit with their adapters in the files that settings_handlers.hpp names. Each body runs to
// its end on the thread that dispatches it.
//
// Strict setters answer a poisoned section or a failed save with its text; lenient ones
// always succeed and log a failed save. Every setter saves the whole settings record after
// its change, outside the section locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "json/record.hpp"
#include "records/settings_parts.hpp"
#include "state/preferences.hpp"

namespace kelvra::recognizers {
class SpeechRecognizer;
struct Transcriber;
}  // namespace kelvra::recognizers
namespace kelvra::shell {
class GlobalShortcuts;
struct HotkeyManager;
}  // namespace kelvra::shell

namespace kelvra::commands {

struct LlmEngineSlots;

inline constexpr std::string_view kSettingsTarget = "nuvrel_kelvra::commands::settings";

// The standalone transcriber's slot as the settings commands use it: its lock is tried once
// and never waited for, so a setter never blocks behind a transcription.
class TranscriberProbe {
 public:
  virtual ~TranscriberProbe() = default;
  // Runs fn on the loaded recogniser, holding the slot, when the slot is free at once, not
  // poisoned and holds a transcriber with a recogniser; false (fn not run) otherwise.
  virtual bool try_with_recognizer(const std::function<void(recognizers::SpeechRecognizer&)>& fn) = 0;
  // Whether the slot is free at once, not poisoned and holds a transcriber.
  virtual bool transcriber_active() = 0;
};

// The probe over the application state's `transcriber` slot: the live changes go to the
// loaded transcriber's own recogniser.
class SlotTranscriberProbe final : public TranscriberProbe {
 public:
  using TranscriberSlot = core::SharedSlot<std::shared_ptr<recognizers::Transcriber>>;
  explicit SlotTranscriberProbe(TranscriberSlot slot);
  bool try_with_recognizer(const std::function<void(recognizers::SpeechRecognizer&)>& fn) override;
  bool transcriber_active() override;

 private:
  TranscriberSlot slot_;
};

// The part of the application state the settings commands use: the four preference
// sections, the current model's slot and the transcriber's. The application builds it from
// its state (AppState::preferences(), current_model, a probe over transcriber).
struct SettingsState {
  state::Preferences prefs;
  core::Slot<std::optional<std::string>>& current_model;
  TranscriberProbe& transcriber;
};

// The all-settings object, one key per row of the settings table that names one: camelCase
// keys (nuvrel_integration excepted) in ascending byte order, floats widened to double (not
// finite: null), never the API key itself.
core::TextResult<nlohmann::json> get_all_settings(const SettingsState& st);
core::TextResult<> save_preferences(const SettingsState& st);

// Opens a web or mail address with the desktop's handler through `open` (the shell's open
// facility). Only http, https and mailto addresses are opened: a page must not start local
// programs or open files through another scheme. Fails with "Failed to open URL: " and the
// reason.
using UrlOpen = std::function<core::TextResult<>(std::string_view)>;
core::TextResult<> open_url(const UrlOpen& open, std::string_view url);
// The runtime view, every value a text: the table's rows that name a key in it, the current
// model and whether a transcriber is loaded.
std::map<std::string, std::string> debug_get_settings(const SettingsState& st);
records::StreamingParams get_sherpa_params(const SettingsState& st);
void set_sherpa_params(const SettingsState& st, const records::StreamingParams& params);

// The settings of one value each (a switch, a number, a text, a list of texts) are set through
// the settings table: one row per setting names its command and argument, its section and
// member, its log line, whether it is strict or lenient and what it changes in a running
// recogniser. The value must be of the member's own type. A strict setting answers a poisoned
// section or a failed save with its text; a lenient one always succeeds and logs a failed save.
// Setting a command that is not such a setting, or with a value of another type, fails.
using SettingValue = std::variant<bool, std::uint32_t, float, std::string, std::vector<std::string>>;
core::TextResult<> set_setting(const SettingsState& st, std::string_view command, const SettingValue& value);

// The settings set with bodies of their own (strict).
core::TextResult<> set_snr_settings(const SettingsState& st, bool enabled, float threshold);
core::TextResult<> set_translation_languages(const SettingsState& st, const std::string& source, const std::string& target);
core::TextResult<> set_nuvrel_integration(const SettingsState& st, const std::string& value);
core::TextResult<> set_custom_prompts(const SettingsState& st, const std::string& prompts);

// Getters (strict).
core::TextResult<std::string> get_shortcuts(const SettingsState& st);
core::TextResult<std::string> get_wake_words(const SettingsState& st);
core::TextResult<std::string> get_voice_commands(const SettingsState& st);
core::TextResult<std::string> get_custom_prompts(const SettingsState& st);
core::TextResult<records::LlmGpuSettings> get_llm_gpu_settings(const SettingsState& st);

// The asynchronous setters: each stores its fields in its one section, does its further
// effect and saves all four sections; the save's error text when the save fails (the new
// values stay in effect in memory). A poisoned section changes nothing.
core::TextResult<> set_default_meeting_pipeline(const SettingsState& st, const std::optional<std::string>& pipeline_id);
core::TextResult<> set_aec_tuning(const SettingsState& st, const std::string& noise_suppression,
                          const std::string& echo_suppression, bool transient_suppressor, bool high_pass_filter);
core::TextResult<> set_performance_setup_complete(const SettingsState& st);
// All four cloud fields together; the key reaches the credential store with the save.
core::TextResult<> set_cloud_config(const SettingsState& st, const std::string& provider, const std::string& api_key,
                            const std::string& hostname, const std::string& model_id);

// The most layers a model may put on the GPU.
inline constexpr std::uint32_t kMaxLlmGpuLayers = 200;
// Stores the GPU switch and the model's layer count (capped), and unloads a loaded engine so
// that the next generation loads the model with them.
core::TextResult<> set_llm_gpu_settings(const SettingsState& st, const LlmEngineSlots& engine, bool enabled,
                                std::uint32_t layers, const std::string& model_id);

// The speech model whose recogniser depends on the locale.
inline constexpr std::string_view kLocaleSpeechModel = "apple-speech";
// Loads a speech model again (the model services' selection).
using SpeechModelReselect = std::function<core::Task<core::TextResult<>>(std::string id)>;
// Stores the locale; when the current speech model is the locale-dependent one it is
// selected again first, and its failure is the answer (the locale stays stored, unsaved).
// st's references must outlive the task.
core::Task<core::TextResult<>> set_apple_locale(SettingsState st, std::string locale, SpeechModelReselect reselect);

// The softphone's data folder while the integration's state is "unknown"; nothing when it is
// decided or when no folder is found. Stores nothing.
core::TextResult<std::optional<std::string>> trigger_nuvrel_detection(const SettingsState& st);

// What the page learns after a performance profile was set: whether the profile's local
// model still has to be downloaded, and which it is.
struct PerformanceProfileResult {
  bool needs_download = false;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::uint64_t> model_size_mb;

  bool operator==(const PerformanceProfileResult&) const = default;
};

// The local model a profile runs on ("light": "qwen3-0.6b"); nothing for "off", "cloud" and
// texts that are no profile.
std::optional<std::string_view> profile_llm_model_id(std::string_view profile);

// Checks and stores the profile, saves, and reports the download the profile needs. A
// profile whose model is not in the catalogue cannot run and is refused like an unknown one.
core::TextResult<PerformanceProfileResult> set_performance_profile(const SettingsState& st,
                                                                            const std::string& profile,
                                                                            const std::filesystem::path& data_root);

// Appends the code to supported_languages unless an equal text is there; does not save.
void add_supported_language(const state::Preferences& prefs, const std::string& code);

// Checks that values written into each preference read back, on copies of the sections, and
// that the settings record survives a save and a load, on a file of its own beside
// settings.json: the live sections and settings.json are left alone.
records::SettingsTestReport run_settings_tests(const SettingsState& st);

// Switches the registered global shortcut to the text: the new combination is parsed and
// registered first, and only then is the old one released; on failure the old one stays.
core::TextResult<> update_global_shortcut(shell::HotkeyManager& manager, shell::GlobalShortcuts& shortcuts,
                                          std::string_view text);

// A 32-bit float as the runtime view and the self-test write it: the shortest decimal text
// that reads back, without a fraction for whole numbers (3, 0.5, -65; NaN, inf, -inf).
std::string display_f32(float value);

}  // namespace kelvra::commands

template <>
struct kelvra::json::Describe<kelvra::commands::PerformanceProfileResult> {
  using R = kelvra::commands::PerformanceProfileResult;
  static constexpr std::string_view name = "PerformanceProfileResult";
  static constexpr auto fields = std::tuple{
      json::required("needs_download", &R::needs_download),
      json::optional("model_id", &R::model_id),
      json::optional("model_name", &R::model_name),
      json::optional("model_size_mb", &R::model_size_mb),
  };
};
