#include "app/dispatcher.hpp"

#include <array>
#include <span>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dictation.hpp"
#include "live/dictation.hpp"
#include "live/typed_text.hpp"
#include "platform/keyboard.hpp"
#include "app_state/app_state.hpp"
#include "app/dictation_toggle.hpp"
#include "app/shutdown.hpp"
#include "commands/ai_prompts.hpp"
#include "commands/reprocessing.hpp"
#include "records/saved_prompt.hpp"
#include "app/subtitles_toggle.hpp"
#include "live/subtitles.hpp"
#include "models/model_services.hpp"
#include "app/system_info.hpp"
#include "window-shell/hotkey_manager.hpp"
#include "commands/cache.hpp"
#include "commands/command_routes.hpp"
#include "commands/history.hpp"
#include "commands/jobs.hpp"
#include "commands/model.hpp"
#include "commands/model_commands.hpp"
#include "commands/model_selection.hpp"
#include "commands/onboarding.hpp"
#include "commands/paragraphs.hpp"
#include "commands/save_dialog_paths.hpp"
#include "commands/settings.hpp"
#include "commands/cloud_models.hpp"
#include "commands/llm.hpp"
#include "commands/llm_file_download.hpp"
#include "automation/store.hpp"
#include "paths/app_paths.hpp"
#include "commands/transcript.hpp"
#include "commands/windows.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "json/command.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/registry.hpp"
#include "platform/path_text.hpp"
#include "records/history_item.hpp"
#include "records/pipeline.hpp"
#include "automation/pipeline_store.hpp"
#include "records/speaker_correction.hpp"
#include "window-shell/shell.hpp"
#include "audio/audio_host.hpp"
#include "commands/auth.hpp"
#include "commands/device.hpp"
#include "commands/file_transcription.hpp"
#include "oauth/session_store.hpp"
#include "window-shell/shortcut.hpp"
#include "commands/meetings.hpp"
#include "live/meeting.hpp"

