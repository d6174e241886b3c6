#pragma once
// The command areas' routes answered on a headless shell, over an application state loaded
// from a fresh data root the way the program loads it, with a save-dialog list and a counting
// tray hook: the commands as the pages call them, without the program's dispatcher above them
// (its own routes and its check of the calling page are the app tests' to cover).

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "commands/save_dialog_paths.hpp"
#include "core/json_string.hpp"
#include "paths/app_paths.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/command_routes_handler.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::testing {

class CommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = shell::headless::HeadlessShell::create();
    app_state::AppStateSources sources;
    sources.preferences = [] { return state::preferences_from_settings(state::load_settings(state::settings_path())); };
    sources.history = state::history_load;
    state_ = app_state::AppState::create(std::move(sources));
    shell_->state().manage(state_);
    dialog_paths_ = std::make_shared<commands::SaveDialogPathList>();
    shell_->state().manage<commands::SaveDialogPaths>(dialog_paths_);
    commands::DispatcherHooks hooks;
    hooks.refresh_tray_menu = [count = tray_refreshes_] { ++*count; };
    shell_->set_invoke_handler(command_routes_handler(shell_, std::move(hooks)));
  }

  // The answer, once the handler has also returned (a synchronous one answers first).
  shell::headless::InvokeReply call(std::string command, std::string args = "{}") {
    auto reply = shell_->invoke("main", std::move(command), std::move(args)).get();
    shell_->drain();
    return reply;
  }
  static std::string error_text(std::string_view text) { return core::json_string(text); }

  std::filesystem::path data() const { return paths::app_data_dir(); }
  std::string settings_json() const { return read_file(data() / "settings.json"); }

  TempDataRoot root_;
  ScopedLogCapture log_;
  std::shared_ptr<shell::headless::HeadlessShell> shell_;
  std::shared_ptr<app_state::AppState> state_;
  std::shared_ptr<commands::SaveDialogPathList> dialog_paths_;
  std::shared_ptr<std::atomic<int>> tray_refreshes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kelvra::testing
