#pragma once
// The steps of start-up that come before the window shell, and the global-shortcut press
// handler. main.cpp runs them in order; tests give them fake platform answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "window-shell/shortcut.hpp"

namespace kelvra::app {

// Where start-up writes what it has to say before logging exists (standard error).
using StartupOutput = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

struct ElevationPlatform {
  std::function<std::optional<std::uint32_t>()> elevation_type;
  std::function<bool()> relaunch_as_normal_user;
};
// The operating system's answers.
ElevationPlatform system_elevation_platform();

// A fully elevated process starts the program again as the normal user. True: that worked
// and this process is to end with status 0; false: go on (elevated when the relaunch failed).
bool relaunch_if_elevated(const ElevationPlatform& platform, const StartupOutput& err);

// Moves a legacy web-view data folder to the data folder when only the legacy one exists
// (rename, else copy and remove), then points WEBVIEW2_USER_DATA_FOLDER at the current
// place, migrated or not. Returns that place.
std::filesystem::path prepare_web_view_data_folder(const StartupOutput& err);

// Runs a command-line subcommand with its lines on standard output; "Error: …" on standard
// error and status 1 when it fails, else 0.
int run_cli_command(const CliCommand& command);

// What a shortcut press does; either may be missing until its part of the program exists.
struct ShortcutPressActions {
  std::function<core::Task<core::TextResult<>>()> toggle_dictation;
  std::function<void()> refresh_tray;
};

// Releases are ignored; every press starts its own task, which runs the dictation toggle
// (logging "Global Shortcut Error: …" when it fails) and then the tray refresh.
shell::ShortcutHandler make_shortcut_press_handler(ShortcutPressActions actions);

}  // namespace kelvra::app
