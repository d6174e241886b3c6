// Typing through XTest. A character with a key on the current layout is typed with that key
// (with Shift when it sits on the shifted level), in whichever group of the layout has it; any
// other character is put onto a spare keycode (one with no symbols) for the moment of its key
// press. Clients translate a key when they read the event, which may be after the next change
// of the map, so the spare keycodes are used in turn, each change is given time to reach the
// clients before the key is pressed, and a character stays on its key until the keyboard
// object goes, when the map is put back. Each key is pressed in its group with Caps Lock off
// (the user's group and lock are put back right after it).
//
// A key goes out only while it would reach the focused window as typed: while another client
// holds the keyboard (an open menu, or the stop shortcut's key still down, which the server
// gives to the client that grabbed the shortcut) the key would go to that client instead, and
// while the user holds a modifier it would be read as a shortcut. The key waits for both.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/keyboard.hpp"
#include "platform/library_calls.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// How long a change of the keyboard map is given to reach the clients before and after the
// key that uses it.
constexpr auto kMapSettle = 10ms;
// How many spare keycodes take turns at most.
constexpr std::size_t kMaxSpares = 4;
// How long a key waits at most for the keyboard to be free (no grab of another client, no
// modifier held), polling at the step. However long a user holds the keys or keeps a menu
// open, this is longer; what lasts beyond it is taken to be stuck, or a grab of this
// program's own window (a menu of its own, which cannot close while its main thread types):
// from then on the session's keys go out without waiting, the held modifiers released first.
constexpr auto kBusyLimit = 30s;
constexpr auto kBusyPoll = 5ms;

// libXtst is opened when typing first begins rather than linked: the process's global symbol
// scope, which every symbol lookup at start-up walks, stays free of it.
#define KELVRA_XTEST_CALLS(X) \
  X(XTestFakeKeyEvent) \
  X(XTestQueryExtension)

struct XTestCalls : LibraryCalls {
  KELVRA_XTEST_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

const XTestCalls& xtest() {
  static const XTestCalls calls = [] {
    XTestCalls c;
    if (c.open("XTest", {"libXtst.so.6"})) {
      KELVRA_XTEST_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

// X errors arrive asynchronously and the default handler ends the process. While a session
// talks to the server, errors are counted instead (and the handler before is put back).
std::mutex g_error_mutex;
int g_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++g_errors;
  return 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d), lock_(g_error_mutex) {
    XSync(display_, False);
    g_errors = 0;
    previous_ = XSetErrorHandler(count_error);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to have handled every request so far; false when one failed.
  bool ok() {
    XSync(display_, False);
    return g_errors == 0;
  }

 private:
  Display* display_;
  std::unique_lock<std::mutex> lock_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// One code point from the UTF-8 text of one character; nothing for anything else.
std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  // Latin-1 keysyms are the code points themselves; every other character has the Unicode
  // keysym 0x1000000 + code point.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x1000000 | cp);
}

struct Spare {
  KeyCode code;
  KeySym keysym;
};

// The spare keycodes and what they carry now; shared by the sessions of one keyboard and put
// back to empty when the keyboard goes. Keeping a character on its key between sessions means
// a key already pressed is never translated after its symbol went.
class SpareKeys {
 public:
  ~SpareKeys() {
    bool changed = false;
    for (auto& s : spares_) changed = changed || s.keysym != NoSymbol;
    if (!changed) return;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    std::this_thread::sleep_for(kMapSettle);
    {
      ErrorTrap trap(d);
      for (auto& s : spares_) {
        if (s.keysym == NoSymbol) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, s.code, 2, none, 1);
      }
      (void)trap.ok();
    }
    XCloseDisplay(d);
  }

  // Finds the keycodes without symbols, once.
  void find(Display* d) {
    std::lock_guard lk(mutex_);
    if (searched_) return;
    searched_ = true;
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (map == nullptr) return;
    for (int code = max_code; code >= min_code && spares_.size() < kMaxSpares; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
      if (empty) spares_.push_back({static_cast<KeyCode>(code), NoSymbol});
    }
    XFree(map);
  }

  bool is_spare(KeyCode code) {
    std::lock_guard lk(mutex_);
    for (auto& s : spares_)
      if (s.code == code) return true;
    return false;
  }

  // A spare keycode that carries the symbol: one that has it already, else the next in turn,
  // changed and given time to reach the clients. Nothing when there are no spares.
  std::optional<KeyCode> carrying(Display* d, KeySym sym) {
    std::lock_guard lk(mutex_);
    if (spares_.empty()) return std::nullopt;
    for (auto& s : spares_)
      if (s.keysym == sym) return s.code;
    auto& spare = spares_[next_];
    next_ = (next_ + 1) % spares_.size();
    // Both levels carry the symbol, so that a held Shift does not change it.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, spare.code, 2, both, 1);
    XSync(d, False);
    spare.keysym = sym;
    std::this_thread::sleep_for(kMapSettle);
    return spare.code;
  }

 private:
  std::mutex mutex_;
  bool searched_ = false;
  std::vector<Spare> spares_;
  std::size_t next_ = 0;
};

// A key of the layout as it is pressed: its code, the group whose symbol it gives and
// whether Shift takes it to its second level.
struct LayoutKey {
  KeyCode code = 0;
  unsigned group = 0;
  bool shifted = false;
};

// Whether Shift alone takes the key, in the group, to its second level.
bool shift_gives_second_level(XkbDescPtr xkb, KeyCode code, unsigned group) {
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
  if (type == nullptr) return false;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && entry.mods.mask == ShiftMask) return entry.level == 1;
  }
  return false;
}

