#pragma once
// The command dispatcher: maps each page command to its handler. Synchronous handlers answer
// before the call returns; asynchronous ones run as tasks and answer when done. A name the
// table does not know, or whose handler is not built yet, is declined ("Command x not found").

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/route.hpp"
#include "window-shell/command_bridge.hpp"

namespace kelvra::shell {
class Shell;
class GlobalShortcuts;
struct HotkeyManager;
}  // namespace kelvra::shell

namespace kelvra::app {

using commands::CommandKind;
using commands::DispatcherHooks;

// Whether the name is in the routing table (built or not), and its kind.
bool is_routed(std::string_view name, CommandKind* kind = nullptr);

shell::InvokeHandler make_invoke_handler(std::weak_ptr<shell::Shell> shell, DispatcherHooks hooks = {});

// Switches the registered global shortcut to the text: the new combination is parsed and
// registered first, and only then is the old one released; on failure the old one stays.
std::expected<void, std::string> update_global_shortcut(shell::HotkeyManager& manager, shell::GlobalShortcuts& shortcuts,
                                                        std::string_view text);

}  // namespace kelvra::app
