#pragma once
// A page command's route and what its handler is given. Each command area keeps the table of
// its routes beside its bodies; the dispatcher looks a name up in the areas' tables, checks the
// calling page and calls the handler. A synchronous handler answers through the call's resolver
// before it returns; an asynchronous one runs as a task and answers when it is done.
//
// A handler reads each argument and each registered state with the helpers below. They return
// their failure, and the handler answers it where it reads:
//
//   auto id = arg<std::string>(c, "modelId");
//   if (!id) return reject(c.resolver, id.error());
//
// (`co_return reject(inv.resolver, ...)` in a task).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "json/command.hpp"
#include "window-shell/command_bridge.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::commands {

// How a route is answered: Sync, by a handler on the shell's main thread; Async, by a task;
// Dispatcher, like Sync, under a kind of its own.
enum class CommandKind { Sync, Async, Dispatcher };

// What the program hands to the commands besides the shell's registered state.
struct DispatcherHooks {
  // Rebuilds the tray menu in the background; empty until the tray's menu exists.
  std::function<void()> refresh_tray_menu;
};

// One call of a synchronous handler.
struct Call {
  shell::Shell& shell;
  const DispatcherHooks& hooks;
  const std::string& command;
  const nlohmann::json& args;
  const shell::Resolver& resolver;
  // The shell's owning handle, for what outlives the call (the device watcher's events).
  const std::shared_ptr<shell::Shell>& owner;
};

using SyncHandler = void (*)(Call&);
// An asynchronous handler holds the shell for as long as it runs.
using AsyncHandler = core::Task<void> (*)(std::shared_ptr<shell::Shell>, shell::Invocation, nlohmann::json);

// One line of an area's table; a null handler is a name the pages may call that is not built
// yet, declined like an unknown name.
struct Route {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  constexpr Route() = default;
  constexpr Route(std::string_view n, CommandKind k, std::nullptr_t) : name(n), kind(k) {}
  constexpr Route(std::string_view n, CommandKind k, SyncHandler h) : name(n), kind(k), sync(h) {}
  constexpr Route(std::string_view n, CommandKind k, AsyncHandler h) : name(n), kind(k), async(h) {}
  constexpr bool built() const { return sync != nullptr || async != nullptr; }
};

// Runs the route's handler for the invocation: the arguments are parsed first (a text that is
// no JSON is answered "invalid args for command `<name>`: <why>"); an asynchronous handler runs
// as a detached task that answers when done, a synchronous one here, its answer passed on once
// the call has let go of the shell. False, with nothing answered, when the route has no handler
// or the shell is gone.
bool run_route(const Route& route, const std::weak_ptr<shell::Shell>& shell, const DispatcherHooks& hooks,
               shell::Invocation inv);

// ---- answering ----

inline void reject(const shell::Resolver& r, std::string_view text) { r.reject_text(text); }
inline void answer_null(const shell::Resolver& r) { r.resolve("null"); }
// A JSON string of the text.
void answer_string(const shell::Resolver& r, std::string_view text);
void answer_json(const shell::Resolver& r, const nlohmann::json& value);

// The value in its command form (a record by its fields), or the JSON error.
template <class T>
void answer(const shell::Resolver& r, const T& value) {
  auto text = json::command_result(value);
  if (text) r.resolve(std::move(*text));
  else r.reject_text(text.error());
}

// A result: its value (null for none), or the failure's text.
template <class T>
void answer(const shell::Resolver& r, const core::TextResult<T>& result) {
  if (!result) return reject(r, result.error());
  if constexpr (std::is_void_v<T>) {
    answer_null(r);
  } else {
    answer(r, *result);
  }
}

// ---- arguments ----

// The argument under the key, with json::arg's texts for a missing or mistyped one.
template <class T>
core::TextResult<T> arg(const Call& c, std::string_view key) {
  return json::arg<T>(c.args, key, c.command);
}
template <class T>
core::TextResult<std::optional<T>> optional_arg(const Call& c, std::string_view key) {
  return json::optional_arg<T>(c.args, key, c.command);
}
// The same for a task, from its invocation's payload.
template <class T>
core::TextResult<T> arg(const shell::Invocation& inv, const nlohmann::json& args, std::string_view key) {
  return json::arg<T>(args, key, inv.command);
}
template <class T>
core::TextResult<std::optional<T>> optional_arg(const shell::Invocation& inv, const nlohmann::json& args,
                                                std::string_view key) {
  return json::optional_arg<T>(args, key, inv.command);
}

// ---- registered state ----

// "state not managed for field `<field>` on command `<command>`: no state of type <type> has
// been registered".
std::string state_not_managed(std::string_view field, std::string_view command, std::string_view type);

// The state of type T registered with the shell, or the text above.
template <class T>
core::TextResult<std::shared_ptr<T>> managed_state(shell::Shell& shell, std::string_view command,
                                                   std::string_view field, std::string_view type) {
  auto value = shell.state().try_get<T>();
  if (!value) return std::unexpected(state_not_managed(field, command, type));
  return value;
}

// The application state, under the field name `state`.
core::TextResult<std::shared_ptr<app_state::AppState>> app_state_of(shell::Shell& shell, std::string_view command);
inline core::TextResult<std::shared_ptr<app_state::AppState>> app_state_of(const Call& c) {
  return app_state_of(c.shell, c.command);
}

// ---- on the blocking pool ----

// The hooks of a call that runs away from the dispatcher: none.
const DispatcherHooks& no_hooks();

// A handler written like the synchronous ones, run as a task on the blocking pool: for bodies
// that wait on files or the network.
template <SyncHandler H>
core::Task<void> on_pool(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  co_await core::blocking([&] {
    Call call{*app, no_hooks(), inv.command, args, inv.resolver, app};
    H(call);
  });
}

}  // namespace kelvra::commands
