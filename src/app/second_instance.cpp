#include "app/second_instance.hpp"

#include <utility>

namespace kelvra::app {

// Whatever the second start was given has no effect: its arguments and folder are let go.
void on_second_instance(shell::Shell& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  if (auto main = app.get_window("main")) {
    // Either request may fail (the window is going away); the dialog comes all the same.
    (void)main->show();
    (void)main->set_focus();
  }
  shell::MessageDialog dialog;
  dialog.title = std::string(kAlreadyRunningTitle);
  dialog.message = std::string(kAlreadyRunningMessage);
  (void)app.dialogs().message(dialog);
}

shell::SecondInstanceHandler make_second_instance_handler(std::weak_ptr<shell::Shell> app) {
  return [app = std::move(app)](std::vector<std::string> args, std::string cwd) {
    if (auto shell = app.lock()) on_second_instance(*shell, std::move(args), std::move(cwd));
  };
}

}  // namespace kelvra::app
