#pragma once
// The tray icon: an id, an image, a menu of items and separators, and two handlers, one for
// menu choices and one for events of the icon itself. Both handlers run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "window-shell/types.hpp"

namespace kelvra::shell {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
struct MenuSeparator {
  friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;
using Menu = std::vector<MenuEntry>;

struct TrayMenuEvent {
  std::string id;  // the chosen item's id
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(const TrayMenuEvent&)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

struct TrayConfig {
  std::string id;
  std::vector<std::uint8_t> icon_png;  // a PNG image
  Menu menu;
  bool menu_on_left_click = true;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Fails when the bytes are not a PNG image that decodes.
  virtual ShellResult<void> set_icon(const std::vector<std::uint8_t>& png) = 0;
  // Replaces the whole menu.
  virtual ShellResult<void> set_menu(const Menu& menu) = 0;
};

// Whether the bytes start like a PNG image (the signature); back ends decode further.
bool looks_like_png(const std::vector<std::uint8_t>& bytes);

}  // namespace kelvra::shell