namespace kelvra::app {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kRecordingTarget = "nuvrel_kelvra::commands::recording";
constexpr std::string_view kDispatcherTarget = "nuvrel_kelvra::commands";

using commands::answer;
using commands::answer_json;
using commands::answer_string;
void answer_value(const shell::Resolver& r, const auto& v) { commands::answer(r, v); }
using commands::Call;
using commands::Route;

using commands::on_pool;
using commands::reject;
void answer_void(const shell::Resolver& r, const std::expected<void, std::string>& result) { answer(r, result); }

// ---- special parameters ----

std::shared_ptr<app_state::AppState> app_state_or_reject(Call& c, std::string_view param = "state") {
  auto st = c.shell.state().try_get<app_state::AppState>();
  if (!st)
    reject(c.resolver, "state not managed for field `" + std::string(param) + "` on command `" + c.command +
                           "`: no state of type AppState has been registered");
  return st;
}

// The settings view of the application state, for one call.
struct SettingsCall {
  std::shared_ptr<app_state::AppState> owner;
  commands::SlotTranscriberProbe probe;
  commands::SettingsState st;
  explicit SettingsCall(std::shared_ptr<app_state::AppState> s)
      : owner(std::move(s)), probe(owner->transcriber), st{owner->preferences(), owner->current_model, probe} {}
};

// Reads argument `var` of type T under `key`; the first failure rejects the call.
#define KELVRA_ARG(T, var, key)                                  \
  auto var##_read = json::arg<T>(c.args, key, c.command);         \
  if (!var##_read) return reject(c.resolver, var##_read.error()); \
  T& var = *var##_read
#define KELVRA_OPT(T, var, key)                                           \
  auto var##_read = json::optional_arg<T>(c.args, key, c.command);         \
  if (!var##_read) return reject(c.resolver, var##_read.error());          \
  std::optional<T>& var = *var##_read
#define KELVRA_SETTINGS(var)            \
  auto var##_owner = app_state_or_reject(c);      \
  if (!var##_owner) return;             \
  SettingsCall var##_call(var##_owner); \
  const commands::SettingsState& var = var##_call.st

// A strict setter of one argument: (key, T) then state, or state then (key, T).
#define KELVRA_STRICT1(cmd, T, key)                    \
  void h_##cmd(Call& c) {                              \
    KELVRA_ARG(T, value, key);                         \
    KELVRA_SETTINGS(st);                               \
    answer_void(c.resolver, commands::cmd(st, value)); \
  }
// The same with the state read before the argument.
#define KELVRA_STRICT1_STATE_FIRST(cmd, T, key)        \
  void h_##cmd(Call& c) {                              \
    KELVRA_SETTINGS(st);                               \
    KELVRA_ARG(T, value, key);                         \
    answer_void(c.resolver, commands::cmd(st, value)); \
  }
#define KELVRA_LENIENT1(cmd, T, key) \
  void h_##cmd(Call& c) {            \
    KELVRA_SETTINGS(st);             \
    KELVRA_ARG(T, value, key);       \
    commands::cmd(st, value);        \
    c.resolver.resolve("null");      \
  }

// ---- settings ----

KELVRA_STRICT1(set_vad_enabled, bool, "enabled")
KELVRA_STRICT1(set_vad_threshold, std::uint32_t, "thresholdMs")
KELVRA_STRICT1_STATE_FIRST(set_vad_sensitivity, float, "sensitivity")
KELVRA_STRICT1_STATE_FIRST(set_vad_min_speech_duration, float, "duration")
KELVRA_STRICT1_STATE_FIRST(set_vad_silence_padding, std::uint32_t, "paddingMs")
KELVRA_STRICT1(set_turn_detection_enabled, bool, "enabled")
KELVRA_STRICT1(set_force_endpoint_reset, bool, "enabled")
KELVRA_STRICT1(set_inference_batch_size_ms, std::uint32_t, "sizeMs")
KELVRA_STRICT1(set_asr_idle_timeout_minutes, std::uint32_t, "minutes")
KELVRA_STRICT1(set_llm_idle_timeout_minutes, std::uint32_t, "minutes")
KELVRA_STRICT1(set_unload_vad_on_idle, bool, "enabled")
KELVRA_STRICT1(set_lazy_onnx_loading, bool, "enabled")
KELVRA_STRICT1(set_recording_format, std::string, "format")
KELVRA_STRICT1(set_wake_words, std::string, "wakeWords")
KELVRA_STRICT1(set_first_run_completed, bool, "completed")
KELVRA_STRICT1(set_supported_languages, std::vector<std::string>, "languages")
KELVRA_STRICT1(set_custom_prompts, std::string, "prompts")
KELVRA_STRICT1(set_dictation_finals_only, bool, "enabled")
KELVRA_STRICT1(set_offline_model_path_override, std::string, "path")
KELVRA_STRICT1_STATE_FIRST(set_nuvrel_integration, std::string, "value")
KELVRA_STRICT1(set_shortcuts, std::string, "shortcuts")
KELVRA_STRICT1(set_use_offline_model_for_meetings, bool, "enabled")
KELVRA_STRICT1(set_use_offline_model_for_file_upload, bool, "enabled")
KELVRA_STRICT1(set_use_offline_model_for_watch_folders, bool, "enabled")

KELVRA_LENIENT1(set_sherpa_params, records::StreamingParams, "params")
KELVRA_LENIENT1(set_convert_numbers_enabled, bool, "enabled")
KELVRA_LENIENT1(set_enable_audio_recording, bool, "enabled")
KELVRA_LENIENT1(set_enable_voice_io_dictation, bool, "enabled")
KELVRA_LENIENT1(set_enable_voice_io_meetings, bool, "enabled")
KELVRA_LENIENT1(set_enable_software_aec_dictation, bool, "enabled")
KELVRA_LENIENT1(set_enable_software_aec_meetings, bool, "enabled")
KELVRA_LENIENT1(set_linux_audio_capture_method, std::string, "method")

void h_set_snr_settings(Call& c) {
  KELVRA_SETTINGS(st);
  KELVRA_ARG(bool, enabled, "enabled");
  KELVRA_ARG(float, threshold, "threshold");
  answer_void(c.resolver, commands::set_snr_settings(st, enabled, threshold));
}

void h_set_translation_languages(Call& c) {
  KELVRA_ARG(std::string, source, "source");
  KELVRA_ARG(std::string, target, "target");
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::set_translation_languages(st, source, target));
}