class X11Session final : public KeyboardSession {
 public:
  X11Session(Display* d, std::shared_ptr<SpareKeys> spares) : display_(d), spares_(std::move(spares)) {
    spares_->find(display_);
    shift_ = XKeysymToKeycode(display_, XK_Shift_L);
  }

  ~X11Session() override { XCloseDisplay(display_); }

  KeyResult<void> click_backspace() override {
    const KeyCode code = XKeysymToKeycode(display_, XK_BackSpace);
    if (code == 0) return std::unexpected(std::string("The keyboard map has no Backspace key"));
    ErrorTrap trap(display_);
    tap({code, 0, false}, false);
    if (!trap.ok()) return std::unexpected(std::string("The X server refused the Backspace key event"));
    return {};
  }

  KeyResult<void> type_char(std::string_view character) override {
    const auto cp = single_code_point(character);
    if (!cp) return std::unexpected("Not one UTF-8 character: " + std::string(character));
    const KeySym sym = keysym_for(*cp);
    ErrorTrap trap(display_);
    if (auto key = own_key(sym)) {
      tap(*key, true);
    } else if (auto code = spares_->carrying(display_, sym)) {
      tap({*code, 0, false}, true);
    } else {
      return std::unexpected("The keyboard map has no spare keycode for " + std::string(character));
    }
    if (!trap.ok()) return std::unexpected("The X server refused the key event for " + std::string(character));
    return {};
  }

 private:
  // The layout's key for the symbol on its first or second level (never one of the spares,
  // whose symbol changes): one in the group the user has chosen when it has one, so that
  // the group stays, else the one in the lowest group. A layout whose first group has no
  // Latin letters (Cyrillic first, then English) still types Latin text with its own keys.
  std::optional<LayoutKey> own_key(KeySym sym) {
    if (!layout_) read_layout();
    const auto found = layout_->find(sym);
    if (found == layout_->end()) return std::nullopt;
    XkbStateRec state{};
    const unsigned group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    for (const LayoutKey& key : found->second)
      if (key.group == group) return key;
    return found->second.front();
  }

