// The keyboard facility against a real X server (run under tests/env/with_display.sh) in the
// keyboard states a user leaves it in: a second layout group active, Caps Lock on, and the
// modifiers of a shortcut still held while the keys go out. A GTK window of the test's own
// with a focused entry takes the keys; its text is read back after each case.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard.hpp"
#include "typing/streaming_typer.hpp"
#include "support/gtk_entry_window.hpp"

// Last: Xlib's macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// The test's own connection, as another program (the user's keyboard, the layout switcher)
// would change the keyboard's state.
struct XConnection {
  XConnection() : display(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  XkbStateRec state() const {
    XkbStateRec s{};
    XkbGetState(display, XkbUseCoreKbd, &s);
    return s;
  }
  void lock_group(unsigned group) const {
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
  }
  void caps_lock(bool on) const {
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(display, False);
  }
  void key(KeySym sym, bool down) const {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
    XSync(display, False);
  }
  Display* display;
};

class KeyboardState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two layouts, as a user with a second script has them; the first stays in use until a
    // case locks the second.
    ASSERT_EQ(std::system("setxkbmap -layout us,ru"), 0);
    ASSERT_TRUE(field.open()) << "no display";
  }

  void SetUp() override {
    ASSERT_NE(x.display, nullptr);
    x.lock_group(0);
    x.caps_lock(false);
    field.clear();
  }
  void TearDown() override {
    x.lock_group(0);
    x.caps_lock(false);
  }

  static std::string typed_by(const std::function<void()>& typing) { return field.typed_by(typing); }
  std::string typed(const std::string& text) {
    typing::StreamingTyper typer;
    return typed_by([&] { typing::update_text(typer, text, *keyboard); });
  }

  static inline testing::GtkEntryWindow field;
  XConnection x;
  std::shared_ptr<platform::Keyboard> keyboard = platform::make_keyboard();
};

// The text's characters, whatever group and lock the user has chosen; the user's choice is
// still in place afterwards.
TEST_F(KeyboardState, TheTextsCharactersUnderAnyGroupAndCapsLock) {
  struct Case {
    unsigned group;
    bool caps;
  };
  const std::string text = "Hello world, 42!";
  for (const Case c : {Case{1, false}, Case{0, true}, Case{1, true}}) {
    SCOPED_TRACE(::testing::Message() << "group " << c.group << " caps " << c.caps);
    SetUp();
    x.lock_group(c.group);
    x.caps_lock(c.caps);
    ASSERT_EQ(x.state().locked_group, c.group);
    EXPECT_EQ(typed(text), text);
    const XkbStateRec after = x.state();
    EXPECT_EQ(after.locked_group, c.group);
    EXPECT_EQ((after.locked_mods & LockMask) != 0, c.caps);
  }
}

// The user presses the stop shortcut's modifiers while the words are being typed: no key goes
// out with them, whether they are let go soon (the keys wait) or held on (they are released
// before the keys).
TEST_F(KeyboardState, ModifiersPressedWhileTypingNeverReachTheKeys) {
  const std::string text = "the quick brown fox jumps over the lazy dog and runs far away";
  for (const auto hold : {400ms, 1500ms}) {
    SCOPED_TRACE(hold.count());
    SetUp();
    typing::StreamingTyper typer;
    (void)typed_by([&] { typing::update_text(typer, "start of line ", *keyboard); });
    std::thread user([&] {
      XConnection own;
      std::this_thread::sleep_for(60ms);
      own.key(XK_Control_L, true);
      own.key(XK_Shift_L, true);
      std::this_thread::sleep_for(hold);
      own.key(XK_Shift_L, false);
      own.key(XK_Control_L, false);
    });
    const std::string got = typed_by([&] { typing::update_text(typer, "start of line " + text, *keyboard); });
    user.join();
    testing::pump_gtk(100ms);
    EXPECT_EQ(got, "start of line " + text);
    // Nothing of the user's keys is left down.
    char keys[32] = {};
    XQueryKeymap(x.display, keys);
    for (KeySym sym : {XK_Control_L, XK_Shift_L}) {
      const KeyCode code = XKeysymToKeycode(x.display, sym);
      EXPECT_EQ(keys[code / 8] & (1 << (code % 8)), 0) << sym;
    }
  }
}

}  // namespace
}  // namespace kelvra