void h_get_shortcuts(Call& c) {
  KELVRA_SETTINGS(st);
  auto r = commands::get_shortcuts(st);
  if (!r) return reject(c.resolver, r.error());
  answer_string(c.resolver, *r);
}
void h_get_wake_words(Call& c) {
  KELVRA_SETTINGS(st);
  auto r = commands::get_wake_words(st);
  if (!r) return reject(c.resolver, r.error());
  answer_string(c.resolver, *r);
}
void h_get_custom_prompts(Call& c) {
  KELVRA_SETTINGS(st);
  auto r = commands::get_custom_prompts(st);
  if (!r) return reject(c.resolver, r.error());
  answer_string(c.resolver, *r);
}
void h_get_sherpa_params(Call& c) {
  KELVRA_SETTINGS(st);
  answer_value(c.resolver, commands::get_sherpa_params(st));
}
void h_get_llm_gpu_settings(Call& c) {
  KELVRA_SETTINGS(st);
  answer(c.resolver, commands::get_llm_gpu_settings(st));
}
void h_get_all_settings(Call& c) {
  KELVRA_SETTINGS(st);
  auto r = commands::get_all_settings(st);
  if (!r) return reject(c.resolver, r.error());
  answer_json(c.resolver, *r);
}
void h_debug_get_settings(Call& c) {
  KELVRA_SETTINGS(st);
  Json out = Json::object();
  for (auto& [k, v] : commands::debug_get_settings(st)) out[k] = v;
  answer_json(c.resolver, out);
}
void h_run_settings_tests(Call& c) {
  KELVRA_SETTINGS(st);
  answer_value(c.resolver, commands::run_settings_tests(st));
}
void h_save_preferences(Call& c) {
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::save_preferences(st));
}
void h_set_global_shortcut(Call& c) {
  KELVRA_ARG(std::string, shortcut, "shortcut");
  KELVRA_SETTINGS(st);
  core::log_info(commands::kSettingsTarget, "[SETTINGS] set_global_shortcut: {}", shortcut);
  // The shortcut is switched only when the text can then be stored: a poisoned section
  // ends the call before anything changed.
  if (auto general = core::lock_or_err(st.prefs.general); !general)
    return reject(c.resolver, core::app_error_to_string(general.error()));
  {
    auto manager = core::lock_or_err(st_owner->hotkey_manager);
    if (!manager) return reject(c.resolver, core::app_error_to_string(manager.error()));
    auto switched = update_global_shortcut(**manager, c.shell.shortcuts(), shortcut);
    if (!switched) return reject(c.resolver, switched.error());
  }
  {
    auto general = core::lock_or_err(st.prefs.general);
    if (!general) return reject(c.resolver, core::app_error_to_string(general.error()));
    (*general)->current_shortcut = shortcut;
  }
  answer_void(c.resolver, commands::save_preferences(st));
}

void h_debug_log(Call& c) {
  KELVRA_ARG(std::string, message, "message");
  core::log_info(kRecordingTarget, "[UI DEBUG] {}", message);
  c.resolver.resolve("null");
}

// The built-in pipelines a meeting may queue, each with whether it can run now: one that needs
// a language model cannot while no performance profile selects one.
void h_get_available_meeting_pipelines(Call& c) {
  auto st = app_state_or_reject(c);
  if (!st) return;
  const std::string profile = core::lock_or_recover(*st->prefs_general)->performance_profile;
  auto store = core::lock_or_err(*st->pipeline_store);
  if (!store) return reject(c.resolver, "Pipeline store lock error: " + store.error().display());
  const std::vector<records::Pipeline> pipelines = *core::lock_or_recover(*(*store)->pipelines);
  // Each option's keys in the record's order: pipeline (in its field order), available, reason.
  std::string text = "[";
  for (const auto& pipeline : pipelines) {
    if (!pipeline.is_builtin || pipeline.id == "builtin-translate") continue;
    const bool available = !(records::has_enabled_llm_step(pipeline) && profile == "off");
    if (text.size() > 1) text += ",";
    text += "{\"pipeline\":" + json::to_compact(pipeline) + ",\"available\":" + (available ? "true" : "false") +
            ",\"reason\":" +
            (available ? std::string("null")
                       : core::json_string("This pipeline requires an AI model. Go to Settings \u2192 AI to select a "
                                           "performance profile.")) +
            "}";
  }
  text += "]";
  c.resolver.resolve(std::move(text));
}

