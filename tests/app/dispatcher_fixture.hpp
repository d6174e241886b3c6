#pragma once
// The dispatcher installed on a headless shell, over an application state loaded from a fresh
// data root the way the program loads it, with a save-dialog list and a counting tray hook.

#include "app/dispatcher.hpp"
#include "support/commands_fixture.hpp"

namespace kelvra::app {

class DispatcherFixture : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    DispatcherHooks hooks;
    hooks.refresh_tray_menu = [count = tray_refreshes_] { ++*count; };
    shell_->set_invoke_handler(make_invoke_handler(shell_, std::move(hooks)));
  }
};

}  // namespace kelvra::app
