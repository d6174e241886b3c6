#pragma once
// The command dispatcher: looks a page command up in the command areas' route tables
// (commands::all_route_tables, and the program's own in app_routes.hpp), declines calls from
// pages that are not the program's own, and calls the handler. Synchronous handlers answer
// before the call returns; asynchronous ones run as tasks and answer when done. A name no
// table has, or whose handler is not built yet, is declined ("Command x not found").

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/route.hpp"
#include "window-shell/command_bridge.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::app {

using commands::CommandKind;
using commands::DispatcherHooks;

// Every table the dispatcher looks a name up in: the command areas' (commands::all_route_tables)
// and the program's own (app_routes), in that order.
std::span<const std::span<const commands::Route>> route_tables();

// Whether the name is in the routing table (built or not), and its kind.
bool is_routed(std::string_view name, CommandKind* kind = nullptr);

shell::InvokeHandler make_invoke_handler(std::weak_ptr<shell::Shell> shell, DispatcherHooks hooks = {});

}  // namespace kelvra::app