// ---- asynchronous ----

core::Task<void> h_ensure_window_exists(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto label = json::arg<std::string>(args, "label", inv.command);
  if (!label) {
    inv.resolver.reject_text(label.error());
    co_return;
  }
  std::expected<void, std::string> made;
  co_await core::blocking([&] { made = commands::ensure_window_exists(*app, *label); });
  answer_void(inv.resolver, made);
}

core::Task<void> h_toggle_dictation(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto toggled = co_await toggle_dictation_logic(app);
  answer_void(inv.resolver, toggled);
}

// ---- dictation ----

core::Task<void> h_start_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto started = co_await live::start_recording(app);
  if (started) answer_string(inv.resolver, *started);
  else inv.resolver.reject_text(started.error());
}
core::Task<void> h_stop_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto stopped = co_await live::stop_recording(app);
  answer(inv.resolver, stopped);
}
core::Task<void> h_toggle_always_on_dictation(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto toggled = co_await live::toggle_always_on_dictation(app);
  answer_void(inv.resolver, toggled);
}
core::Task<void> h_init_turn_detector(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) {
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
    co_return;
  }
  auto made = co_await commands::init_turn_detector(app, st->turn_detector);
  if (made) answer_string(inv.resolver, *made);
  else inv.resolver.reject_text(made.error());
}
void h_get_always_on_state(Call& c) {
  auto st = app_state_or_reject(c);
  if (st) answer_string(c.resolver, live::get_always_on_state(*st));
}
void h_process_audio_chunk(Call& c) {
  auto st = app_state_or_reject(c);
  if (!st) return;
  auto text = live::process_audio_chunk(*st);
  if (!text) return reject(c.resolver, text.error());
  answer_string(c.resolver, *text);
}
void h_update_typed_text(Call& c) {
  KELVRA_ARG(std::string, text, "text");
  auto st = app_state_or_reject(c);
  if (!st) return;
  auto keyboard = c.shell.state().try_get<platform::Keyboard>();
  if (!keyboard) return reject(c.resolver, "Keyboard input is not available");
  answer_void(c.resolver, live::update_typed_text(*st, *keyboard, text));
}

// ---- meetings ----

core::Task<void> h_start_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) {
    inv.resolver.reject_text("the application state is not registered");
    co_return;
  }
  auto started = co_await live::start_meeting_recording(app, st);
  if (started) answer_string(inv.resolver, *started);
  else inv.resolver.reject_text(started.error());
}

core::Task<void> h_stop_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) {
    inv.resolver.reject_text("the application state is not registered");
    co_return;
  }
  auto stopped = co_await live::stop_meeting_recording(app, st);
  answer(inv.resolver, stopped);
}

core::Task<void> h_toggle_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto toggled = co_await live::toggle_meeting_recording(app);
  answer_void(inv.resolver, toggled);
}

core::Task<void> h_prepare_meeting_mode(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) {
    inv.resolver.reject_text("the application state is not registered");
    co_return;
  }
  auto models = app->state().try_get<models::ModelServices>();
  commands::MeetingPreparation context{st->model_loading_lock, st->current_model, st->pool, st->preferences(),
                                       models.get()};
  auto task = commands::prepare_meeting_mode(context);
  auto prepared = co_await std::move(task);
  if (prepared) answer_string(inv.resolver, *prepared);
  else inv.resolver.reject_text(prepared.error());
}

void h_get_meeting_transcripts(Call& c) {
  if (auto st = app_state_or_reject(c)) answer(c.resolver, live::get_meeting_transcripts(*st));
}

void h_unload_meeting_mode(Call& c) {
  if (auto st = app_state_or_reject(c)) answer_void(c.resolver, live::unload_meeting_mode(*st));
}
// ---- language models, cloud model listing, asynchronous settings ----

