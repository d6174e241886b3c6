/*
 * Does the work that precedes the window shell, runs command-line subcommands and builds the
 * handler for shortcut presses. The elevation check and the web-view folder step report through
 * the StartupOutput they are given, as no log exists yet. Command-line mode instead puts a console
 * sink in place of the current one for the length of the command. The shortcut handler only starts
 * tasks and never waits for them.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <memory>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "paths/file_tree.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"

namespace kelvra::app {

namespace fs = std::filesystem;

// The length is passed explicitly because a string_view need not end in a null byte.
void write_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ElevationPlatform system_elevation_platform() {
  return {platform::process_elevation_type, platform::relaunch_as_normal_user};
}

bool relaunch_if_elevated(const ElevationPlatform& platform, const StartupOutput& err) {
  // A missing query and an unknown answer both give nullopt, which differs from kElevationFull, so
  // start-up goes on as if not elevated.
  const auto type = platform.elevation_type ? platform.elevation_type() : std::nullopt;
  if (type != platform::kElevationFull) return false;
  err("[startup] launched elevated; relaunching as the normal user via explorer.exe");
  if (platform.relaunch_as_normal_user && platform.relaunch_as_normal_user()) return true;
  err("[startup] de-elevation relaunch failed; continuing elevated");
  return false;
}

fs::path prepare_web_view_data_folder(const StartupOutput& err) {
  const fs::path target = paths::app_data_dir() / "EBWebView";
  const fs::path source = paths::legacy_roaming_data_dir() / "EBWebView";
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link whose target is gone counts as
  // existing and blocks the move.
  const bool source_exists = fs::exists(fs::symlink_status(source, ec));
  const bool target_exists = fs::exists(fs::symlink_status(target, ec));
  if (source_exists && !target_exists) {
    // An error here is not reported by itself; if the parent is missing, the rename fails and says
    // so.
    fs::create_directories(target.parent_path(), ec);
    std::error_code renamed;
    fs::rename(source, target, renamed);
    if (renamed) {
      err(fmt::format("[migrate] EBWebView rename failed ({}); falling back to copy", renamed.message()));
      // Covers folders that cannot be renamed, such as across volumes. The source is removed only
      // after the whole copy succeeded, so a failed copy leaves the old data where it was.
      if (auto copied = paths::copy_dir_recursive(source, target); !copied) {
        err(fmt::format("[migrate] EBWebView copy fallback failed: {}", copied.error().display()));
      } else {
        fs::remove_all(source, ec);
      }
    }
  }
  platform::set_environment_variable("WEBVIEW2_USER_DATA_FOLDER", platform::path_bytes(target));
  return target;
}

namespace {

// Command-line mode has no log file: its lines are the program's output.
class ConsoleSink final : public core::LogSink {
 public:
  void write(const core::LogRecord& r) override {
    // Levels are ordered with the most severe lowest, so Warn and anything graver go to standard
    // error.
    std::FILE* out = r.level <= core::LogLevel::Warn ? stderr : stdout;
    std::fwrite(r.message.data(), 1, r.message.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
};

}  // namespace

int run_cli_command(const CliCommand& command) {
  auto previous = core::install_log_sink(std::make_shared<ConsoleSink>());
  // Starts out as success, and each subcommand overwrites it.
  core::TextResult<> result;
  if (const auto* t = std::get_if<CliTranscribe>(&command)) {
    result = run_cli_transcribe(*t);
  } else if (const auto* w = std::get_if<CliWatch>(&command)) {
    result = run_cli_watch(*w);
  }
  // Logged before the earlier sink returns, so the message still reaches the console.
  if (!result) core::log_error(core::kRootTarget, "Error: {}", result.error());
  core::install_log_sink(std::move(previous));
  return result ? 0 : 1;
}

shell::ShortcutHandler make_shortcut_press_handler(ShortcutPressActions actions) {
  // Each task shares the actions and may therefore outlive the handler that started it.
  auto shared = std::make_shared<const ShortcutPressActions>(std::move(actions));
  return [shared](const shell::Shortcut&, shell::ShortcutState state) {
    if (state != shell::ShortcutState::Pressed) return;
    auto body = [shared]() -> core::Task<void> {
      if (shared->toggle_dictation) {
        auto toggled = co_await shared->toggle_dictation();
        // A failed toggle is logged and does not stop the tray refresh below.
        if (!toggled) core::log_error(core::kRootTarget, "Global Shortcut Error: {}", toggled.error());
      }
      if (shared->refresh_tray) shared->refresh_tray();
    };
    (void)core::spawn(std::move(body));
  };
}

}  // namespace kelvra::app
