/*
 * Turns a page's call into a route lookup and a handler run. The function from make_invoke_handler
 * checks the page address first, then searches the tables joined by route_tables and passes a
 * match to commands::run_route. Its boolean answer says whether the call was taken.
 */
#include "app/dispatcher.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app_routes.hpp"
#include "commands/command_routes.hpp"
#include "core/log.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {
namespace {

using commands::Route;

constexpr std::string_view kDispatcherTarget = "nuvrel_kelvra::commands";

const Route* find_route(std::string_view name) {
  // The first match wins, so a command area's route hides one of the same name in app_routes.
  for (std::span<const Route> table : route_tables())
    for (const Route& r : table)
      if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

std::span<const std::span<const Route>> route_tables() {
  // Built once, on first use, even when threads race here. The vector holds only spans, so the
  // tables behind them must stay alive.
  static const std::vector<std::span<const Route>> tables = [] {
    const auto areas = commands::all_route_tables();
    std::vector<std::span<const Route>> all(areas.begin(), areas.end());
    all.push_back(app_routes());
    return all;
  }();
  return tables;
}

bool is_routed(std::string_view name, CommandKind* kind) {
  const Route* r = find_route(name);
  // An unknown name leaves the caller's variable untouched.
  if (r != nullptr && kind != nullptr) *kind = r->kind;
  return r != nullptr;
}

shell::InvokeHandler make_invoke_handler(std::weak_ptr<shell::Shell> weak, DispatcherHooks hooks) {
  auto shared_hooks = std::make_shared<const DispatcherHooks>(std::move(hooks));
  return [weak, shared_hooks](shell::Invocation inv) -> bool {
    // The shell loads only the embedded pages; a call from anywhere else is declined whatever
    // its name, so that a foreign page learns nothing and runs nothing.
    if (!shell::is_own_page_uri(inv.page_uri)) {
      core::log_warn(kDispatcherTarget, "refused command {} from {}", inv.command,
                     inv.page_uri.empty() ? std::string_view("an unknown page") : std::string_view(inv.page_uri));
      return false;
    }
    const Route* route = find_route(inv.command);
    return route != nullptr && commands::run_route(*route, weak, *shared_hooks, std::move(inv));
  };
}

}  // namespace kelvra::app
