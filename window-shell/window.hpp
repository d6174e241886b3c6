#pragma once
// Web-view windows: what a window is built from, what can be asked of it, and the events
// it reports. Every operation may be called from any thread; the back end performs it on
// the main thread and waits for it (inline when already there).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "window-shell/types.hpp"

namespace kelvra::shell {

// The attributes a window is built with. The defaults are the window shell's defaults:
// shown at once, resizable, minimizable, maximizable and closable, decorated, opaque, not
// always on top, shown in the taskbar, with a shadow when undecorated, taking the focus
// when shown, placed by the platform; the page opaque and taking the focus.
struct WindowAttributes {
  std::string label;
  std::string page;  // path inside the embedded pages, e.g. "index.html"
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<double> max_inner_width;
  std::optional<double> max_inner_height;
  bool centered = false;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;
  bool page_transparent = false;
  bool page_focus = true;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> set_focus() = 0;
  virtual ShellResult<void> unminimize() = 0;
  virtual ShellResult<void> maximize() = 0;
  virtual ShellResult<void> set_fullscreen(bool on) = 0;
  virtual ShellResult<void> set_position(LogicalPosition p) = 0;
  virtual ShellResult<void> set_size(LogicalSize s) = 0;  // the inner (client) size
  // Moves the outer frame's top-left corner to a point in physical pixels of the virtual desktop.
  virtual ShellResult<void> set_physical_position(PhysicalPosition) { return shell_error("the window cannot be moved"); }
  // Click-through: the window lets pointer events pass to what lies below it.
  virtual ShellResult<void> set_ignore_cursor_events(bool ignore) = 0;
  virtual ShellResult<void> set_background_color(Rgba c) = 0;       // the window
  virtual ShellResult<void> set_page_background_color(Rgba c) = 0;  // its web view
  virtual ShellResult<void> destroy() = 0;

  virtual ShellResult<bool> is_visible() = 0;
  virtual ShellResult<bool> is_minimized() = 0;
  virtual ShellResult<bool> is_maximized() = 0;
  virtual ShellResult<bool> is_fullscreen() = 0;
  virtual ShellResult<PhysicalPosition> outer_position() = 0;
  virtual ShellResult<PhysicalSize> outer_size() = 0;
  virtual ShellResult<double> scale_factor() = 0;
  // The screen the window is on; absent when the shell knows of none.
  virtual ShellResult<std::optional<Monitor>> current_monitor() { return std::optional<Monitor>(); }
};

enum class WindowEventKind { CloseRequested, Destroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only a close request can be refused; the window then stays as it is.
  void prevent_close() {
    if (kind_ == WindowEventKind::CloseRequested) prevented_ = true;
  }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(const std::shared_ptr<Window>& window, WindowEvent& event)>;

}  // namespace kelvra::shell
