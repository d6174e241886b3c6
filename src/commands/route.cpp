#include "commands/route.hpp"

#include "app_state/app_state.hpp"
#include "core/json_string.hpp"
#include "json/writer.hpp"

namespace kelvra::commands {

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
