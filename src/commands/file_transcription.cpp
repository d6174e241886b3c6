#include "commands/file_transcription.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "core/json_string.hpp"
#include "json/command.hpp"
#include "live/file_transcription.hpp"
#include "live/replay.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {

namespace {

std::shared_ptr<app_state::AppState> app_state_of(shell::Shell& app, const shell::Invocation& inv) {
  auto st = app.state().try_get<app_state::AppState>();
  if (!st)
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
  return st;
}

}  // namespace

core::Task<std::expected<std::uint32_t, std::string>> check_file_channels(std::filesystem::path path) {
  std::optional<core::Result<audio::AudioFileInfo>> probed;
  std::optional<std::string> crashed;
  try {
    co_await core::blocking([&] { probed.emplace(audio::probe_audio_file(path)); });
  } catch (const std::exception& e) {
    crashed = e.what();
  }
  if (crashed) co_return std::unexpected("Task join error: " + *crashed);
  if (!*probed) {
    const core::AppError& error = probed->error();
    co_return std::unexpected(error.text().empty() ? error.display() : error.text());
  }
  co_return (*probed)->channels;
}

core::Task<void> h_check_file_channels(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json args) {
  auto path = json::arg<std::string>(args, "path", inv.command);
  if (!path) {
    inv.resolver.reject_text(path.error());
    co_return;
  }
  auto task = check_file_channels(std::filesystem::path(std::move(*path)));
  auto channels = co_await std::move(task);
  if (!channels) {
    inv.resolver.reject_text(channels.error());
    co_return;
  }
  inv.resolver.resolve(std::to_string(*channels));
}

core::Task<void> h_transcribe_file(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto path = json::arg<std::string>(args, "path", inv.command);
  if (!path) {
    inv.resolver.reject_text(path.error());
    co_return;
  }
  auto separate = json::arg<bool>(args, "separateChannels", inv.command);
  if (!separate) {
    inv.resolver.reject_text(separate.error());
    co_return;
  }
  auto language = json::optional_arg<std::string>(args, "language", inv.command);
  if (!language) {
    inv.resolver.reject_text(language.error());
    co_return;
  }
  auto state = app_state_of(*app, inv);
  if (!state) co_return;
  auto task = live::transcribe_file(app, std::move(state), std::move(*path), *separate, std::move(*language));
  auto started = co_await std::move(task);
  if (!started) {
    inv.resolver.reject_text(started.error());
    co_return;
  }
  inv.resolver.resolve(core::json_string(*started));
}

core::Task<void> h_replay_meeting_audio(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto path = json::arg<std::string>(args, "path", inv.command);
  if (!path) {
    inv.resolver.reject_text(path.error());
    co_return;
  }
  auto state = app_state_of(*app, inv);
  if (!state) co_return;
  auto task = live::replay_meeting_audio(app, std::move(state), std::move(*path));
  auto replayed = co_await std::move(task);
  if (!replayed) {
    inv.resolver.reject_text(replayed.error());
    co_return;
  }
  auto text = json::command_result(*replayed);
  if (!text) {
    inv.resolver.reject_text(text.error());
    co_return;
  }
  inv.resolver.resolve(std::move(*text));
}

}  // namespace kelvra::commands
