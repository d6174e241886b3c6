#pragma once
// The command dispatcher: looks a page command up in the command areas' route tables
// (commands/command_routes.hpp, and the program's own in app_routes.hpp), declines calls from
// pages that are not the program's own, and calls the handler. Synchronous handlers answer
// before the call returns; asynchronous ones run as tasks and answer when done. A name no
// table has, or whose handler is not built yet, is declined ("Command x not found").

#include <memory>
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

// Whether the name is in the routing table (built or not), and its kind.
bool is_routed(std::string_view name, CommandKind* kind = nullptr);

shell::InvokeHandler make_invoke_handler(std::weak_ptr<shell::Shell> shell, DispatcherHooks hooks = {});

}  // namespace kelvra::app
