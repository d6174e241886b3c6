#pragma once
// What the recording modes show of themselves outside the pages: the toast, the small window
// that tells the user how a start or a stop goes, the window it lives in, made on demand, and
// the tray menu, whose labels follow the modes.
//
// The window table lives with the window commands and the tray with the program, both layers
// above: start-up registers a WindowMaker and a TrayRefresher in the shell's state registry.
// Without the one, the toasts go to whatever window exists; without the other, the tray is
// not refreshed.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tasks.hpp"

namespace kelvra::core {
class EventSink;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

inline constexpr std::string_view kToastLabel = "toast";

// The payload of a toast: {"type":<type>}, or {"type":<type>,"message":<message>}.
std::string toast_payload(std::string_view type);
std::string toast_payload(std::string_view type, std::string_view message);

// Sends a toast to the toast window.
void show_toast(core::EventSink& app, std::string_view type);
void show_toast(core::EventSink& app, std::string_view type, std::string_view message);

// Makes the window of a label when it does not exist yet.
struct WindowMaker {
  std::function<core::TextResult<>(shell::Shell&, std::string_view)> ensure;
};

// Makes the toast window through the registered window maker (on the main thread); its
// failure is ignored.
core::Task<void> ensure_toast_window(std::shared_ptr<shell::Shell> app);

// Refreshes the tray menu after a mode has switched on or off.
struct TrayRefresher {
  std::function<void(const std::shared_ptr<shell::Shell>&)> refresh;
};

// Has the registered tray refresher refresh the menu; nobody waits for it.
void refresh_tray(const std::shared_ptr<shell::Shell>& app);

}  // namespace kelvra::live
