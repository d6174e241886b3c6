/*
 * Carries out the program's start-up step inside the shell's setup hook and supplies the services
 * it uses. The step runs on one path: migrations and model clean-up finish in place, while slow
 * work such as the session refresh, the model load and the main window goes to spawned tasks or
 * detached threads. Settings are read from the shared application state under short locks. A
 * missing state, or a failure in automation, thread creation or the tray, is returned as the
 * hook's error; many lesser failures are only logged and the start goes on.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_helpers.hpp"
#include "app/automation_startup.hpp"
#include "app_state/app_state.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "window-shell/geometry/window_state.hpp"
#include "window-shell/hotkey_manager.hpp"
#include "app/memory.hpp"
#include "app/tray.hpp"
#include "automation/startup_states.hpp"
#include "commands/auth.hpp"
#include "commands/cache.hpp"
#include "commands/configured_model.hpp"
#include "models/model_services.hpp"
#include "models/registry.hpp"
#include "live/recording_modes.hpp"
#include "commands/settings.hpp"
#include "commands/windows.hpp"
#include "core/debug_text.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "download/download.hpp"
#include "live/meeting_recovery.hpp"
#include "paths/app_paths.hpp"
#include "oauth/session_store.hpp"
#include "oauth/startup_session.hpp"
#include "paths/legacy_migration.hpp"
#include "records/sign_in.hpp"
#include "recognizers/turn_detector.hpp"
#include "state/preferences.hpp"

namespace kelvra::app {

namespace {

using detail::bool_text;
using detail::info;

// The task handle is dropped, so nobody here waits for the result. The bodies passed in call
// coroutines whose parameters are taken by value, so the shared pointers handed over live in the
// coroutine's frame.
template <class Body>
void spawn_task(Body body) {
  (void)core::spawn(std::move(body));
}

// Only the position is settled here; show_toolbar_when_ready decides about showing it at the end
// of the step. A missing toolbar or a failed visibility query is logged and does not stop the
// setup.
void restore_toolbar_place(shell::Shell& app) {
  info("[DEBUG-WIN] Checking for existing windows...");
  auto toolbar = app.get_window("toolbar");
  if (!toolbar) {
    info("[DEBUG-WIN] WARNING: Toolbar window NOT FOUND!");
    return;
  }
  core::log_info(core::kRootTarget, "[DEBUG-WIN] Found toolbar window: {}", toolbar->label());
  if (auto visible = toolbar->is_visible()) {
    core::log_info(core::kRootTarget, "[DEBUG-WIN] Toolbar is_visible: {}", bool_text(*visible));
  } else {
    core::log_info(core::kRootTarget, "[DEBUG-WIN] Toolbar is_visible ERROR: {}", visible.error());
  }
  // Left to the window manager, the pill lands at the top-left, over the title bars and the
  // headers of the windows opened after it.
  if (!shell::geometry::restore_window_state(app, *toolbar, shell::geometry::restore_flags_for("toolbar")))
    shell::geometry::place_at_bottom_centre(app, *toolbar);
}

// Does its work while the saved flag is false. If the active model is among the deleted ones, the
// first remaining streaming model takes its place: with active "a", deleted {"a"} and remaining
// {"b", "c"}, the active id becomes "b"; with none remaining it becomes empty. An active id that
// was not deleted stays as it is.
void clean_up_models_once(app_state::AppState& state, models::ModelServices& models) {
  if (core::lock_or_recover(state.prefs_general)->models_canonical_cleanup_done) return;
  info("[ModelCleanup] Running one-time non-canonical model cleanup");
  const models::ModelCleanupResult cleaned = models.cleanup_non_canonical_models();
  if (!cleaned.deleted_ids.empty()) {
    // This guard lives until the end of the enclosing block, so the comparison and the replacement
    // happen under one lock, and it is released before the preferences are gathered for saving.
    auto prefs = core::lock_or_recover(state.prefs_models);
    const std::optional<std::string> old = prefs->active_model_id;
    if (old && std::ranges::find(cleaned.deleted_ids, *old) != cleaned.deleted_ids.end()) {
      std::optional<std::string> replacement;
      if (!cleaned.remaining_streaming_ids.empty()) replacement = cleaned.remaining_streaming_ids.front();
      core::log_info(core::kRootTarget, "[ModelCleanup] Active model deleted; resetting active_model_id {} -> {}",
                     core::debug_option(old), core::debug_option(replacement));
      prefs->active_model_id = std::move(replacement);
    }
  }
  // Set even when nothing was deleted, and before the preferences are gathered, so that one save
  // covers both the flag and a changed active id.
  core::lock_or_recover(state.prefs_general)->models_canonical_cleanup_done = true;
  if (auto saved = state::persist_preferences(state.preferences()); !saved) {
    core::log_error(core::kRootTarget, "[ModelCleanup] Failed to persist cleanup flag: {}", saved.error());
  }
}

// Three outcomes: a failed load is logged and leaves the slot alone, an empty cache leaves it
// alone silently, and a stored session is put in the slot at once, even if it has expired. An
// expired one is then refreshed by a task, so the start does not wait for it.
void restore_session(const std::shared_ptr<shell::Shell>& app, app_state::AppState& state,
                     const std::shared_ptr<oauth::SessionStartup>& session) {
  auto loaded = session->load_session_cache();
  if (!loaded) {
    core::log_warn(core::kRootTarget, "[oauth] startup session load failed: {}", loaded.error());
    return;
  }
  if (!*loaded) return;
  const records::TokenSet tokens = **loaded;
  *core::lock_or_recover(*state.oauth_session, "oauth_session") = tokens;
  // Past this check the refresh token is known to be present, which the dereference in the next
  // statement relies on.
  if (!session_needs_refresh(tokens, records::unix_seconds_now())) return;
  auto body = [app, session, refresh = *tokens.refresh_token]() {
    return session->restore_session_at_startup(app, refresh);
  };
  spawn_task(std::move(body));
}

// The store is registered first and later shared with the job queue. The watchers are started
// through the local pointer before it is moved into the registry, so a watcher state whose start
// failed is never registered. Either error goes back to run_setup_step, which ends the setup with
// it.
shell::ShellResult<void> register_automation(const std::shared_ptr<shell::Shell>& app,
                                             automation::AutomationStartup& automation) {
  auto store = automation.create_store();
  if (!store) return shell::shell_error(std::string(automation::kCreateDataDirFailed));
  app->state().manage(store);
  auto watchers = automation.create_watcher_state(app);
  if (auto started = automation.start_folder_watchers(*watchers); !started) return shell::shell_error(started.error());
  app->state().manage(std::move(watchers));
  app->state().manage(automation.create_job_queue(app, store));
  return {};
}

// Both guards are held until the function returns, so the values printed from each group belong to
// one moment. Keep slow work out of here, since other users of these settings wait meanwhile.
void log_settings_dump(app_state::AppState& state) {
  auto vad = core::lock_or_recover(state.prefs_vad);
  auto models = core::lock_or_recover(state.prefs_models);
  info("========== LOADED SETTINGS DUMP ==========");
  core::log_info(core::kRootTarget,
                 "VAD: enabled={}, threshold_ms={}, sensitivity={}, min_speech_duration={}, silence_padding_ms={}",
                 bool_text(vad->vad_enabled), vad->vad_threshold_ms, commands::display_f32(vad->vad_sensitivity),
                 commands::display_f32(vad->vad_min_speech_duration), vad->vad_silence_padding_ms);
  core::log_info(core::kRootTarget, "SNR: enabled={}, threshold_db={}", bool_text(vad->snr_enabled),
                 commands::display_f32(vad->snr_threshold_db));
  core::log_info(core::kRootTarget, "Models: turn_detection={}, force_endpoint_reset={}",
                 bool_text(models->turn_detection_enabled), bool_text(models->force_endpoint_reset));
  core::log_info(core::kRootTarget, "Sherpa: decoding_method={}, enable_endpoint={}", models->decoding_method,
                 bool_text(models->enable_endpoint));
  core::log_info(core::kRootTarget, "Sherpa Rules: rule1={}, rule2={}, rule3={}, max_paths={}",
                 commands::display_f32(models->rule1_min_trailing_silence),
                 commands::display_f32(models->rule2_min_trailing_silence),
                 commands::display_f32(models->rule3_min_utterance_length), models->max_active_paths);
  info("===========================================");
}

// The shortcut is copied out, so the general settings are unlocked again before the hotkey manager
// is locked. A refused shortcut is logged only, and the program starts without it.
void register_default_shortcut(shell::Shell& app, app_state::AppState& state) {
  const std::string shortcut = core::lock_or_recover(state.prefs_general)->current_shortcut;
  core::log_info(core::kRootTarget, "DEBUG: Registering default shortcut: {}", shortcut);
  auto manager = core::lock_or_recover(state.hotkey_manager);
  if (auto registered = commands::update_global_shortcut(*manager, app.shortcuts(), shortcut); !registered) {
    core::log_error(core::kRootTarget, "Failed to register default shortcut: {}", registered.error());
  }
}

// Until the first run is completed the toolbar is not shown here. Afterwards showing and focusing
// are tried separately: a failed show does not prevent the focus request, and neither failure ends
// the setup.
void show_toolbar_when_ready(shell::Shell& app, app_state::AppState& state) {
  const bool done = core::lock_or_recover(state.prefs_general)->first_run_completed;
  core::log_info(core::kRootTarget, "[DEBUG-WIN] Non-macOS: Checking toolbar visibility (first_run_completed={})...",
                 bool_text(done));
  if (!done) {
    info("[DEBUG-WIN] First run not completed - hiding toolbar until wizard finishes");
    return;
  }
  auto toolbar = app.get_window("toolbar");
  if (!toolbar) {
    info("[DEBUG-WIN] ERROR: Toolbar window not found after setup!");
    return;
  }
  info("[DEBUG-WIN] Found toolbar window, attempting to show...");
  if (auto shown = toolbar->show()) info("[DEBUG-WIN] Toolbar show() succeeded");
  else core::log_info(core::kRootTarget, "[DEBUG-WIN] Toolbar show() FAILED: {}", shown.error());
  if (auto focused = toolbar->set_focus()) info("[DEBUG-WIN] Toolbar set_focus() succeeded");
  else core::log_info(core::kRootTarget, "[DEBUG-WIN] Toolbar set_focus() FAILED: {}", focused.error());
}

// Starts a thread through the hook and lets it go; the hook's failure becomes the message.
template <class Start, class Inputs>
shell::ShellResult<void> start_detached(const Start& start, Inputs inputs, std::string_view what) {
  // Only a std::system_error, which std::thread throws when no thread can be started, becomes a
  // returned error; other exceptions pass through. With "spawn llm-idle-timeout thread" as the
  // description, the message is that text, a colon and the system's reason.
  try {
    std::thread t = start(std::move(inputs));
    // Destroying a joinable std::thread terminates the program, so a running one is detached
    // before t goes out of scope. A hook may also return an empty thread, which counts as success.
    if (t.joinable()) t.detach();
  } catch (const std::system_error& e) {
    return shell::shell_error(fmt::format("{}: {}", what, e.what()));
  }
  return {};
}

// The session kept in the system's credential store, through the run's sign-in service.
class StoredSession final : public oauth::SessionStartup {
 public:
  explicit StoredSession(std::shared_ptr<oauth::SignIn> sign_in) : sign_in_(std::move(sign_in)) {}

  // The store's error is turned into text. A successful result may still hold an empty optional,
  // which restore_session takes as no stored session.
  core::TextResult<std::optional<oauth::TokenSet>> load_session_cache() override {
    auto loaded = sign_in_->store->load();
    if (!loaded) return std::unexpected(loaded.error().display());
    return std::move(*loaded);
  }

  // The refresh reads the set from the slot again under the sign-in's refresh lock, so that a
  // sign-in or sign-out that came first is not undone.
  core::Task<void> restore_session_at_startup(std::shared_ptr<shell::Shell> app, std::string) override {
    // The state is looked up when the task runs, and without it there is no slot to refresh. The
    // context shares the slot that restore_session filled.
    auto state = app->state().try_get<app_state::AppState>();
    if (!state) co_return;
    commands::AuthContext ctx{state->oauth_session, sign_in_, app, {}};
    co_await commands::restore_session_at_startup(std::move(ctx));
  }

 private:
  std::shared_ptr<oauth::SignIn> sign_in_;
};

}  // namespace

// An expired session without a refresh token gives false, as there is nothing to refresh it with;
// so does one that has a token but has not expired.
bool session_needs_refresh(const records::TokenSet& session, std::int64_t now_unix_seconds) {
  return session.refresh_token.has_value() && records::is_expired(session, now_unix_seconds);
}

// The session service is set with or without a sign-in, because restore_session calls it without a
// check. The step that lays out the built-in model is not assigned here: main adds it before the
// services go into the hook, and prepare_model_at_startup skips it when empty.
SetupServices default_setup_services(std::shared_ptr<oauth::SignIn> sign_in) {
  SetupServices s;
  s.models = std::make_shared<models::InstalledModels>();
  if (sign_in) {
    s.session = std::make_shared<StoredSession>(std::move(sign_in));
  } else {
    s.session = std::make_shared<oauth::NoSessionCache>();
  }
  s.automation = make_automation_startup();
  s.migrate_legacy_data = [] { paths::migrate_legacy_data(); };
  s.start_llm_idle = [](LlmIdleInputs in) { return start_llm_idle_unload(std::move(in)); };
  s.start_speech_idle = [](SpeechIdleInputs in) { return start_memory_housekeeping(std::move(in)); };
  s.start_cache_cleanup = [] { commands::start_cache_cleanup(); };
  return s;
}

// The shell stores this hook, so a strong pointer captured here would make the shell own itself.
// The weak one is locked for the length of the step, and the tasks spawned there take their own
// strong copies.
shell::SetupHook make_setup_hook(std::weak_ptr<shell::Shell> weak, SetupServices services) {
  return [weak = std::move(weak), services = std::move(services)](shell::Shell&) -> shell::ShellResult<void> {
    auto app = weak.lock();
    if (!app) return shell::shell_error("the window shell is gone");
    return run_setup_step(app, services);
  };
}

// The order matters: the state must be registered before the hook runs, and an early return skips
// everything after it, including the toolbar, the main window and the tray. Tasks and threads
// already started are not called back by such a return.
shell::ShellResult<void> run_setup_step(const std::shared_ptr<shell::Shell>& app, const SetupServices& services) {
  info("[DEBUG-WIN] ========== SETUP HOOK STARTED ==========");
  info("[DEBUG-WIN] App started, entering setup hook...");
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) return shell::shell_error("the application state is not registered");

  // Installed before the first task is spawned, so that the reporter is in place for errors from
  // background work. Main removes it again after the shell's loop has ended.
  core::install_background_error_reporter(std::make_shared<core::BackgroundErrorReporter>(app));
  // The live modes find the model registry in the state registry.
  if (services.models && !app->state().try_get<models::ModelServices>()) app->state().manage(services.models);
  restore_toolbar_place(*app);

  info("[DEBUG-WIN] Migrating models if needed...");
  // The two migrations and the clean-up run to their end, in this order, before the model task is
  // spawned further down. That task therefore does not list or load models while the clean-up is
  // still deleting some.
  services.models->migrate_legacy_models();
  info("[DEBUG-WIN] Migrating storage paths if needed...");
  if (services.migrate_legacy_data) services.migrate_legacy_data();
  clean_up_models_once(*state, *services.models);

  restore_session(app, *state, services.session);

  {
    // Both flags are read under one lock, which is released before the task is spawned. Always-on
    // mode enabled by a user whose first run is not completed is not restored.
    auto general = core::lock_or_recover(state->prefs_general);
    const bool restore = general->always_on_enabled && general->first_run_completed;
    general.unlock();
    if (restore) spawn_task([app] { return restore_always_on_at_startup(app); });
  }

  if (auto r = register_automation(app, *services.automation); !r) return r;
  // Spawned because searching folders for leftovers could hold up the start; nothing later in this
  // step depends on its result.
  spawn_task([app, state] { return clean_up_after_killed_run(app, state); });

  if (auto r = start_detached(services.start_llm_idle, LlmIdleInputs::from(*state), "spawn llm-idle-timeout thread"); !r)
    return r;
  if (auto r = start_detached(services.start_speech_idle, SpeechIdleInputs::from(app, state),
                              "spawn asr-idle-timeout thread");
      !r)
    return r;

  // The settings are logged after the clean-up, so a replaced active model is already in effect.
  // The collection then follows the migrations and comes before the model task is spawned.
  log_settings_dump(*state);
  collect_memory("post-startup");

  // The lambda copies the members it needs, because services is only a reference and the task may
  // run after this function has returned.
  spawn_task([app, models = services.models, lay_out = services.lay_out_builtin_model] {
    return prepare_model_at_startup(app, models, lay_out);
  });

  register_default_shortcut(*app, *state);
  show_toolbar_when_ready(*app, *state);

  info("[DEBUG-WIN] Opening main window on startup");
  spawn_task([app] { return open_main_window_at_startup(app); });

  // This hook returns no thread to detach, so start_detached does not fit, but a thread that
  // cannot be started is turned into a setup error in the same way.
  try {
    services.start_cache_cleanup();
  } catch (const std::system_error& e) {
    return shell::shell_error(fmt::format("failed to spawn thread: {}", e.what()));
  }

  info("[DEBUG-WIN] Updating tray menu initially...");
  schedule_tray_refresh(app);
  return build_tray(app, services.shutdown);
}

// The lambda may capture by reference: the parameters live in this coroutine's frame, which stays
// suspended until the blocking work is done. The results of all three calls are dropped, so one
// that reports a failure does not keep the next from running.
core::Task<void> clean_up_after_killed_run(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state) {
  co_await core::blocking([&] {
    const paths::AppPaths& where = paths::app_paths();
    // The data root holds the models and the runtime fetched in place of the program's; the
    // turn detector's files lie in the profile folder.
    (void)download::remove_stale_temporaries(paths::app_data_dir());
    (void)download::remove_stale_temporaries(recognizers::turn_detector_dir());
    (void)live::recover_unlisted_meetings(state->history_store, where.recordings_dir, app.get());
  });
}

// The modes are looked up after the delay, so the registry's content at that moment counts. The
// task's shell pointer keeps the shell alive through the wait.
core::Task<void> restore_always_on_at_startup(std::shared_ptr<shell::Shell> app) {
  co_await core::sleep_for(kAlwaysOnRestoreDelay);
  info("[STARTUP] Restoring Always-On mode from settings...");
  auto modes = app->state().try_get<live::RecordingModes>();
  if (!modes) co_return;
  auto toggled = co_await modes->toggle_always_on_dictation();
  if (toggled) info("[STARTUP] Always-On mode restored successfully");
  else core::log_error(core::kRootTarget, "[STARTUP] Failed to restore Always-On mode: {}", toggled.error());
}

// The test looks for a streaming model, not for just any model: with only other types installed,
// the built-in one is still laid out. This finishes before the load begins, so the load can find
// the new files. If laying out fails, the error is logged and the load is tried all the same.
core::Task<void> prepare_model_at_startup(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models,
                                          std::function<core::TextResult<void>()> lay_out_builtin_model) {
  if (lay_out_builtin_model) {
    co_await core::blocking([&] {
      const auto installed = models::list_models();
      const bool any_streaming = std::ranges::any_of(installed, [](const recognizers::ModelInfo& m) {
        return m.model_type == records::ModelType::StreamingTransducer;
      });
      // Leaves only the lambda; the coroutine goes on to load the configured model.
      if (any_streaming) return;
      info("[STARTUP] No speech model installed - laying out the built-in model");
      if (auto laid = lay_out_builtin_model(); !laid)
        core::log_error(core::kRootTarget, "[STARTUP] Could not lay out the built-in model: {}", laid.error());
    });
  }
  co_await load_model_at_startup(std::move(app), std::move(models));
}

core::Task<void> load_model_at_startup(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models) {
  info("[STARTUP] Async model loading task started");
  co_await commands::load_configured_model(std::move(app), std::move(models));
}

// Runs as a task but does its window work on the main thread. A failure is logged inside the
// lambda and does not reach the setup step, which may have returned by then.
core::Task<void> open_main_window_at_startup(std::shared_ptr<shell::Shell> app) {
  // Made and shown in one turn of the main loop: a second turn would wait behind the work the
  // new web view queues there, and the window would appear that much later.
  co_await app->on_main([&] {
    auto made = commands::ensure_window_exists(*app, "main");
    if (!made) {
      core::log_error(core::kRootTarget, "[DEBUG-WIN] Failed to create main window: {}", made.error());
      return;
    }
    // Looked up again by label, as the window may be gone even though the call above succeeded.
    auto main = app->get_window("main");
    if (!main) return;
    (void)main->show();
    (void)main->set_focus();
    info("[DEBUG-WIN] Main window opened successfully");
  });
}

}  // namespace kelvra::app