#define KELVRA_LLM(var)                 \
  auto var##_owner = app_state_or_reject(c);   \
  if (!var##_owner) return;             \
  const commands::LlmState var = commands::LlmState::of(*var##_owner, paths::app_data_dir())

void h_get_available_llms(Call& c) {
  KELVRA_LLM(st);
  answer(c.resolver, commands::get_available_llms(st));
}
void h_get_llm_model_status(Call& c) {
  KELVRA_LLM(st);
  answer_string(c.resolver, commands::get_llm_model_status(st));
}
void h_get_llm_usage_info(Call& c) {
  KELVRA_ARG(std::string, id, "modelId");
  KELVRA_LLM(st);
  // Every store object of the data folder shares the files' one owner, so a store of its own
  // is as good as the registered one.
  auto store = c.shell.state().try_get<automation::AutomationStore>();
  if (!store) store = std::make_shared<automation::AutomationStore>(paths::app_data_dir());
  answer(c.resolver, commands::get_llm_usage_info(st, *store, id));
}
void h_cancel_llm_download(Call& c) {
  KELVRA_LLM(st);
  answer_void(c.resolver, commands::cancel_llm_download(st, c.owner.get()));
}
void h_select_llm_model(Call& c) {
  KELVRA_ARG(std::string, id, "modelId");
  KELVRA_LLM(st);
  answer_void(c.resolver, commands::select_llm_model(st, id));
}
void h_delete_llm_model(Call& c) {
  KELVRA_ARG(std::string, id, "modelId");
  KELVRA_LLM(st);
  answer_void(c.resolver, commands::delete_llm_model(st, id));
}
void h_abort_llm_inference(Call& c) {
  KELVRA_LLM(st);
  commands::abort_llm_inference(st);
  c.resolver.resolve("null");
}
void h_fetch_cloud_models(Call& c) {
  KELVRA_ARG(std::string, provider, "provider");
  KELVRA_ARG(std::string, api_key, "apiKey");
  KELVRA_ARG(std::string, hostname, "hostname");
  answer(c.resolver, commands::fetch_cloud_models(provider, api_key, hostname));
}

void h_set_default_meeting_pipeline(Call& c) {
  KELVRA_OPT(std::string, id, "pipelineId");
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::set_default_meeting_pipeline(st, id));
}
void h_set_aec_tuning(Call& c) {
  KELVRA_ARG(std::string, noise, "noiseSuppression");
  KELVRA_ARG(std::string, echo, "echoSuppression");
  KELVRA_ARG(bool, transient, "transientSuppressor");
  KELVRA_ARG(bool, high_pass, "highPassFilter");
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::set_aec_tuning(st, noise, echo, transient, high_pass));
}
KELVRA_STRICT1(set_mixed_mode_enabled, bool, "enabled")
KELVRA_STRICT1(set_aec_mic_delay_ms, std::uint32_t, "delayMs")
KELVRA_STRICT1(set_show_conference_window, bool, "enabled")
void h_set_performance_setup_complete(Call& c) {
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::set_performance_setup_complete(st));
}
void h_set_cloud_config(Call& c) {
  KELVRA_ARG(std::string, provider, "provider");
  KELVRA_ARG(std::string, api_key, "apiKey");
  KELVRA_ARG(std::string, hostname, "hostname");
  KELVRA_ARG(std::string, model_id, "modelId");
  KELVRA_SETTINGS(st);
  answer_void(c.resolver, commands::set_cloud_config(st, provider, api_key, hostname, model_id));
}
void h_set_llm_gpu_settings(Call& c) {
  KELVRA_ARG(bool, enabled, "enabled");
  KELVRA_ARG(std::uint32_t, layers, "layers");
  KELVRA_ARG(std::string, model_id, "modelId");
  KELVRA_SETTINGS(st);
  const commands::LlmEngineSlots engine{st_owner->llm_engine, st_owner->llm_loaded_model_id};
  answer_void(c.resolver, commands::set_llm_gpu_settings(st, engine, enabled, layers, model_id));
}
void h_trigger_nuvrel_detection(Call& c) {
  KELVRA_SETTINGS(st);
  auto found = commands::trigger_nuvrel_detection(st);
  if (!found) return reject(c.resolver, found.error());
  if (!*found) return c.resolver.resolve("null"), void();
  answer_string(c.resolver, **found);
}
void h_set_performance_profile(Call& c) {
  KELVRA_ARG(std::string, profile, "profile");
  KELVRA_SETTINGS(st);
  answer(c.resolver, commands::set_performance_profile(st, profile, paths::app_data_dir()));
}

