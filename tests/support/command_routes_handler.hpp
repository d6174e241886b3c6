#pragma once
// An invoke handler that answers the command areas' routes (commands/command_routes.hpp) the
// way the program's dispatcher does, for tests below the program: without its own routes and
// without its check of the calling page.

#include <memory>
#include <utility>

#include "commands/command_routes.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::testing {

inline shell::InvokeHandler command_routes_handler(std::weak_ptr<shell::Shell> owner,
                                                   commands::DispatcherHooks hooks = {}) {
  auto held = std::make_shared<const commands::DispatcherHooks>(std::move(hooks));
  return [owner = std::move(owner), held](shell::Invocation inv) {
    const commands::Route* route = commands::find_command_route(inv.command);
    return route != nullptr && commands::run_route(*route, owner, *held, std::move(inv));
  };
}

}  // namespace kelvra::testing
