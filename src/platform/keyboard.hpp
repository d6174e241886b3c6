#pragma once
// Simulated key presses into whichever program has the keyboard focus. A session is opened
// with the facility's default settings and used for one run of typing; each key click and
// each typed character can fail on its own. XTest on the X display on Linux (a library of
// its own, kelvra_x11_keyboard, so that only what types links libX11 and libXtst);
// SendInput with Unicode key events on Windows.
//
// A session belongs to the thread that opened it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvra::platform {

template <class T>
using KeyResult = std::expected<T, std::string>;

class KeyboardSession {
 public:
  virtual ~KeyboardSession() = default;
  // Presses and releases Backspace.
  virtual KeyResult<void> click_backspace() = 0;
  // Types one character given as its UTF-8 text, whether or not the keyboard layout has a
  // key for it.
  virtual KeyResult<void> type_char(std::string_view character) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual KeyResult<std::unique_ptr<KeyboardSession>> open_session() = 0;
};

// The system's keyboard-input facility. Creating it connects to nothing: each session does.
std::shared_ptr<Keyboard> make_keyboard();

}  // namespace kelvra::platform
