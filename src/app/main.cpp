// Entry point: only wires the libraries together.

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <variant>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "app/cli.hpp"
#include "live/dictation_toggle.hpp"
#include "app/tray.hpp"
#include "oauth/session_store.hpp"
#include "platform/credential_store.hpp"
#include "platform/time_limited_credential_store.hpp"
#include "app/startup.hpp"
#include "automation/pipeline_store.hpp"
#include "platform/stack_thread.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "dist/embedded_pages.hpp"
#include "app/logging.hpp"
#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"
#include "window-shell/gtk/gtk_shell.hpp"
#include "window-shell/gtk/instance_guard.hpp"
#include "app/window_events.hpp"
#include "app/second_instance.hpp"
#include "commands/windows.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "app/dispatcher.hpp"
#include "app/mode_ui.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "app/tray.hpp"
#include "live/recording_modes.hpp"
#include "platform/keyboard.hpp"
#include "commands/save_dialog_paths.hpp"

using namespace kelvra;

namespace {

// The window shell's configuration: identity, windows and the embedded pages.
constexpr std::string_view kAppId = "nuvrel-kelvra";

std::filesystem::path instance_fallback_dir() { return paths::app_data_dir() / "single-instance"; }

shell::gtk::GtkShellConfig build_shell_config(const std::filesystem::path& web_data_dir) {
  shell::gtk::GtkShellConfig config;
  config.app_id = std::string(kAppId);
  config.pages = dist::embedded_pages();
  config.windows = commands::configured_windows();
  config.web_data_dir = web_data_dir;
  config.instance_dir = instance_fallback_dir();
  // The hidden toolbar and tooltip pages wait for their windows' first show.
  config.lead_window = "main";
  config.page_loaded = [](const std::string& label) { core::log_debug(core::kRootTarget, "window {}: page loaded", label); };
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // Never run as an elevated administrator: start again as the user, or go on with a warning.
  if (app::relaunch_if_elevated(app::system_elevation_platform(), app::write_to_stderr)) return 0;
  const std::filesystem::path web_data_dir = app::prepare_web_view_data_folder(app::write_to_stderr);

  // A subcommand runs without logging, settings or windows.
  const app::CliCommand command = app::parse_cli_matches(argc, argv);
  if (!std::holds_alternative<std::monostate>(command)) return app::run_cli_command(command);

  // One instance per user, decided before this start writes to the shared log file or builds
  // the shell: a later start says what it does on standard error only, and ends.
  const std::vector<std::string> args(argv, argv + argc);
  std::shared_ptr<shell::gtk::InstanceGuard> instance_guard;
  std::optional<std::string> guard_error;
  if (auto claimed = shell::gtk::claim_instance_guard(kAppId, instance_fallback_dir(), args); !claimed) {
    guard_error = claimed.error();
  } else if (claimed->role == shell::InstanceRole::Secondary) {
    if (!claimed->not_handed_over) {
      app::write_to_stderr("another instance runs; it was handed this start");
      return 0;
    }
    // Someone holds the guard and does not answer: running beside it would write the same files.
    app::write_to_stderr(fmt::format("{} ({}). {}", app::kAlreadyRunningMessage, *claimed->not_handed_over,
                                     app::kNotAnsweringDetail));
    shell::MessageDialog dialog;
    dialog.title = std::string(app::kAlreadyRunningTitle);
    dialog.message = std::string(app::kAlreadyRunningMessage);
    (void)shell::gtk::show_message_without_shell(dialog, std::string(app::kNotAnsweringDetail));
    return 1;
  } else {
    instance_guard = std::move(claimed->guard);
  }

  auto logging = app::start_logging();
  core::log_info(core::kRootTarget, "nuvrel-kelvra starting");
  if (guard_error) core::log_error(core::kRootTarget, "the single-instance guard could not be claimed: {}", *guard_error);
  // The web process takes most of a start's time: it starts first, and everything below up to
  // the main window's page runs while it does. A display that cannot be opened is reported
  // when the shell is built.
  (void)shell::gtk::start_web_engine(kAppId, web_data_dir);
  // The settings' API key and the sign-in session are read from the credential store while
  // the web process starts: the Secret Service opens its session in tens of milliseconds,
  // which the state would otherwise wait for before the first window is made.
  state::read_credential_ahead();
  auto session_credentials = platform::limit_on_main_thread(platform::make_credential_store());
  session_credentials->read_ahead(oauth::kSessionCredential);
  // The task runtime's workers start meanwhile too, on a thread of their own, rather than on
  // the setup step's first task; whoever needs the runtime before it is up waits for it.
  try {
    std::thread([] { (void)core::runtime(); }).detach();
  } catch (const std::system_error&) {
    (void)core::runtime();
  }

  // The configuration is built on a thread with a big stack, as the shell's generated
  // configuration may need.
  std::optional<shell::gtk::GtkShellConfig> config;
  auto built = platform::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    try {
      config = build_shell_config(web_data_dir);
    } catch (const std::exception& e) {
      app::write_to_stderr(fmt::format("the generated window-shell configuration failed during creation: {}", e.what()));
    }
  });
  if (!built) {
    core::log_error(core::kRootTarget, "unable to create thread with 8MiB stack: {}", built.error());
    logging->flush();
    std::abort();
  }
  if (!config) return 101;
  config->claimed_instance = std::move(instance_guard);
  auto made = shell::gtk::make_gtk_shell(std::move(*config));
  if (!made) {
    core::log_error(core::kRootTarget, "building the window-shell application failed: {}", made.error());
    return 1;
  }
  std::shared_ptr<shell::Shell> app = *made;
  app::connect_log_forwarder(app);

  // The guard claimed above hears later starts from now on.
  if (!guard_error) {
    if (auto served = app->claim_single_instance(args, app::make_second_instance_handler(app)); !served)
      core::log_error(core::kRootTarget, "the single-instance guard could not be served: {}", served.error());
  }
  // The shortcut itself is registered by the setup step.
  {
    std::weak_ptr<shell::Shell> pressed_in = app;
    app::ShortcutPressActions actions;
    actions.toggle_dictation = [pressed_in]() -> core::Task<core::TextResult<>> {
      auto shell = pressed_in.lock();
      if (!shell) co_return core::TextResult<>{};
      auto toggle = live::toggle_dictation_logic(shell);
      co_return co_await std::move(toggle);
    };
    actions.refresh_tray = [pressed_in] { app::schedule_tray_refresh(pressed_in.lock()); };
    app->shortcuts().set_handler(app::make_shortcut_press_handler(std::move(actions)));
  }

  app_state::AppStateSources sources;
  sources.preferences = [] { return state::preferences_from_settings(state::load_settings(state::settings_path())); };
  sources.history = state::history_load;
  sources.pipelines = automation::load_pipeline_store;
  app->state().manage(app_state::AppState::create(std::move(sources)));
  app->state().manage<commands::SaveDialogPaths>(std::make_shared<commands::SaveDialogPathList>());
  // Sign-in: the session lives in the system's credential store.
  auto sign_in = std::make_shared<oauth::SignIn>(oauth::SignInConfig{},
                                                 std::make_shared<oauth::SessionStore>(std::move(session_credentials)));
  app->state().manage(sign_in);
  std::weak_ptr<shell::Shell> weak = app;
  // The tray, the shortcuts and the toggles reach the recording modes through this one instance.
  app->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(weak));
  // The modes' toggles make the toast window as the window commands do and refresh the tray.
  app::register_mode_ui(*app);
  // Dictation types through the system's keyboard input.
  app->state().manage<platform::Keyboard>(platform::make_keyboard());
  // The pages reach the commands through the dispatcher.
  app::DispatcherHooks hooks;
  hooks.refresh_tray_menu = [weak] { app::schedule_tray_refresh(weak.lock()); };
  app->set_invoke_handler(app::make_invoke_handler(app, std::move(hooks)));
  // The recording service that stops a notes recording comes with the recording modes.
  app->set_window_event_handler(app::make_window_event_handler(app, nullptr));
  // The shell's exit request (the last window gone, the desktop session's quit) ends the
  // program through its clean-up.
  app::attach_run_event_handler(app);
  // A first start finds the built-in English model laid out as the installer lays it out.
  app::SetupServices setup_services = app::default_setup_services(sign_in);
  setup_services.lay_out_builtin_model = []() -> core::TextResult<void> {
    auto laid = speech_engine::install_default_model(paths::app_paths().models_dir);
    if (!laid) return std::unexpected(laid.error());
    return {};
  };
  app->set_setup(app::make_setup_hook(weak, std::move(setup_services)));
  const int code = app->run();
  // The pages are gone; a record logged from now on must not hold the shell.
  app::set_log_forwarder({});
  core::install_background_error_reporter(nullptr);
  // Tasks still running would otherwise outlive the objects they use while the process
  // tears itself down: stop them in order first.
  if (!core::shutdown_runtime(std::chrono::seconds(5))) {
    core::log_warn(core::kRootTarget, "background work did not end in time; leaving without clean-up");
    logging->flush();
    std::_Exit(code);
  }
  return code;
}
