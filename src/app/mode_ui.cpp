#include "app/mode_ui.hpp"

#include <memory>

#include "app/tray.hpp"
#include "commands/windows.hpp"
#include "live/mode_ui.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

void register_mode_ui(shell::Shell& app) {
  app.state().manage(std::make_shared<live::WindowMaker>(live::WindowMaker{&commands::ensure_window_exists}));
  app.state().manage(std::make_shared<live::TrayRefresher>(live::TrayRefresher{&schedule_tray_refresh}));
}

}  // namespace kelvra::app
