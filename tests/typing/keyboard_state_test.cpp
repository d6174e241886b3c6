// The keyboard facility against a real X server (run under tests/env/with_display.sh) in the
// keyboard states a user leaves it in: a second layout group active, Caps Lock on, a layout
// whose first group has no Latin letters, the modifiers of a shortcut still held while the
// keys go out, the shortcut itself held (its key grabbed by the program that owns it), and a
// menu of another program holding the keyboard. A GTK window of the test's own with a
// focused entry takes the keys; its text is read back after each case.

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
  // The keycodes that carry no symbol.
  std::vector<int> empty_keycodes() const {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    std::vector<int> out;
    for (int code = min_code; code <= max_code; ++code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
      if (empty) out.push_back(code);
    }
    XFree(map);
    return out;
  }
  Display* display;
};

// Another program's menu while it is open: a window of its own holding the keyboard (as a
// menu grabs it when it opens), every key going to that window until the grab ends.
struct OpenMenu {
  explicit OpenMenu(const XConnection& x) : x_(x) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    window_ = XCreateWindow(x.display, DefaultRootWindow(x.display), 0, 0, 40, 40, 0, CopyFromParent, InputOutput,
                            nullptr, CWOverrideRedirect, &a);
    XMapRaised(x.display, window_);
    XSync(x.display, False);
    grabbed = XGrabKeyboard(x.display, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(x.display, False);
  }
  ~OpenMenu() {
    XUngrabKeyboard(x_.display, CurrentTime);
    XDestroyWindow(x_.display, window_);
    XSync(x_.display, False);
  }
  OpenMenu(const OpenMenu&) = delete;
  OpenMenu& operator=(const OpenMenu&) = delete;
  bool grabbed = false;

 private:
  const XConnection& x_;
  Window window_ = 0;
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

// A layout whose first group has no Latin letters (Cyrillic first, English second): Latin text
// is typed with the layout's own keys in the group that has them, as fast as any text, not
// through the spare keycodes that each character would have to be mapped onto first.
TEST_F(KeyboardState, LatinTextUsesTheLayoutsKeysWhenItsFirstGroupHasNone) {
  struct Layout {
    Layout() { EXPECT_EQ(std::system("setxkbmap -layout ru,us"), 0); }
    ~Layout() {
      EXPECT_EQ(std::system("setxkbmap -layout us,ru"), 0);
      testing::pump_gtk(300ms);
    }
  } cyrillic_first;
  testing::pump_gtk(300ms);
  for (const unsigned group : {0U, 1U}) {
    SCOPED_TRACE(group);
    SetUp();
    x.lock_group(group);
    const auto spare = x.empty_keycodes();
    ASSERT_FALSE(spare.empty());
    const std::string text = "Hello world, 42!";
    EXPECT_EQ(typed(text), text);
    EXPECT_EQ(x.empty_keycodes(), spare) << "a character went onto a spare keycode";
    EXPECT_EQ(x.state().locked_group, group);
  }
}

// While another program holds the keyboard, a key would go to it instead of the focused
// window: the keys wait for it to let go, then every one arrives, Backspaces among them.
// A menu opened in the middle of the typing; the stop shortcut held down (its key grabbed by
// the program that owns the shortcut, as a global shortcut is), however long.
TEST_F(KeyboardState, KeysWaitWhileAnotherProgramHoldsTheKeyboard) {
  const std::string before = "start of line wrong words here";
  const std::string after = "start of line the quick brown fox jumps over the lazy dog";
  for (const auto& [name, hold] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"a menu open for a second", 1000ms}, {"the shortcut held for 1.5 s", 1500ms},
           {"the shortcut held for 3 s", 3000ms}}) {
    SCOPED_TRACE(name);
    SetUp();
    typing::StreamingTyper typer;
    ASSERT_EQ(typed_by([&] { typing::update_text(typer, before, *keyboard); }), before);
    const bool menu = name.starts_with("a menu");
    std::atomic<bool> holding{false};
    std::thread user([&] {
      XConnection own;
      if (menu) {
        std::this_thread::sleep_for(40ms);
        OpenMenu open(own);
        EXPECT_TRUE(open.grabbed);
        holding = true;
        std::this_thread::sleep_for(hold);
        return;
      }
      // The program that owns the shortcut: Ctrl+Shift+Space grabbed on the root window.
      const KeyCode space = XKeysymToKeycode(own.display, XK_space);
      XGrabKey(own.display, space, ControlMask | ShiftMask, DefaultRootWindow(own.display), False, GrabModeAsync,
               GrabModeAsync);
      XSync(own.display, False);
      std::this_thread::sleep_for(40ms);
      own.key(XK_Control_L, true);
      own.key(XK_Shift_L, true);
      own.key(XK_space, true);
      holding = true;
      std::this_thread::sleep_for(hold);
      own.key(XK_space, false);
      own.key(XK_Shift_L, false);
      own.key(XK_Control_L, false);
      XUngrabKey(own.display, space, ControlMask | ShiftMask, DefaultRootWindow(own.display));
      XSync(own.display, False);
    });
    const std::string got = typed_by([&] { typing::update_text(typer, after, *keyboard); });
    user.join();
    EXPECT_TRUE(holding);
    testing::pump_gtk(100ms);
    EXPECT_EQ(field.text(), after) << "typed " << got;
  }
}

}  // namespace
}  // namespace kelvra