core::Task<void> h_set_apple_locale(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto locale = json::arg<std::string>(args, "locale", inv.command);
  if (!locale) {
    inv.resolver.reject_text(locale.error());
    co_return;
  }
  auto owner = app->state().try_get<app_state::AppState>();
  if (!owner) {
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
    co_return;
  }
  SettingsCall call(owner);
  commands::SpeechModelReselect reselect;
  if (auto services = app->state().try_get<models::ModelServices>()) {
    reselect = [services, app](std::string id) { return services->select_model(app, std::move(id)); };
  }
  auto task = commands::set_apple_locale(call.st, std::move(*locale), std::move(reselect));
  auto done = co_await std::move(task);
  answer_void(inv.resolver, done);
}

core::Task<void> h_download_llm_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = json::arg<std::string>(args, "modelId", inv.command);
  if (!id) {
    inv.resolver.reject_text(id.error());
    co_return;
  }
  auto owner = app->state().try_get<app_state::AppState>();
  if (!owner) {
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
    co_return;
  }
  auto task = models::download_llm_model(app, commands::llm_download_slots(owner), std::move(*id),
                                         commands::llm_file_lookup(paths::app_data_dir()));
  auto done = co_await std::move(task);
  answer_void(inv.resolver, done);
}

#undef KELVRA_LLM

// ---- subtitles ----

core::Task<void> h_start_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto start = live::start_subtitles(app);
  auto started = co_await std::move(start);
  answer_void(inv.resolver, started);
}

core::Task<void> h_stop_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto stop = live::stop_subtitles(app);
  auto stopped = co_await std::move(stop);
  answer(inv.resolver, stopped);
}

core::Task<void> h_toggle_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto toggle = toggle_subtitles(app);
  co_await std::move(toggle);
  inv.resolver.resolve("null");
}

void h_get_subtitles_info(Call& c) {
  auto st = app_state_or_reject(c);
  if (!st) return;
  auto registry = c.shell.state().try_get<models::ModelServices>();
  answer_value(c.resolver, live::get_subtitles_info(*st, registry.get()));
}

#undef KELVRA_ARG
#undef KELVRA_OPT
#undef KELVRA_SETTINGS
// ---- sign-in ----

// The sign-in commands' view of the state; nothing (and the call rejected) when the state or
// the run's sign-in service is not registered.
std::optional<commands::AuthContext> auth_context(shell::Shell& shell, std::shared_ptr<core::EventSink> events,
                                                  const shell::Resolver& resolver, const std::string& command) {
  auto st = shell.state().try_get<app_state::AppState>();
  auto sign_in = shell.state().try_get<oauth::SignIn>();
  if (!st || !sign_in) {
    reject(resolver, "state not managed for field `state` on command `" + command + "`: no state of type " +
                         (st ? "SignIn" : "AppState") + " has been registered");
    return std::nullopt;
  }
  auto open = [&shell](std::string_view url) -> std::expected<void, std::string> {
    if (auto opened = shell.open(url); !opened) return std::unexpected(opened.error());
    return {};
  };
  return commands::AuthContext{st->oauth_session, std::move(sign_in), std::move(events), std::move(open)};
}

void h_oauth_get_status(Call& c) {
  auto ctx = auth_context(c.shell, c.owner, c.resolver, c.command);
  if (ctx) answer(c.resolver, commands::oauth_get_status(*ctx));
}


// The asynchronous ones keep the shell alive through their handle for as long as they run.
template <auto Body>
core::Task<void> h_signed_in_task(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto ctx = auth_context(*app, app, inv.resolver, inv.command);
  if (!ctx) co_return;
  auto task = Body(std::move(*ctx));
  auto result = co_await std::move(task);
  if constexpr (std::is_same_v<decltype(result), std::expected<void, std::string>>) {
    answer_void(inv.resolver, result);
  } else {
    answer(inv.resolver, result);
  }
}
constexpr auto h_oauth_login = &h_signed_in_task<&commands::oauth_login>;
constexpr auto h_oauth_logout = &h_signed_in_task<&commands::oauth_logout>;
constexpr auto h_oauth_load_session = &h_signed_in_task<&commands::oauth_load_session>;

void h_destroy_window(Call& c) {
  auto label = json::arg<std::string>(c.args, "label", c.command);
  if (!label) return reject(c.resolver, label.error());
  answer_void(c.resolver, commands::destroy_window(c.shell, *label));
}

