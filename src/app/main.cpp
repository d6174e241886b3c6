// Entry point: only wires the libraries together.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/events.hpp"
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
#include "commands/recording/recording_modes.hpp"
#include "commands/save_dialog_paths.hpp"

int main(int argc, char** argv) {
  using namespace kelvra;
  auto logging = app::start_logging();
  core::log_info(core::kRootTarget, "nuvrel-kelvra starting");

  shell::gtk::GtkShellConfig config;
  config.app_id = "nuvrel-kelvra";
  config.pages = dist::embedded_pages();
  config.windows = commands::configured_windows();
  config.web_data_dir = paths::app_data_dir() / "EBWebView";
  config.instance_dir = paths::app_data_dir() / "single-instance";
  auto made = shell::gtk::make_gtk_shell(std::move(config));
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

  app::AppStateSources sources;
  sources.preferences = [] { return state::preferences_from_settings(state::load_settings(state::settings_path())); };
  sources.history = state::history_load;
  app->state().manage(app::AppState::create(std::move(sources)));
  app->state().manage<commands::SaveDialogPaths>(std::make_shared<commands::SaveDialogPathList>());
  // Capture and recognition are not wired in yet: every recording mode declines to start.
  app->state().manage<commands::recording::RecordingModes>(std::make_shared<commands::recording::UnavailableRecordingModes>());
  std::weak_ptr<shell::Shell> weak = app;
  // The pages reach the commands through the dispatcher.
  app::DispatcherHooks hooks;
  hooks.refresh_tray_menu = [weak] { app::schedule_tray_refresh(weak.lock()); };
  app->set_invoke_handler(app::make_invoke_handler(app, std::move(hooks)));
  // The recording service that stops a notes recording comes with the recording modes.
  app->set_window_event_handler(app::make_window_event_handler(app, nullptr));
  app->set_setup(app::make_setup_hook(weak, app::default_setup_services()));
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
