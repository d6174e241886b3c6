#pragma once
// Remembers the global shortcut the program has registered. Placeholder: the real manager
// (which also switches the registration) replaces it.

#include <optional>
#include <string>

namespace kelvra::app {

struct HotkeyManager {
  std::optional<std::string> registered;
};

}  // namespace kelvra::app
