// Global shortcuts through passive key grabs on the X root window. GDK's own connection is
// used, so the key events arrive through GDK's event source on the main thread.

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// The bits that must match exactly. Caps Lock and Num Lock are left out: with Caps Lock on,
// Control+Alt arrives as 4 + 8 + 2 = 14, and the mask brings it back to 12.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

KeySym keysym_for(const std::string& key) {
  static const std::map<std::string, KeySym, std::less<>> named{
      {"Space", XK_space},         {"Enter", XK_Return},          {"Tab", XK_Tab},
      {"Escape", XK_Escape},       {"Backspace", XK_BackSpace},   {"Delete", XK_Delete},
      {"Insert", XK_Insert},       {"Home", XK_Home},             {"End", XK_End},
      {"PageUp", XK_Prior},        {"PageDown", XK_Next},         {"Up", XK_Up},
      {"Down", XK_Down},           {"Left", XK_Left},             {"Right", XK_Right},
      {"Minus", XK_minus},         {"Equal", XK_equal},           {"Comma", XK_comma},
      {"Period", XK_period},       {"Slash", XK_slash},           {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe},      {"Backquote", XK_grave},
      {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  // The unshifted keysym serves, because the grab is on the physical key and Shift travels in the
  // modifiers: "C" gives XK_a + 2 = XK_c. A lower-case "c" matches nothing and ends as NoSymbol.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') return XK_F1 + (std::stoi(key.substr(1)) - 1);
  return NoSymbol;
}

unsigned x11_modifiers(std::uint8_t m) {
  unsigned out = 0;
  if (m & kShift) out |= ShiftMask;
  if (m & kControl) out |= ControlMask;
  if (m & kAlt) out |= Mod1Mask;
  if (m & kSuper) out |= Mod4Mask;
  return out;
}

// The modifier bit that Num Lock sets on this server (commonly Mod2).
unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  // The map has 8 rows of max_keypermod slots, Shift first. Unused slots hold 0, so a keyboard
  // without Num Lock (keycode 0) must skip the search or it would match them. A hit in row 4 gives
  // 1 << 4 = 16, which is Mod2Mask.
  for (int m = 0; m < 8 && num_lock; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

// register_shortcut fills grabs_, and filter turns the X key events for those entries into notify
// calls. The public calls that touch grabs_ go through on_main; set_handler does not, so handler_
// has mutex_ instead.
class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(GtkShellImpl& shell) : shell_(shell.weak_from_this()) {}

  // The filter holds a raw this, so it must be off the root window before the object goes.
  ~X11Shortcuts() override {
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), &X11Shortcuts::filter, this);
  }

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lk(mutex_);
    handler_ = std::move(handler);
  }

  ShellResult<void> register_shortcut(const Shortcut& shortcut) override {
    return on_main([&]() -> ShellResult<void> {
      if (find(shortcut) != grabs_.end()) return shell_error(fmt::format("{} is registered already", shortcut.to_string()));
      GdkDisplay* gdk_display = gdk_display_get_default();
      if (!GDK_IS_X11_DISPLAY(gdk_display)) return shell_error("global shortcuts need an X11 display");
      Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
      const KeySym sym = keysym_for(shortcut.key);
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
      // Keycode 0 must stop here: XGrabKey reads it as AnyKey and would grab every key.
      if (!code) return shell_error(fmt::format("the key {} is not on this keyboard", shortcut.key));
      Grab grab{shortcut, code, x11_modifiers(shortcut.modifiers), false};
      // XGrabKey does not report a refusal itself; the error arrives from the server later.
      // Popping the trap waits for the server, so the result of all four grabs is known at the
      // test below.
      gdk_x11_display_error_trap_push(gdk_display);
      for_each_variant(display, grab, [&](unsigned mods) {
        XGrabKey(display, code, mods, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
      });
      if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Another program holds the combination (the server refused with BadAccess).
        gdk_x11_display_error_trap_push(gdk_display);
        // Some of the four may have succeeded, and they are released so that a failed call leaves
        // no grab behind. This does not touch the other program's grab.
        for_each_variant(display, grab, [&](unsigned mods) { XUngrabKey(display, code, mods, DefaultRootWindow(display)); });
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return shell_error(fmt::format("{} is taken by another program", shortcut.to_string()));
      }
      if (!filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), &X11Shortcuts::filter, this);
        filtering_ = true;
      }
      grabs_.push_back(grab);
      return {};
    });
  }

  ShellResult<void> unregister_shortcut(const Shortcut& shortcut) override {
    return on_main([&]() -> ShellResult<void> {
      auto it = find(shortcut);
      if (it == grabs_.end()) return shell_error(fmt::format("{} is not registered", shortcut.to_string()));
      ungrab(*it);
      grabs_.erase(it);
      return {};
    });
  }

  void unregister_all() override {
    (void)on_main([&]() -> ShellResult<void> {
      for (const auto& g : grabs_) ungrab(g);
      grabs_.clear();
      return {};
    });
  }

  bool is_registered(const Shortcut& shortcut) override {
    auto r = on_main([&]() -> ShellResult<void> {
      // The message is empty because only the presence of an error is read. A shell that is gone
      // also makes the answer false.
      if (find(shortcut) == grabs_.end()) return shell_error("");
      return {};
    });
    return r.has_value();
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned modifiers;
    // Set by the first press and cleared by the real release, so that repeats in between do not
    // reach the handler.
    bool down;
  };

  // The bodies capture their caller's locals by reference, so they must have finished by the time
  // this returns.
  template <class F>
  ShellResult<void> on_main(F&& body) {
    auto shell = shell_.lock();
    if (!shell) return shell_error("the window shell is gone");
    return shell->run_on_main(std::forward<F>(body));
  }

  std::vector<Grab>::iterator find(const Shortcut& s) {
    return std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.shortcut == s; });
  }

  // The grab is made four times, so that Caps Lock and Num Lock do not hide the combination.
  template <class F>
  void for_each_variant(Display* display, const Grab& grab, F&& f) {
    const unsigned num = num_lock_mask(display);
    // Control+Alt (12) with Num Lock on Mod2 (16) gives 12, 14, 28 and 30. When num is 0 two masks
    // come twice, which does no harm: a client may repeat its own grab.
    for (unsigned extra : std::array<unsigned, 4>{0u, LockMask, num, LockMask | num}) f(grab.modifiers | extra);
  }

  void ungrab(const Grab& grab) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    gdk_x11_display_error_trap_push(gdk_display);
    for_each_variant(display, grab, [&](unsigned mods) { XUngrabKey(display, grab.code, mods, DefaultRootWindow(display)); });
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }

  void notify(const Shortcut& s, ShortcutState state) {
    ShortcutHandler handler;
    {
      std::lock_guard lk(mutex_);
      // Copied so that the handler runs without the lock: mutex_ is not recursive, and a handler
      // that calls set_handler would block itself.
      handler = handler_;
    }
    if (handler) guarded("shortcut handler", [&] { handler(s, state); });
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    for (auto& g : self->grabs_) {
      if (g.code != key.keycode) continue;
      if (event->type == KeyPress) {
        if ((key.state & kModifierMask) != g.modifiers) continue;
        // A held key repeats its press: the first one counts.
        if (g.down) return GDK_FILTER_REMOVE;
        g.down = true;
        // Copied, and the loop is left right after the call: the handler may register or
        // unregister shortcuts, which can move or erase the entry behind g.
        Shortcut s = g.shortcut;
        self->notify(s, ShortcutState::Pressed);
        return GDK_FILTER_REMOVE;
      }
      // Grabs may share a key and differ in modifiers; the release goes to one whose press was
      // reported.
      if (!g.down) continue;
      // The release is matched on the key alone: the modifiers may be released first. Without
      // detectable auto-repeat, a repeat shows as a release followed at once by a press.
      if (XEventsQueued(key.display, QueuedAfterReading) > 0) {
        // XPeekEvent blocks on an empty queue, hence the count first. It leaves the press queued;
        // with down still true, the filter then swallows that press as a repeat.
        XEvent next;
        XPeekEvent(key.display, &next);
        if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time)
          return GDK_FILTER_REMOVE;
      }
      g.down = false;
      Shortcut s = g.shortcut;
      self->notify(s, ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  std::weak_ptr<GtkShellImpl> shell_;
  std::mutex mutex_;
  ShortcutHandler handler_;
  std::vector<Grab> grabs_;  // main thread only
  bool filtering_ = false;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(GtkShellImpl& shell) { return std::make_unique<X11Shortcuts>(shell); }

}  // namespace kelvra::shell::gtk
