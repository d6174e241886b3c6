#include "commands/route.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/json_string.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kelvra::commands {

const Route* find_command_route(std::string_view name) {
  for (std::span<const Route> table : all_route_tables())
    for (const Route& r : table)
      if (r.name == name) return &r;
  return nullptr;
}

bool run_route(const Route& route, const std::weak_ptr<shell::Shell>& shell, const DispatcherHooks& hooks,
               shell::Invocation inv) {
  if (!route.built()) return false;
  // This runs on the shell's main thread, inside its dispatch. Whoever is answered may let go
  // of the shell at once, so the share taken here is gone before any answer goes out:
  // otherwise the last share could go here, and the shell be destroyed under its own loop.
  auto app = shell.lock();
  if (!app) return false;
  auto args = json::parse(inv.args_json);
  if (!args) {
    app.reset();
    inv.resolver.reject_text("invalid args for command `" + inv.command + "`: " + args.error());
    return true;
  }
  if (route.async != nullptr) {
    // The task holds the shell for as long as it runs, and ends on a worker.
    auto body = [app = std::move(app), handler = route.async, inv = std::move(inv), a = std::move(*args)]() mutable {
      return handler(std::move(app), std::move(inv), std::move(a));
    };
    auto handle = core::spawn(std::move(body));
    (void)handle;  // detached: the task answers through the resolver
    return true;
  }
  // A synchronous handler answers into a holder; the answer is passed on once the call,
  // and this share, have gone.
  std::optional<std::pair<bool, std::string>> reply;
  {
    shell::Resolver held([&reply](bool ok, std::string json) { reply.emplace(ok, std::move(json)); }, inv.command);
    Call call{*app, hooks, inv.command, *args, held, app};
    route.sync(call);
  }
  app.reset();
  if (reply) {
    if (reply->first) {
      inv.resolver.resolve(std::move(reply->second));
    } else {
      inv.resolver.reject(std::move(reply->second));
    }
  }
  return true;
}

void answer_string(const shell::Resolver& r, std::string_view text) { r.resolve(core::json_string(text)); }

void answer_json(const shell::Resolver& r, const nlohmann::json& value) { r.resolve(json::write_compact(value)); }

std::string state_not_managed(std::string_view field, std::string_view command, std::string_view type) {
  std::string text = "state not managed for field `";
  text += field;
  text += "` on command `";
  text += command;
  text += "`: no state of type ";
  text += type;
  text += " has been registered";
  return text;
}

core::TextResult<std::shared_ptr<app_state::AppState>> app_state_of(shell::Shell& shell, std::string_view command) {
  return managed_state<app_state::AppState>(shell, command, "state", "AppState");
}

const DispatcherHooks& no_hooks() {
  static const DispatcherHooks none;
  return none;
}

}  // namespace kelvra::commands