void h_get_system_info(Call& c) { answer_value(c.resolver, get_system_info()); }

core::Task<void> h_show_main_at(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto view = json::arg<std::string>(args, "view", inv.command);
  if (!view) {
    inv.resolver.reject_text(view.error());
    co_return;
  }
  auto task = commands::show_main_at(app, std::move(*view));
  auto shown = co_await std::move(task);
  answer_void(inv.resolver, shown);
}

core::Task<void> h_open_url(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto url = json::arg<std::string>(args, "url", inv.command);
  if (!url) {
    inv.resolver.reject_text(url.error());
    co_return;
  }
  const commands::UrlOpen open = [&app](std::string_view address) -> std::expected<void, std::string> {
    if (auto opened = app->open(address); !opened) return std::unexpected(opened.error());
    return {};
  };
  std::expected<void, std::string> done;
  co_await core::blocking([&] { done = commands::open_url(open, *url); });
  answer_void(inv.resolver, done);
}

core::Task<void> h_oauth_get_access_token(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto ctx = auth_context(*app, app, inv.resolver, inv.command);
  if (!ctx) co_return;
  auto task = commands::oauth_get_access_token(std::move(*ctx));
  auto result = co_await std::move(task);
  if (result) {
    answer_string(inv.resolver, *result);
  } else {
    inv.resolver.reject_text(result.error());
  }
}

// ---- devices ----

std::optional<commands::DeviceState> device_state(Call& c) {
  auto st = app_state_or_reject(c);
  if (!st) return std::nullopt;
  return commands::DeviceState{st->device_watcher,
                               {st->prefs_audio, st->meeting_mode_active, st->dual_audio_capturer, st->recorder},
                               std::weak_ptr<core::EventSink>(c.owner),
                               audio::audio_host()};
}

void h_get_input_devices(Call& c) {
  if (auto st = device_state(c)) answer(c.resolver, commands::get_input_devices(*st));
}

void h_set_input_device(Call& c) {
  auto name = json::arg<std::string>(c.args, "deviceName", c.command);
  if (!name) return reject(c.resolver, name.error());
  if (auto st = device_state(c)) answer_void(c.resolver, commands::set_input_device(*st, *name));
}

void h_start_device_watcher(Call& c) {
  if (auto st = device_state(c)) answer_void(c.resolver, commands::start_device_watcher(*st));
}

void h_stop_device_watcher(Call& c) {
  if (auto st = device_state(c)) answer_void(c.resolver, commands::stop_device_watcher(*st));
}

// ---- speech models ----

