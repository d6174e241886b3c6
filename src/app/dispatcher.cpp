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
#include "app/app_routes.hpp"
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

// ---- asynchronous settings ----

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


#undef KELVRA_ARG
#undef KELVRA_OPT
#undef KELVRA_SETTINGS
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
    &commands::onboarding_routes, &commands::history_routes,     &commands::transcript_routes,
    &commands::cache_routes,      &commands::jobs_routes,        &commands::ai_prompts_routes,
    &commands::reprocessing_routes, &commands::windows_routes,   &commands::dictation_routes,
    &commands::meetings_routes,   &commands::subtitles_routes,   &commands::device_routes,
    &commands::auth_routes,       &commands::file_transcription_routes, &commands::llm_routes,
    &commands::cloud_models_routes, &commands::model_routes,    &app_routes,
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
