#pragma once
// What the recording modes show of themselves outside the pages: the toast, the small window
// that tells the user how a start or a stop goes, and the window it lives in, made on demand.
//
// The window table lives with the window commands, a layer above: start-up registers a
// WindowMaker in the shell's state registry; without one, the toasts go to whatever window
// exists.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/tasks.hpp"

namespace kelvra::core {
class EventSink;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

inline constexpr std::string_view kToastLabel = "toast";
inline constexpr std::string_view kToastEvent = "show-dictation-toast";

// The payload of a toast: {"type":<type>}, or {"type":<type>,"message":<message>}.
std::string toast_payload(std::string_view type);
std::string toast_payload(std::string_view type, std::string_view message);

// Sends a toast to the toast window.
void show_toast(core::EventSink& app, std::string_view type);
void show_toast(core::EventSink& app, std::string_view type, std::string_view message);

// Makes the window of a label when it does not exist yet.
struct WindowMaker {
  std::function<std::expected<void, std::string>(shell::Shell&, std::string_view)> ensure;
};

// Makes the toast window through the registered window maker (on the main thread); its
// failure is ignored.
core::Task<void> ensure_toast_window(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::live
