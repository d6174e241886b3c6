/*
 * Turns three page commands about audio files into coroutine calls and sends each outcome back
 * through the invocation's resolver. A handler reads its arguments one by one and rejects at the
 * first that fails, so the work starts just when all of them are usable. The channel check is done
 * here on the blocking pool, while transcription and replay go to the live functions along with
 * the application state. The route table at the end ties the command names to the handlers.
 */
#include "commands/file_transcription.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "live/file_transcription.hpp"
#include "live/replay.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {

// The path is taken by value and so lives in the coroutine frame: the lambda's references to it
// and to probed stay valid while the coroutine is suspended.
core::Task<core::TextResult<std::uint32_t>> check_file_channels(std::filesystem::path path) {
  std::optional<core::Result<audio::AudioFileInfo>> probed;
  std::optional<std::string> crashed;
  try {
    co_await core::blocking([&] { probed.emplace(audio::probe_audio_file(path)); });
  } catch (const std::exception& e) {
    // Only the text is kept, since the exception object may be gone once this handler ends.
    crashed = e.what();
  }
  // Must come before any look at probed, which is still empty when the probe threw; dereferencing
  // it then would be undefined behaviour.
  if (crashed) co_return std::unexpected("Task join error: " + *crashed);
  if (!*probed) {
    const core::AppError& error = probed->error();
    co_return std::unexpected(error.text().empty() ? error.display() : error.text());
  }
  co_return (*probed)->channels;
}

core::Task<void> h_check_file_channels(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json args) {
  auto path = arg<std::string>(inv, args, "path");
  if (!path) co_return reject(inv.resolver, path.error());
  auto task = check_file_channels(std::filesystem::path(std::move(*path)));
  auto channels = co_await std::move(task);
  if (!channels) co_return reject(inv.resolver, channels.error());
  // The bare decimal digits are the answer: a count of 2 resolves with the text 2.
  inv.resolver.resolve(std::to_string(*channels));
}

core::Task<void> h_transcribe_file(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto path = arg<std::string>(inv, args, "path");
  if (!path) co_return reject(inv.resolver, path.error());
  auto separate = arg<bool>(inv, args, "separateChannels");
  if (!separate) co_return reject(inv.resolver, separate.error());
  auto language = optional_arg<std::string>(inv, args, "language");
  if (!language) co_return reject(inv.resolver, language.error());
  auto state = app_state_of(*app, inv.command);
  if (!state) co_return reject(inv.resolver, state.error());
  auto task = live::transcribe_file(app, std::move(*state), std::move(*path), *separate, std::move(*language));
  auto started = co_await std::move(task);
  if (!started) co_return reject(inv.resolver, started.error());
  answer_string(inv.resolver, *started);
}

core::Task<void> h_replay_meeting_audio(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto path = arg<std::string>(inv, args, "path");
  if (!path) co_return reject(inv.resolver, path.error());
  auto state = app_state_of(*app, inv.command);
  if (!state) co_return reject(inv.resolver, state.error());
  auto task = live::replay_meeting_audio(app, std::move(*state), std::move(*path));
  auto replayed = co_await std::move(task);
  answer(inv.resolver, replayed);
}

// ---- routes ----

namespace {

const Route kFileTranscriptionRoutes[] = {
    {"check_file_channels", CommandKind::Async, &h_check_file_channels},
    {"replay_meeting_audio", CommandKind::Async, &h_replay_meeting_audio},
    {"transcribe_file", CommandKind::Async, &h_transcribe_file},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const Route> file_transcription_routes() { return kFileTranscriptionRoutes; }

}  // namespace kelvra::commands