// Called like the synchronous commands, but answers from a task of its own: the models
// folder is read on the blocking pool.
core::Task<void> h_get_models(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  std::vector<recognizers::ModelInfo> list;
  std::optional<std::string> failure;
  try {
    co_await core::blocking([&] { list = commands::get_models(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    inv.resolver.reject_text("Task join error: " + *failure);
    co_return;
  }
  answer_value(inv.resolver, list);
}

void h_delete_model(Call& c) {
  auto id = json::arg<std::string>(c.args, "modelId", c.command);
  if (!id) return reject(c.resolver, id.error());
  auto st = app_state_or_reject(c);
  if (!st) return;
  answer_void(c.resolver, commands::delete_model(*id, st->current_model, *c.owner));
}

void h_cancel_download(Call& c) {
  auto st = app_state_or_reject(c);
  if (!st) return;
  answer_void(c.resolver, commands::cancel_download(*st));
}

// ---- exit, tooltip, permissions, prompts, re-processing ----

// Never answers: the process ends inside the sequence. Tests register their own hooks.
core::Task<void> h_exit_app(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  ShutdownHooks hooks;
  if (auto registered = app->state().try_get<ShutdownHooks>()) hooks = *registered;
  auto sequence = exit_app(app, std::move(hooks));
  co_await std::move(sequence);
  (void)inv;
}

core::Task<void> h_show_tooltip(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto text = json::arg<std::string>(args, "text", inv.command);
  if (!text) {
    inv.resolver.reject_text(text.error());
    co_return;
  }
  auto x = json::arg<double>(args, "x", inv.command);
  if (!x) {
    inv.resolver.reject_text(x.error());
    co_return;
  }
  auto y = json::arg<double>(args, "y", inv.command);
  if (!y) {
    inv.resolver.reject_text(y.error());
    co_return;
  }
  auto task = commands::show_tooltip(app, std::move(*text), *x, *y);
  auto shown = co_await std::move(task);
  answer_void(inv.resolver, shown);
}

core::Task<void> h_hide_tooltip(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  (void)co_await app->on_main([&] { commands::hide_tooltip(*app); });
  inv.resolver.resolve("null");
}

core::Task<void> h_request_permission(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json args) {
  auto type = json::arg<std::string>(args, "permissionType", inv.command);
  if (!type) {
    inv.resolver.reject_text(type.error());
    co_return;
  }
  answer(inv.resolver, commands::request_permission(*type));
}

#undef KELVRA_STRICT1
#undef KELVRA_STRICT1_STATE_FIRST
#undef KELVRA_LENIENT1

// One line per command; a null handler is not built yet and is declined like an unknown name.
const Route kRoutes[] = {
#include "dispatcher_routes.inc"
};

// The command areas' tables.
using RouteTable = std::span<const Route> (*)();
constexpr RouteTable kAreas[] = {
    &commands::onboarding_routes, &commands::history_routes,    &commands::transcript_routes,
    &commands::cache_routes,      &commands::jobs_routes,       &commands::ai_prompts_routes,
    &commands::reprocessing_routes,
};

const Route* find_route(std::string_view name) {
  for (RouteTable area : kAreas)
    for (const Route& r : area())
      if (r.name == name) return &r;
  for (const Route& r : kRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

bool is_routed(std::string_view name, CommandKind* kind) {
  const Route* r = find_route(name);
  if (r != nullptr && kind != nullptr) *kind = r->kind;
  return r != nullptr;
}

std::expected<void, std::string> update_global_shortcut(shell::HotkeyManager& manager, shell::GlobalShortcuts& shortcuts,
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

shell::InvokeHandler make_invoke_handler(std::weak_ptr<shell::Shell> weak, DispatcherHooks hooks) {
  auto shared_hooks = std::make_shared<const DispatcherHooks>(std::move(hooks));
  return [weak, shared_hooks](shell::Invocation inv) -> bool {
    // The shell loads only the embedded pages; a call from anywhere else is declined whatever
    // its name, so that a foreign page learns nothing and runs nothing.
    if (!shell::is_own_page_uri(inv.page_uri)) {
      core::log_warn(kDispatcherTarget, "refused command {} from {}", inv.command,
                     inv.page_uri.empty() ? std::string_view("an unknown page") : std::string_view(inv.page_uri));
      return false;
    }
    const Route* route = find_route(inv.command);
    if (route == nullptr || !route->built()) return false;
    // This runs on the shell's main thread, inside its dispatch. Whoever is answered may let go
    // of the shell at once, so the share taken here is gone before any answer goes out:
    // otherwise the last share could go here, and the shell be destroyed under its own loop.
    auto app = weak.lock();
    if (!app) return false;
    auto args = json::parse(inv.args_json);
    if (!args) {
      app.reset();
      inv.resolver.reject_text("invalid args for command `" + inv.command + "`: " + args.error());
      return true;
    }
    if (route->async != nullptr) {
      // The task holds the shell for as long as it runs, and ends on a worker.
      auto body = [app = std::move(app), handler = route->async, inv = std::move(inv), a = std::move(*args)]() mutable {
        return handler(std::move(app), std::move(inv), std::move(a));
      };
      auto handle = core::spawn(std::move(body));
      (void)handle;  // detached: the task answers through the resolver
      return true;
    }
    // A synchronous handler answers into a holder; the answer is passed on once the call,
    // and this share, have gone.
    std::optional<std::pair<bool, std::string>> reply;
    {
      shell::Resolver held([&reply](bool ok, std::string json) { reply.emplace(ok, std::move(json)); }, inv.command);
      Call call{*app, *shared_hooks, inv.command, *args, held, app};
      route->sync(call);
    }
    app.reset();
    if (reply) {
      if (reply->first) {
        inv.resolver.resolve(std::move(reply->second));
      } else {
        inv.resolver.reject(std::move(reply->second));
      }
    }
    return true;
  };
}

}  // namespace kelvra::app
