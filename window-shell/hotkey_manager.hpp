#pragma once
// Remembers the global shortcut the program has registered (held in the application state).

#include <optional>
#include <string>

namespace kelvra::shell {

struct HotkeyManager {
  std::optional<std::string> registered;
};

}  // namespace kelvra::shell
