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
KELVRA_STRICT1(set_dictation_finals_only, bool, "enabled")
KELVRA_STRICT1(set_offline_model_path_override, std::string, "path")
KELVRA_STRICT1(set_shortcuts, std::string, "shortcuts")
KELVRA_STRICT1(set_use_offline_model_for_meetings, bool, "enabled")
KELVRA_STRICT1(set_use_offline_model_for_file_upload, bool, "enabled")
KELVRA_STRICT1(set_use_offline_model_for_watch_folders, bool, "enabled")

KELVRA_LENIENT1(set_convert_numbers_enabled, bool, "enabled")
KELVRA_LENIENT1(set_enable_audio_recording, bool, "enabled")
KELVRA_LENIENT1(set_enable_voice_io_dictation, bool, "enabled")
KELVRA_LENIENT1(set_enable_voice_io_meetings, bool, "enabled")
KELVRA_LENIENT1(set_enable_software_aec_dictation, bool, "enabled")
KELVRA_LENIENT1(set_enable_software_aec_meetings, bool, "enabled")
KELVRA_LENIENT1(set_linux_audio_capture_method, std::string, "method")

// ---- asynchronous settings ----

KELVRA_STRICT1(set_mixed_mode_enabled, bool, "enabled")
KELVRA_STRICT1(set_aec_mic_delay_ms, std::uint32_t, "delayMs")
KELVRA_STRICT1(set_show_conference_window, bool, "enabled")

#undef KELVRA_ARG
#undef KELVRA_OPT
#undef KELVRA_SETTINGS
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
    &commands::cloud_models_routes, &commands::model_routes,    &commands::settings_routes,
    &app_routes,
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
