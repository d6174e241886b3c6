#pragma once
// The setup step: what the start-up hands to the window shell, run once on the main thread
// when the event loop is up and the configured windows exist. It restores the toolbar's
// place, migrates old data, removes superseded models once, restores the sign-in session,
// registers the automation states, starts the idle threads and the start-up tasks, registers
// the default global shortcut, shows the toolbar (once the first-run wizard is done), opens
// the main window and builds the tray. Slow work runs in tasks; the step only starts them.
//
// The subsystems it drives that live elsewhere come in through SetupServices, so that tests
// (and later the real implementations) can stand in for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/idle_housekeeping.hpp"
#include "app/shutdown.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::models {
class ModelServices;
}
namespace kelvra::oauth {
class SessionStartup;
struct SignIn;
}
namespace kelvra::automation {
class AutomationStartup;
}
namespace kelvra::records {
struct TokenSet;
}

namespace kelvra::app {

inline constexpr std::chrono::seconds kAlwaysOnRestoreDelay{2};

struct SetupServices {
  std::shared_ptr<models::ModelServices> models;
  std::shared_ptr<oauth::SessionStartup> session;
  std::shared_ptr<automation::AutomationStartup> automation;
  // Moves the data of older releases into the data folder.
  std::function<void()> migrate_legacy_data;
  // Start the idle threads; the step detaches what they return. A failure to start one
  // throws std::system_error.
  std::function<std::thread(LlmIdleInputs)> start_llm_idle;
  std::function<std::thread(SpeechIdleInputs)> start_speech_idle;
  // Starts the cache clean-up on a detached thread (std::system_error when it cannot).
  std::function<void()> start_cache_cleanup;
  // Lays out the program's built-in speech model in the models folder, returning what went
  // wrong; run before the start-up model load when no streaming model is installed, so that a
  // first start dictates without a download. None: nothing is laid out.
  std::function<core::TextResult<void>()> lay_out_builtin_model;
  // The tray's Quit.
  ShutdownHooks shutdown;
};

// The program's model services and automation start-up, the real migrations and threads, and
// the session kept by the sign-in service (none without one).
SetupServices default_setup_services(std::shared_ptr<oauth::SignIn> sign_in);

// The hook for shell.set_setup. The shell is held weakly; the step and its tasks take a
// strong handle while they run.
shell::SetupHook make_setup_hook(std::weak_ptr<shell::Shell> app, SetupServices services);

// The step itself, on the main thread. Its only error is a tray that cannot be built, or a
// thread that cannot be started.
shell::ShellResult<void> run_setup_step(const std::shared_ptr<shell::Shell>& app, const SetupServices& services);

// Whether a cached session should be refreshed at start: it expires (with the minute of
// margin) by now, and it can be refreshed.
bool session_needs_refresh(const records::TokenSet& session, std::int64_t now_unix_seconds);

// The start-up tasks.
// What a run that was killed left behind: the temporary files of its unfinished downloads,
// and meetings that ended without their history entry (listed in the history, not deleted).
core::Task<void> clean_up_after_killed_run(std::shared_ptr<shell::Shell> app, std::shared_ptr<app_state::AppState> state);
core::Task<void> restore_always_on_at_startup(std::shared_ptr<shell::Shell> app);
// Lays out the built-in model when no streaming model is installed (and a way to is given),
// then loads the configured model.
core::Task<void> prepare_model_at_startup(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models,
                                          std::function<core::TextResult<void>()> lay_out_builtin_model);
core::Task<void> load_model_at_startup(std::shared_ptr<shell::Shell> app, std::shared_ptr<models::ModelServices> models);
core::Task<void> open_main_window_at_startup(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::app
