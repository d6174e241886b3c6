// The page commands of live subtitles; the mode itself is in src/live.

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "live/subtitles.hpp"
#include "live/subtitles_toggle.hpp"
#include "models/model_services.hpp"

namespace kelvra::commands {
namespace {

// Answers only once the start has finished, so the page gets its outcome and not just word that it
// began.
core::Task<void> h_start_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto start = live::start_subtitles(app);
  auto started = co_await std::move(start);
  answer(inv.resolver, started);
}

core::Task<void> h_stop_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto stop = live::stop_subtitles(app);
  auto stopped = co_await std::move(stop);
  answer(inv.resolver, stopped);
}

// The awaited toggle's outcome is not passed on: the page gets null when it is done.
core::Task<void> h_toggle_subtitles(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto toggle = live::toggle_subtitles(app);
  co_await std::move(toggle);
  answer_null(inv.resolver);
}

// The model services may be absent; the callee then gets a null pointer. The local registry keeps
// them alive during the call.
void h_get_subtitles_info(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto registry = c.shell.state().try_get<models::ModelServices>();
  answer(c.resolver, live::get_subtitles_info(**st, registry.get()));
}

// Reads the flag with a single load and takes no lock.
void h_is_subtitles_active(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, (*st)->subtitles_active.load());
}

// The kind has to fit the handler's form: Sync handlers take a Call, Async ones are coroutines
// that own their arguments.
const Route kSubtitlesRoutes[] = {
    {"get_subtitles_info", CommandKind::Sync, &h_get_subtitles_info},
    {"is_subtitles_active", CommandKind::Sync, &h_is_subtitles_active},
    {"start_subtitles", CommandKind::Async, &h_start_subtitles},
    {"stop_subtitles", CommandKind::Async, &h_stop_subtitles},
    {"toggle_subtitles", CommandKind::Async, &h_toggle_subtitles},
};

}  // namespace

// The table has static storage, so the span stays valid.
std::span<const Route> subtitles_routes() { return kSubtitlesRoutes; }

}  // namespace kelvra::commands
