#include "app/dispatcher.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app_routes.hpp"
#include "commands/command_routes.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "json/reader.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {
namespace {

using commands::Call;
using commands::Route;

constexpr std::string_view kDispatcherTarget = "nuvrel_kelvra::commands";

const Route* find_route(std::string_view name) {
  for (std::span<const Route> table : route_tables())
    for (const Route& r : table)
      if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

std::span<const std::span<const Route>> route_tables() {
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
    if (route == nullptr || !route->built()) return false;
    // This runs on the shell's main thread, inside its dispatch. Whoever is answered may let go
    // of the shell at once, so the share taken here is gone before any answer goes out:
    // otherwise the last share could go here, and the shell be destroyed under its own loop.
    auto app = weak.lock();
    if (!app) return false;
    auto args = json::parse(inv.args_json);
    if (!args) {
      app.reset();
      inv.resolver.reject_text("invalid args for command `" + inv.command + "`: " + args.error());
      return true;
    }
    if (route->async != nullptr) {
      // The task holds the shell for as long as it runs, and ends on a worker.
      auto body = [app = std::move(app), handler = route->async, inv = std::move(inv), a = std::move(*args)]() mutable {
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
      Call call{*app, *shared_hooks, inv.command, *args, held, app};
      route->sync(call);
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
  };
}

}  // namespace kelvra::app