  // Every symbol of the layout's keys, each with its keys in the order of their groups,
  // unshifted before shifted; read once per session.
  void read_layout() {
    layout_.emplace();
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb == nullptr) return;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (spares_->is_spare(key)) continue;
      const int groups = XkbKeyNumGroups(xkb, key);
      for (int group = 0; group < groups; ++group) {
        const int width = XkbKeyGroupWidth(xkb, key, group);
        for (int level = 0; level < 2 && level < width; ++level) {
          const KeySym sym = XkbKeySymEntry(xkb, key, level, group);
          if (sym == NoSymbol) continue;
          if (level == 1 && (shift_ == 0 || !shift_gives_second_level(xkb, key, static_cast<unsigned>(group))))
            continue;
          auto& keys = (*layout_)[sym];
          bool known = false;
          for (const LayoutKey& k : keys) known = known || k.group == static_cast<unsigned>(group);
          if (!known) keys.push_back({key, static_cast<unsigned>(group), level == 1});
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // One key, pressed so that it gives the symbol the text holds, once the keyboard is free
  // (see wait_until_free): the keyboard's group and Caps Lock are those of the key's group
  // without the lock for this key alone (each key event carries the state it was pressed in,
  // so the user's own state, put back right after, changes nothing of it). Backspace keeps
  // the user's group and lock, which change nothing of it.
  void tap(const LayoutKey& key, bool in_its_group) {
    for (KeyCode m : wait_until_free()) xtest().XTestFakeKeyEvent(display_, m, False, CurrentTime);
    XkbStateRec state{};
    const bool have_state = in_its_group && XkbGetState(display_, XkbUseCoreKbd, &state) == Success;
    const bool regroup = have_state && (state.group != key.group || state.locked_group != key.group);
    const bool unlock = have_state && (state.locked_mods & LockMask) != 0;
    if (regroup) XkbLockGroup(display_, XkbUseCoreKbd, key.group);
    if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    if (key.shifted) xtest().XTestFakeKeyEvent(display_, shift_, True, CurrentTime);
    xtest().XTestFakeKeyEvent(display_, key.code, True, CurrentTime);
    xtest().XTestFakeKeyEvent(display_, key.code, False, CurrentTime);
    if (key.shifted) xtest().XTestFakeKeyEvent(display_, shift_, False, CurrentTime);
    if (unlock) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    if (regroup) XkbLockGroup(display_, XkbUseCoreKbd, state.locked_group);
    XUngrabServer(display_);
    XFlush(display_);
  }

  // Waits (see kBusyLimit) while another client holds the keyboard or a modifier is down;
  // answers the modifiers still down, which are released before the key only once a wait
  // has run out. They are not pressed again after it: a release the user makes meanwhile
  // would find its key already up, and the pressed-again key would stay down for good.
  // Returns holding the server (tap lets it go after its key): between the last look and the
  // key the server then takes no other client's request, so a modifier pressed by another
  // client (a test's, an automation tool's) cannot slip in and reach the key with it.
  std::vector<KeyCode> wait_until_free() {
    XGrabServer(display_);
    std::vector<KeyCode> held = modifiers_down();
    bool grabbed = grabbed_by_another();
    if ((held.empty() && !grabbed) || gave_up_) return held;
    const auto until = std::chrono::steady_clock::now() + kBusyLimit;
    while ((!held.empty() || grabbed) && std::chrono::steady_clock::now() < until) {
      XUngrabServer(display_);
      XFlush(display_);
      std::this_thread::sleep_for(kBusyPoll);
      XGrabServer(display_);
      held = modifiers_down();
      grabbed = grabbed_by_another();
    }
    gave_up_ = !held.empty() || grabbed;
    return held;
  }

  // Whether another client holds the keyboard. The core protocol tells no grab, but asking
  // for one does: with a window that is not mapped the server answers AlreadyGrabbed while
  // another client holds it, and GrabNotViewable otherwise, without grabbing anything (so no
  // window sees its focus move).
  bool grabbed_by_another() {
    if (probe_ == 0) {
      XSetWindowAttributes none{};
      probe_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, InputOnly, nullptr, 0,
                             &none);
    }
    const int status = XGrabKeyboard(display_, probe_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    return status == AlreadyGrabbed || status == GrabFrozen;
  }

  std::vector<KeyCode> modifiers_down() {
    std::vector<KeyCode> down;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    XModifierKeymap* mods = XGetModifierMapping(display_);
    if (mods == nullptr) return down;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      const KeyCode code = mods->modifiermap[i];
      if (code == 0 || (keys[code / 8] & (1 << (code % 8))) == 0) continue;
      // A lock key pressed again would switch its lock: those are left alone.
      const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
      if (i / mods->max_keypermod == LockMapIndex || sym == XK_Caps_Lock || sym == XK_Shift_Lock ||
          sym == XK_Num_Lock || sym == XK_Scroll_Lock)
        continue;
      bool seen = false;
      for (KeyCode d : down) seen = seen || d == code;
      if (!seen) down.push_back(code);
    }
    XFreeModifiermap(mods);
    return down;
  }

  Display* display_;
  std::shared_ptr<SpareKeys> spares_;
  KeyCode shift_ = 0;
  Window probe_ = 0;
  bool gave_up_ = false;
  std::optional<std::unordered_map<KeySym, std::vector<LayoutKey>>> layout_;
};

class X11Keyboard final : public Keyboard {
 public:
  KeyResult<std::unique_ptr<KeyboardSession>> open_session() override {
    if (!xtest().error.empty()) return std::unexpected(xtest().unavailable());
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return std::unexpected(std::string("Cannot open the X display"));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!xtest().XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(d);
      return std::unexpected(std::string("The X server has no XTest extension"));
    }
    return std::make_unique<X11Session>(d, spares_);
  }

 private:
  std::shared_ptr<SpareKeys> spares_ = std::make_shared<SpareKeys>();
};

}  // namespace

std::shared_ptr<Keyboard> make_keyboard() { return std::make_shared<X11Keyboard>(); }

}  // namespace kelvra::platform
