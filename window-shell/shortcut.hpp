#pragma once
// Global shortcuts: key combinations such as "Ctrl+Shift+Space" that reach the program
// whichever window has the focus. The handler hears every press and every release; a key
// held down reports one press, however often the keyboard repeats it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "window-shell/types.hpp"

namespace kelvra::shell {

enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", or one of the named keys
  // ("Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
  // "PageUp", "PageDown", "Up", "Down", "Left", "Right", and the punctuation names).
  std::string key;

  // "Ctrl+Shift+Space": modifiers in the order Ctrl, Alt, Shift, Super, then the key.
  std::string to_string() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Reads "Ctrl+Shift+Space", "CommandOrControl+Alt+D", "super+f5", "Shift+KeyA"...
// Names are matched without regard to case; exactly one key, after any modifiers.
ShellResult<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // The one handler for every registered shortcut; called on the main thread.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Fails when the combination is registered already or another program holds it.
  virtual ShellResult<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual ShellResult<void> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual void unregister_all() = 0;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
};

}  // namespace kelvra::shell
