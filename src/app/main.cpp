// Entry point: only wires the libraries together.

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <variant>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "core/events.hpp"
#include "app/cli.hpp"
#include "app/dictation_toggle.hpp"
#include "app/tray.hpp"
#include "oauth/session_store.hpp"
#include "platform/credential_store.hpp"
#include "app/startup.hpp"
#include "automation/pipeline_store.hpp"
#include "platform/stack_thread.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "dist/embedded_pages.hpp"
#include "app/logging.hpp"
#include "paths/app_paths.hpp"
#include "window-shell/gtk/gtk_shell.hpp"
#include "app/window_events.hpp"
#include "app/second_instance.hpp"
#include "commands/windows.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "live/recording_modes.hpp"
#include "live/meeting.hpp"
#include "commands/save_dialog_paths.hpp"

using namespace kelvra;

namespace {

// The window shell's configuration: identity, windows and the embedded pages.
shell::gtk::GtkShellConfig build_shell_config(const std::filesystem::path& web_data_dir) {
  shell::gtk::GtkShellConfig config;
  config.app_id = "nuvrel-kelvra";
  config.pages = dist::embedded_pages();
  config.windows = commands::configured_windows();
  config.web_data_dir = web_data_dir;
  config.instance_dir = paths::app_data_dir() / "single-instance";
  // The hidden toolbar and tooltip pages load after the main window's.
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

  auto logging = app::start_logging();
  core::log_info(core::kRootTarget, "nuvrel-kelvra starting");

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
  auto made = shell::gtk::make_gtk_shell(std::move(*config));
  if (!made) {
    core::log_error(core::kRootTarget, "building the window-shell application failed: {}", made.error());
    return 1;
  }
  std::shared_ptr<shell::Shell> app = *made;
  app::connect_log_forwarder(app);

  // A later start hands its arguments to the running instance and ends here.
  auto role = app->claim_single_instance(std::vector<std::string>(argv, argv + argc),
                                         app::make_second_instance_handler(app));
  if (!role) {
    core::log_error(core::kRootTarget, "the single-instance guard could not be claimed: {}", role.error());
  } else if (*role == shell::InstanceRole::Secondary) {
    core::log_info(core::kRootTarget, "another instance runs; it was handed this start");
    return 0;
  }
  // The shortcut itself is registered by the setup step.
  {
    std::weak_ptr<shell::Shell> pressed_in = app;
    app::ShortcutPressActions actions;
    actions.toggle_dictation = [pressed_in]() -> core::Task<std::expected<void, std::string>> {
      auto shell = pressed_in.lock();
      if (!shell) co_return std::expected<void, std::string>{};
      auto toggle = app::toggle_dictation_logic(shell);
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
                                                 std::make_shared<oauth::SessionStore>(platform::make_credential_store()));
  app->state().manage(sign_in);
  std::weak_ptr<shell::Shell> weak = app;
  // The tray, the shortcuts and the toggles reach the recording modes through this one instance.
  app->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(weak));
  // The meeting toggle makes the toast window and refreshes the tray through these.
  auto meeting_ui = std::make_shared<live::MeetingUi>();
  meeting_ui->ensure_window = [](shell::Shell& shell, std::string_view label) {
    return commands::ensure_window_exists(shell, label);
  };
  meeting_ui->refresh_tray_menu = [weak] { app::schedule_tray_refresh(weak.lock()); };
  app->state().manage(std::move(meeting_ui));
  // The pages reach the commands through the dispatcher.
  app::DispatcherHooks hooks;
  hooks.refresh_tray_menu = [weak] { app::schedule_tray_refresh(weak.lock()); };
  app->set_invoke_handler(app::make_invoke_handler(app, std::move(hooks)));
  // The recording service that stops a notes recording comes with the recording modes.
  app->set_window_event_handler(app::make_window_event_handler(app, nullptr));
  app->set_setup(app::make_setup_hook(weak, app::default_setup_services(sign_in)));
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
