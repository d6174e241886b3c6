/*
 * Maps two command names to handlers in a static table that app_routes exposes as a span:
 * get_system_info answers synchronously through the call's resolver, while exit_app runs as a
 * coroutine.
 */
#include "app/app_routes.hpp"

#include "app/shutdown.hpp"
#include "app/system_info.hpp"

namespace kelvra::app {
namespace {

using commands::Call;
using commands::CommandKind;
using commands::Route;

// Never answers: the process ends inside the sequence. Tests register their own hooks.
core::Task<void> h_exit_app(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  ShutdownHooks hooks;
  // Registered hooks are copied, so the state keeps its own; without any, default-constructed
  // hooks are used.
  if (auto registered = app->state().try_get<ShutdownHooks>()) hooks = *registered;
  auto sequence = exit_app(app, std::move(hooks));
  co_await std::move(sequence);
  (void)inv;
}

void h_get_system_info(Call& c) { commands::answer(c.resolver, get_system_info()); }

const Route kAppRoutes[] = {
    {"get_system_info", CommandKind::Sync, &h_get_system_info},
    {"exit_app", CommandKind::Async, &h_exit_app},
};

}  // namespace

std::span<const commands::Route> app_routes() { return kAppRoutes; }

}  // namespace kelvra::app
