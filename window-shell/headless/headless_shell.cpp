/*
 * Simulates a window shell entirely in memory: windows, trays, shortcuts and dialogs are plain
 * state that tests read, stage and drive. Work on windows and trays hops to one dedicated thread
 * through run_on_main, where it is recorded, checked against injected failures and then applied.
 * Shortcuts, dialogs and the shell's own small calls run on the calling thread instead. Each
 * window, the shortcuts, the dialogs and the shell have a mutex of their own, none of them
 * recursive, so handlers are copied out and called with no lock held.
 */
#include "window-shell/headless/headless_shell.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/event_names.hpp"
#include "core/thread.hpp"

namespace kelvra::shell::headless {

namespace {

constexpr std::string_view kShellGone = "the window shell is gone";

// Rounds to the nearest pixel with halves away from zero, so 33 at scale 1.5 is 49.5 and gives 50,
// and -33 gives -50. Positions may be negative.
std::int32_t to_physical(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}
// Clamps to zero before the cast, because converting a negative double to an unsigned type is
// undefined.
std::uint32_t to_physical_size(double logical, double scale) {
  const double v = std::round(logical * scale);
  return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

std::string rgba_text(Rgba c) { return fmt::format("{},{},{},{}", c.r, c.g, c.b, c.a); }

// Writes entries as id=label joined by bars, and any entry that is not a MenuItem as a dash, for
// example "open=Open|-|quit=Quit (disabled)". Each entry adds at least one character, so the empty
// test is true only before the first one.
std::string menu_text(const Menu& menu) {
  std::string out;
  for (const auto& e : menu) {
    if (!out.empty()) out += '|';
    if (const auto* item = std::get_if<MenuItem>(&e)) {
      out += item->id + "=" + item->label + (item->enabled ? "" : " (disabled)");
    } else {
      out += "-";
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessShell> shell, WindowState state)
    : shell_(std::move(shell)), label_(state.attributes.label), state_(std::move(state)) {}

// Returns a snapshot taken under the lock; later changes to the window do not show in it.
WindowState HeadlessWindow::state() const {
  std::lock_guard lk(mutex_);
  return state_;
}

// The callback runs on the calling thread with the window's mutex held, so it must not call
// state() or an operation of the same window: that would lock the mutex twice. Nothing here checks
// whether the window is destroyed.
void HeadlessWindow::stage(const std::function<void(WindowState&)>& change) {
  std::lock_guard lk(mutex_);
  change(state_);
}

// Runs one operation on the main thread: refused on a destroyed window, recorded when it is a
// request (queries are not), failed when a test asked for it, then applied under the lock.
template <class T, class F>
ShellResult<T> HeadlessWindow::op(const char* name, Kind kind, std::string detail, F&& apply) {
  // The window holds only a weak reference, since the shell owns its windows and a strong one
  // would form a cycle. The share taken here keeps the shell alive until the operation returns.
  auto shell = shell_.lock();
  if (!shell) return shell_error(std::string(kShellGone));
  const bool record_call = kind == Kind::Request;
  return shell->run_on_main([&]() -> ShellResult<T> {
    {
      // The lock is dropped again before record and failure, which take the shell's mutex, so the
      // two mutexes are not nested here. A refused call on a destroyed window leaves no entry in
      // the recorded calls.
      std::lock_guard lk(mutex_);
      if (state_.destroyed) return shell_error(fmt::format("window `{}` no longer exists", label_));
    }
    // Recording comes before the failure lookup, so a request that a test makes fail still shows
    // up as attempted.
    if (record_call) shell->record(label_, name, detail);
    if (auto e = shell->failure(label_, name)) return shell_error(*e);
    // forget_window also runs on the main thread, so it cannot destroy the window between the
    // first check and this lock.
    std::lock_guard lk(mutex_);
    return apply(state_);
  });
}

ShellResult<void> HeadlessWindow::show() {
  return op<void>("show", Kind::Request, "", [](WindowState& s) -> ShellResult<void> {
    s.visible = true;
    // Showing takes focus only when the window was created with the focus attribute; otherwise the
    // focus flag keeps its value.
    if (s.attributes.focus) s.focused = true;
    return {};
  });
}
ShellResult<void> HeadlessWindow::hide() {
  return op<void>("hide", Kind::Request, "", [](WindowState& s) -> ShellResult<void> {
    s.visible = false;
    // A hidden window cannot keep focus, so both flags drop together.
    s.focused = false;
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_focus() {
  return op<void>("set_focus", Kind::Request, "", [](WindowState& s) -> ShellResult<void> {
    // Focusing a hidden window succeeds and is recorded but changes nothing.
    if (s.visible) s.focused = true;
    return {};
  });
}
ShellResult<void> HeadlessWindow::unminimize() {
  return op<void>("unminimize", Kind::Request, "", [](WindowState& s) -> ShellResult<void> {
    s.minimized = false;
    return {};
  });
}
ShellResult<void> HeadlessWindow::maximize() {
  return op<void>("maximize", Kind::Request, "", [](WindowState& s) -> ShellResult<void> {
    s.maximized = true;
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_fullscreen(bool on) {
  return op<void>("set_fullscreen", Kind::Request, on ? "true" : "false", [on](WindowState& s) -> ShellResult<void> {
    s.fullscreen = on;
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_position(LogicalPosition p) {
  // The recorded detail holds the logical numbers as the caller gave them, while the state stores
  // physical pixels: 100,200 at scale 1.5 is recorded as "100,200" and stored as 150,300.
  return op<void>("set_position", Kind::Request, fmt::format("{},{}", p.x, p.y), [p](WindowState& s) -> ShellResult<void> {
    s.position = {to_physical(p.x, s.scale_factor), to_physical(p.y, s.scale_factor)};
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_size(LogicalSize z) {
  return op<void>("set_size", Kind::Request, fmt::format("{}x{}", z.width, z.height), [z](WindowState& s) -> ShellResult<void> {
    // Width and height are scaled and clamped separately; 800x600 at scale 1.25 becomes 1000x750,
    // and a negative side becomes 0.
    s.size = {to_physical_size(z.width, s.scale_factor), to_physical_size(z.height, s.scale_factor)};
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_physical_position(PhysicalPosition p) {
  return op<void>("set_physical_position", Kind::Request, fmt::format("{},{}", p.x, p.y), [p](WindowState& s) -> ShellResult<void> {
    // Already in physical pixels, so the scale factor is not applied.
    s.position = p;
    return {};
  });
}
ShellResult<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  auto shell = shell_.lock();
  if (!shell) return shell_error(std::string(kShellGone));
  std::vector<Monitor> monitors;
  {
    // The list is copied before op is entered, because the lambda given to op runs under the
    // window's mutex and would otherwise have to take the shell's mutex inside it.
    std::lock_guard lk(shell->mutex_);
    monitors = shell->config_.monitors;
  }
  return op<std::optional<Monitor>>("current_monitor", Kind::Query, "",
                                    [&monitors](WindowState& s) -> ShellResult<std::optional<Monitor>> {
                                      // Only the window's position is tested, not its area, and
                                      // the first match in list order wins. A window whose
                                      // position lies on the first monitor counts as there even if
                                      // most of it reaches onto the second.
                                      for (const auto& m : monitors)
                                        if (m.contains(s.position)) return m;
                                      // With no monitors at all the query succeeds with an empty
                                      // optional. A window that lies outside them all is reported
                                      // on the first monitor.
                                      if (monitors.empty()) return std::optional<Monitor>();
                                      return monitors.front();
                                    });
}
ShellResult<void> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  return op<void>("set_ignore_cursor_events", Kind::Request, ignore ? "true" : "false", [ignore](WindowState& s) -> ShellResult<void> {
    s.ignore_cursor_events = ignore;
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_background_color(Rgba c) {
  return op<void>("set_background_color", Kind::Request, rgba_text(c), [c](WindowState& s) -> ShellResult<void> {
    s.background = c;
    return {};
  });
}
ShellResult<void> HeadlessWindow::set_page_background_color(Rgba c) {
  return op<void>("set_page_background_color", Kind::Request, rgba_text(c), [c](WindowState& s) -> ShellResult<void> {
    s.page_background = c;
    return {};
  });
}
ShellResult<void> HeadlessWindow::destroy() {
  auto shell = shell_.lock();
  if (!shell) return shell_error(std::string(kShellGone));
  // This step changes no state; it only puts the destroy through the usual checks, the recording
  // and the injected failure. The removal cannot happen inside it, since forget_window locks the
  // window's mutex through stage while op would still hold it.
  auto done = op<void>("destroy", Kind::Request, "", [](WindowState&) -> ShellResult<void> { return {}; });
  // When destroy fails, the window stays registered and usable.
  if (!done) return done;
  // If another job removed the window between the two steps, forget_window finds no entry and does
  // nothing.
  return shell->run_on_main([&] { shell->forget_window(label_); });
}
// Queries go through op as well, so they wait for the main thread, fail on a destroyed window and
// can be made to fail by name, but they leave no recorded call.
ShellResult<bool> HeadlessWindow::is_visible() {
  return op<bool>("is_visible", Kind::Query, "", [](WindowState& s) -> ShellResult<bool> { return s.visible; });
}
ShellResult<bool> HeadlessWindow::is_minimized() {
  return op<bool>("is_minimized", Kind::Query, "", [](WindowState& s) -> ShellResult<bool> { return s.minimized; });
}
ShellResult<bool> HeadlessWindow::is_maximized() {
  return op<bool>("is_maximized", Kind::Query, "", [](WindowState& s) -> ShellResult<bool> { return s.maximized; });
}
ShellResult<bool> HeadlessWindow::is_fullscreen() {
  return op<bool>("is_fullscreen", Kind::Query, "", [](WindowState& s) -> ShellResult<bool> { return s.fullscreen; });
}
ShellResult<PhysicalPosition> HeadlessWindow::outer_position() {
  return op<PhysicalPosition>("outer_position", Kind::Query, "",
                              [](WindowState& s) -> ShellResult<PhysicalPosition> { return s.position; });
}
ShellResult<PhysicalSize> HeadlessWindow::outer_size() {
  return op<PhysicalSize>("outer_size", Kind::Query, "", [](WindowState& s) -> ShellResult<PhysicalSize> { return s.size; });
}
ShellResult<double> HeadlessWindow::scale_factor() {
  return op<double>("scale_factor", Kind::Query, "", [](WindowState& s) -> ShellResult<double> { return s.scale_factor; });
}

// ---------------------------------------------------------------------------------------------
// Tray

class HeadlessShell::Tray final : public TrayIcon {
 public:
  // The id is copied and the rest of the configuration moved. The shell is held weakly because it
  // owns its trays.
  Tray(std::weak_ptr<HeadlessShell> shell, TrayConfig config, TrayMenuHandler on_menu, TrayIconHandler on_icon)
      : shell_(std::move(shell)),
        id_(config.id),
        icon_(std::move(config.icon_png)),
        menu_(std::move(config.menu)),
        on_menu_(std::move(on_menu)),
        on_icon_(std::move(on_icon)) {}

  const std::string& id() const override { return id_; }

  ShellResult<void> set_icon(const std::vector<std::uint8_t>& png) override {
    auto shell = shell_.lock();
    if (!shell) return shell_error(std::string(kShellGone));
    // Capturing by reference is sound because run_on_main returns only after the job has finished.
    return shell->run_on_main([&]() -> ShellResult<void> {
      shell->record(id_, "set_icon", fmt::format("{} bytes", png.size()));
      if (auto e = shell->failure(id_, "set_icon")) return shell_error(*e);
      // A refused image leaves the previous icon in place, though the attempt has been recorded
      // with its size in bytes.
      if (!looks_like_png(png)) return shell_error("the tray image is not a PNG image");
      std::lock_guard lk(shell->mutex_);
      icon_ = png;
      return {};
    });
  }

  ShellResult<void> set_menu(const Menu& menu) override {
    auto shell = shell_.lock();
    if (!shell) return shell_error(std::string(kShellGone));
    return shell->run_on_main([&]() -> ShellResult<void> {
      shell->record(id_, "set_menu", menu_text(menu));
      if (auto e = shell->failure(id_, "set_menu")) return shell_error(*e);
      // The shell's mutex is taken rather than one of the tray's own, because tray_menu() reads
      // menu_ under that same mutex. record and failure lock it too, so both must come first.
      std::lock_guard lk(shell->mutex_);
      menu_ = menu;
      return {};
    });
  }

  std::weak_ptr<HeadlessShell> shell_;
  std::string id_;
  std::vector<std::uint8_t> icon_;  // guarded by the shell's mutex
  Menu menu_;                       // guarded by the shell's mutex
  // The two handlers are set at construction and not reassigned, so they are called without a
  // lock.
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
};

// ---------------------------------------------------------------------------------------------
// Shortcuts

class HeadlessShell::Shortcuts final : public GlobalShortcuts {
 public:
  // A plain reference is enough, since the shell owns this object and outlives it.
  explicit Shortcuts(HeadlessShell& shell) : shell_(shell) {}

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lk(mutex_);
    handler_ = std::move(handler);
  }
  ShellResult<void> register_shortcut(const Shortcut& s) override {
    const std::string text = s.to_string();
    shell_.record("shell", "register_shortcut", text);
    // The failure is looked up under the shortcut's text, not under "shell" as in the recorded
    // call. A test must therefore name that text, or "*", to make registration fail.
    if (auto e = shell_.failure(text, "register_shortcut")) return shell_error(*e);
    std::lock_guard lk(mutex_);
    // Shortcuts are compared by their text form: two values that print the same are duplicates,
    // and the second registration is an error that leaves the set as it was.
    if (!registered_.insert(text).second) return shell_error(fmt::format("shortcut {} is already registered", text));
    return {};
  }
  ShellResult<void> unregister_shortcut(const Shortcut& s) override {
    const std::string text = s.to_string();
    shell_.record("shell", "unregister_shortcut", text);
    std::lock_guard lk(mutex_);
    // Removing an unknown shortcut is an error. No injected failure is looked up for this
    // operation.
    if (registered_.erase(text) == 0) return shell_error(fmt::format("shortcut {} is not registered", text));
    return {};
  }
  void unregister_all() override {
    shell_.record("shell", "unregister_all_shortcuts", "");
    std::lock_guard lk(mutex_);
    registered_.clear();
  }
  bool is_registered(const Shortcut& s) override {
    std::lock_guard lk(mutex_);
    return registered_.contains(s.to_string());
  }

  HeadlessShell& shell_;
  // Guards the handler and the set. It is taken only after record and failure have released the
  // shell's mutex.
  mutable std::mutex mutex_;
  ShortcutHandler handler_;
  std::set<std::string> registered_;
};

// ---------------------------------------------------------------------------------------------
// Dialogs

class HeadlessShell::DialogsImpl final : public Dialogs {
 public:
  explicit DialogsImpl(HeadlessShell& shell) : shell_(shell) {}

  // Returns the preset answer at once instead of waiting for a user, and keeps the whole dialog so
  // that tests can check its text.
  bool message(const MessageDialog& d) override {
    shell_.record("shell", "message", d.title);
    std::lock_guard lk(mutex_);
    messages_.push_back(d);
    return message_answer_;
  }
  void message_async(MessageDialog d, std::function<void(bool)> done) override {
    shell_.record("shell", "message", d.title);
    bool answer = false;
    {
      std::lock_guard lk(mutex_);
      messages_.push_back(d);
      // The answer is fixed at the time of the call; a later set_dialog_answers does not change a
      // callback that is still queued.
      answer = message_answer_;
    }
    // The callback is posted even when the caller is on the main thread, so it does not run inside
    // this call.
    if (done) (void)shell_.post([done = std::move(done), answer] { done(answer); });
  }
  std::optional<std::filesystem::path> pick_file(const FileDialog& d) override {
    // Folder and file pickers share one preset answer and differ only in the recorded operation
    // name.
    shell_.record("shell", d.folder ? "pick_folder" : "pick_file", d.title);
    std::lock_guard lk(mutex_);
    return file_answer_;
  }
  std::optional<std::filesystem::path> save_file(const FileDialog& d) override {
    shell_.record("shell", "save_file", d.title);
    std::lock_guard lk(mutex_);
    return file_answer_;
  }

  HeadlessShell& shell_;
  mutable std::mutex mutex_;
  std::vector<MessageDialog> messages_;
  // Until a test sets answers, messages are answered true and pickers return nothing, as if
  // cancelled.
  bool message_answer_ = true;
  std::optional<std::filesystem::path> file_answer_;
};

// ---------------------------------------------------------------------------------------------
// Shell

std::shared_ptr<HeadlessShell> HeadlessShell::create(HeadlessConfig config) {
  // The constructor is private, so std::make_shared cannot reach it. The object must live in a
  // shared_ptr for weak_from_this to give windows and trays a usable reference.
  return std::shared_ptr<HeadlessShell>(new HeadlessShell(std::move(config)));
}

HeadlessShell::HeadlessShell(HeadlessConfig config)
    : config_(std::move(config)),
      shortcuts_(std::make_unique<Shortcuts>(*this)),
      dialogs_(std::make_unique<DialogsImpl>(*this)) {
  // The loop holds its own share of the queue and nothing else of the shell: work on the main
  // thread may drop the shell's last share, and the loop then ends on a queue that still exists.
  main_ = core::spawn_thread("headless-main", [queue = queue_] {
    for (;;) {
      // The loop ends only when a wait comes back false and the queue is closed, so work that a
      // wait still reports after closing is run first.
      if (!queue->wait(std::chrono::milliseconds(100)) && queue->closed()) return;
      queue->run_pending();
    }
  });
  // No job can be posted before the constructor returns, so the id is in place before any job can
  // ask for it. It is not written again, which lets is_main_thread read it without a lock.
  main_id_ = main_.get_id();
}

HeadlessShell::~HeadlessShell() {
  // Closing must come before the join, or the loop would never end and the join would wait
  // forever.
  queue_->close();
  if (main_.joinable()) {
    if (std::this_thread::get_id() == main_id_) {
      main_.detach();  // work on the main thread let go of the last share; the loop ends after it
    } else {
      // Joining here, before the members are destroyed, means that no job is left using them. On
      // the main thread this would be a thread joining itself, hence the other branch.
      main_.join();
    }
  }
}

// Takes the shell's mutex, so callers must not hold it.
void HeadlessShell::record(std::string target, std::string op, std::string detail) {
  std::lock_guard lk(mutex_);
  calls_.push_back({std::move(target), std::move(op), std::move(detail)});
}

std::optional<std::string> HeadlessShell::failure(std::string_view target, std::string_view op) const {
  std::lock_guard lk(mutex_);
  // The exact target is tried before the wildcard. With "main" failing as "a" and "*" as "b" for
  // the same operation, the window main gets "a" and the others get "b". A failure stays in force
  // until clear_failures.
  for (const auto& t : {std::string(target), std::string("*")}) {
    auto it = failures_.find({t, std::string(op)});
    if (it != failures_.end()) return it->second;
  }
  return std::nullopt;
}

// The handler is copied and called unlocked so that it may call back into the shell or replace
// itself. The event is passed by reference because the handler's veto of a close is read from it
// afterwards.
void HeadlessShell::deliver(const std::shared_ptr<Window>& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    handler = window_handler_;
  }
  if (handler) handler(window, event);
}

void HeadlessShell::forget_window(const std::string& label) {
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    // A window that is already gone is skipped silently, so its Destroyed event is not sent twice.
    if (it == windows_.end()) return;
    // This share keeps the window alive after the erase, which may drop the last other one. The
    // label argument may be the window's own field, so it depends on this as well.
    w = it->second;
    windows_.erase(it);
  }
  // Runs after the shell's mutex is released. By the time the handler hears of the destruction,
  // lookups no longer find the window and its operations are refused.
  w->stage([](WindowState& s) {
    s.destroyed = true;
    s.visible = false;
    s.focused = false;
  });
  WindowEvent destroyed(WindowEventKind::Destroyed);
  std::shared_ptr<Window> as_window = w;
  deliver(as_window, destroyed);
  bool last = false;
  {
    std::lock_guard lk(mutex_);
    // Counted after the handler has run, so a handler that opens a replacement window prevents the
    // exit request.
    last = windows_.empty();
  }
  if (last) (void)deliver_run_event(RunEvent::ExitRequested);
}

bool HeadlessShell::deliver_run_event(RunEvent event) {
  RunEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    handler = run_event_handler_;
  }
  // Without a handler nothing is recorded either.
  if (!handler) return false;
  // Recorded before the handler runs, so the calls that the handler makes come after this entry.
  record("shell", "run_event", event == RunEvent::Ready ? "ready" : "exit_requested");
  handler(event);
  return true;
}

ShellResult<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowAttributes& a) {
  return run_on_main([&]() -> ShellResult<std::shared_ptr<Window>> {
    record(a.label, "create_window", a.page);
    if (auto e = failure(a.label, "create_window")) return shell_error(*e);
    // Held from the duplicate check through the insertion, so no other thread can change the set
    // of windows in between.
    std::lock_guard lk(mutex_);
    if (windows_.contains(a.label)) return shell_error(fmt::format("a window with the label `{}` already exists", a.label));
    WindowState s;
    s.attributes = a;
    s.scale_factor = config_.scale_factor;
    s.size = {to_physical_size(a.inner_size.width, s.scale_factor), to_physical_size(a.inner_size.height, s.scale_factor)};
    if (a.position) {
      s.position = {to_physical(a.position->x, s.scale_factor), to_physical(a.position->y, s.scale_factor)};
    } else if (a.centered && !config_.monitors.empty()) {
      const auto& m = config_.monitors.front();
      // The sizes are made signed before subtracting, since an unsigned difference would wrap for
      // a window larger than the monitor. On a 1920x1080 monitor at 0,0, an 800x600 window lands
      // at 560,240, and one 2000 wide starts at x -40.
      s.position = {m.position.x + (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(s.size.width)) / 2,
                    m.position.y + (static_cast<std::int32_t>(m.size.height) - static_cast<std::int32_t>(s.size.height)) / 2};
    }
    s.visible = a.visible;
    // A window created hidden does not start focused, even when it asks for focus.
    s.focused = a.visible && a.focus;
    auto w = std::make_shared<HeadlessWindow>(weak_from_this(), std::move(s));
    windows_.emplace(a.label, w);
    return std::shared_ptr<Window>(w);
  });
}

std::shared_ptr<Window> HeadlessShell::get_window(std::string_view label) { return window(label); }

// Gives null for an unknown label. A caller may keep the returned share after the window is
// destroyed; its operations then return errors.
std::shared_ptr<HeadlessWindow> HeadlessShell::window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Builds a separate map, so callers can destroy windows while iterating over it.
std::map<std::string, std::shared_ptr<Window>> HeadlessShell::windows() {
  std::lock_guard lk(mutex_);
  std::map<std::string, std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.emplace(label, w);
  return out;
}

ShellResult<std::vector<Monitor>> HeadlessShell::monitors() {
  // Answered on the calling thread and not recorded; only an injected failure for "shell" or "*"
  // makes it fail.
  if (auto e = failure("shell", "monitors")) return shell_error(*e);
  std::lock_guard lk(mutex_);
  return config_.monitors;
}

ShellResult<PhysicalPosition> HeadlessShell::cursor_position() {
  if (auto e = failure("shell", "cursor_position")) return shell_error(*e);
  std::lock_guard lk(mutex_);
  if (!config_.cursor) return shell_error("no pointer");
  return *config_.cursor;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(mutex_);
  // Open windows keep their positions; current_monitor matches them against the new list from its
  // next call on.
  config_.monitors = std::move(monitors);
}

void HeadlessShell::set_cursor(std::optional<PhysicalPosition> cursor) {
  std::lock_guard lk(mutex_);
  config_.cursor = cursor;
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lk(mutex_);
  window_handler_ = std::move(handler);
}

bool HeadlessShell::emit_all(std::string_view event, std::string_view payload) {
  // Only a failure set for "*" stops a broadcast; one set for a single label does not.
  if (failure("*", "emit")) return false;
  std::lock_guard lk(mutex_);
  events_.push_back({std::nullopt, std::string(event), std::string(payload)});
  return true;
}

bool HeadlessShell::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  if (failure(label, "emit")) return false;
  std::lock_guard lk(mutex_);
  // The event is stored even when no window has the label, and the result then reports false.
  events_.push_back({std::string(label), std::string(event), std::string(payload)});
  return windows_.contains(label);
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(mutex_);
  invoke_handler_ = std::move(handler);
}

ShellResult<std::shared_ptr<TrayIcon>> HeadlessShell::create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                                                  TrayIconHandler on_icon) {
  return run_on_main([&]() -> ShellResult<std::shared_ptr<TrayIcon>> {
    record(config.id, "create_tray", menu_text(config.menu));
    if (auto e = failure(config.id, "create_tray")) return shell_error(*e);
    // Checked before the lock and before anything is moved, so a refused tray is recorded but not
    // registered.
    if (!looks_like_png(config.icon_png)) return shell_error("the tray image is not a PNG image");
    std::lock_guard lk(mutex_);
    if (trays_.contains(config.id)) return shell_error(fmt::format("a tray icon with the id `{}` already exists", config.id));
    // Copied first because the next line moves the configuration away, its id included.
    std::string id = config.id;
    auto tray = std::make_shared<Tray>(weak_from_this(), std::move(config), std::move(on_menu), std::move(on_icon));
    trays_.emplace(id, tray);
    return std::shared_ptr<TrayIcon>(tray);
  });
}

std::shared_ptr<TrayIcon> HeadlessShell::tray_by_id(std::string_view id) {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

GlobalShortcuts& HeadlessShell::shortcuts() { return *shortcuts_; }
Dialogs& HeadlessShell::dialogs() { return *dialogs_; }

ShellResult<void> HeadlessShell::open(std::string_view url_or_path) {
  record("shell", "open", std::string(url_or_path));
  if (auto e = failure("shell", "open")) return shell_error(*e);
  std::lock_guard lk(mutex_);
  // Nothing is launched; the target is only remembered. A call that was made to fail appears among
  // the recorded calls but not here.
  opened_.emplace_back(url_or_path);
  return {};
}

ShellResult<InstanceRole> HeadlessShell::claim_single_instance(const std::vector<std::string>& args,
                                                               SecondInstanceHandler handler) {
  {
    std::lock_guard lk(mutex_);
    // Only the first claim's handler is kept; later claims drop theirs. The lock ends with this
    // block because second_instance takes it again.
    if (!claimed_) {
      claimed_ = true;
      second_instance_ = std::move(handler);
      return InstanceRole::Primary;
    }
  }
  // A second claim in the same process stands for a second start: the first one hears it.
  second_instance(args, "");
  return InstanceRole::Secondary;
}

void HeadlessShell::set_setup(SetupHook hook) {
  std::lock_guard lk(mutex_);
  setup_ = std::move(hook);
}

void HeadlessShell::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lk(mutex_);
  run_event_handler_ = std::move(handler);
}

ShellResult<void> HeadlessShell::run_setup() {
  SetupHook hook;
  {
    std::lock_guard lk(mutex_);
    // Copied before the Ready event goes out, so a Ready handler that installs another hook
    // affects only a later run_setup.
    hook = setup_;
  }
  return run_on_main([&]() -> ShellResult<void> {
    (void)deliver_run_event(RunEvent::Ready);
    // Having no hook counts as a successful setup.
    if (!hook) return {};
    return hook(*this);
  });
}

bool HeadlessShell::request_exit() {
  return run_on_main([&] { return deliver_run_event(RunEvent::ExitRequested); }).value_or(false);
}

int HeadlessShell::run() {
  // A failed setup returns 1 at once and leaves exit_code_ unset.
  if (auto r = run_setup(); !r) {
    core::log_error(kShellTarget, "setup failed: {}", r.error());
    return 1;
  }
  std::unique_lock lk(mutex_);
  // Blocks the calling thread while the shell's own main thread keeps running jobs. The predicate
  // makes an exit called earlier, even during setup, end the wait immediately.
  exit_cv_.wait(lk, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void HeadlessShell::exit(int code) {
  record("shell", "exit", std::to_string(code));
  {
    std::lock_guard lk(mutex_);
    // The first code wins: exit(0) followed by exit(3) makes run return 0, though both calls are
    // recorded. The queue stays open, so posted work still runs afterwards.
    if (!exit_code_) exit_code_ = code;
  }
  exit_cv_.notify_all();
}

bool HeadlessShell::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool HeadlessShell::post(std::move_only_function<void()> job) { return queue_->push(std::move(job)); }

// ---- what tests read ----

std::vector<RecordedCall> HeadlessShell::calls() const {
  std::lock_guard lk(mutex_);
  return calls_;
}

std::vector<std::string> HeadlessShell::ops(std::string_view target) const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.target == target) out.push_back(c.op);
  return out;
}

void HeadlessShell::clear_calls() {
  std::lock_guard lk(mutex_);
  calls_.clear();
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

void HeadlessShell::clear_events() {
  std::lock_guard lk(mutex_);
  events_.clear();
}

std::vector<MessageDialog> HeadlessShell::messages() const {
  // Dialog records are guarded by the dialogs' own mutex, not the shell's.
  std::lock_guard lk(dialogs_->mutex_);
  return dialogs_->messages_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lk(mutex_);
  return opened_;
}

std::set<std::string> HeadlessShell::registered_shortcuts() const {
  std::lock_guard lk(shortcuts_->mutex_);
  return shortcuts_->registered_;
}

std::optional<Menu> HeadlessShell::tray_menu(std::string_view id) const {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  // An absent result means that there is no such tray, which differs from a tray whose menu is
  // empty.
  if (it == trays_.end()) return std::nullopt;
  return it->second->menu_;
}

std::optional<std::vector<std::uint8_t>> HeadlessShell::tray_icon(std::string_view id) const {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second->icon_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lk(mutex_);
  return exit_code_;
}

// ---- what tests drive ----

void HeadlessShell::fail(std::string target, std::string op, std::string error) {
  std::lock_guard lk(mutex_);
  // Setting the same target and operation again replaces the earlier text.
  failures_[{std::move(target), std::move(op)}] = std::move(error);
}

void HeadlessShell::clear_failures() {
  std::lock_guard lk(mutex_);
  failures_.clear();
}

bool HeadlessShell::request_close(std::string_view label) {
  auto closed = run_on_main([&]() -> bool {
    auto w = window(label);
    if (!w) return false;
    record(std::string(label), "close_requested", "");
    WindowEvent event(WindowEventKind::CloseRequested);
    std::shared_ptr<Window> as_window = w;
    deliver(as_window, event);
    // A vetoed close leaves the window open; its page is sent the close request instead, and the
    // caller gets false.
    if (event.close_prevented()) {
      (void)emit_to(label, events::kWindowCloseRequested, "null");
      return false;
    }
    // The default close: the window goes, unless the handler destroyed it already.
    forget_window(std::string(label));
    return true;
  });
  return closed.value_or(false);
}

bool HeadlessShell::choose_tray_item(std::string_view tray_id, std::string_view item_id) {
  auto r = run_on_main([&]() -> bool {
    std::shared_ptr<Tray> tray;
    {
      std::lock_guard lk(mutex_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return false;
      // The share is taken under the lock and the handler called after it, since a handler that
      // changes the menu or icon would lock the same mutex again.
      tray = it->second;
    }
    // The item id is passed on without being looked up in the menu, so unknown and disabled items
    // are delivered too. The result is true whenever the tray exists, with or without a handler.
    if (tray->on_menu_) tray->on_menu_(TrayMenuEvent{std::string(item_id)});
    return true;
  });
  return r.value_or(false);
}

bool HeadlessShell::tray_icon_event(std::string_view tray_id, TrayIconEvent event) {
  auto r = run_on_main([&]() -> bool {
    std::shared_ptr<Tray> tray;
    {
      std::lock_guard lk(mutex_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return false;
      tray = it->second;
    }
    if (tray->on_icon_) tray->on_icon_(event);
    return true;
  });
  return r.value_or(false);
}

bool HeadlessShell::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  auto r = run_on_main([&]() -> bool {
    ShortcutHandler handler;
    {
      std::lock_guard lk(shortcuts_->mutex_);
      // The registration check and the copy of the handler share one lock. The handler then runs
      // unlocked, so it may register or unregister shortcuts itself.
      if (!shortcuts_->registered_.contains(shortcut.to_string())) return false;
      handler = shortcuts_->handler_;
    }
    if (handler) handler(shortcut, state);
    return true;
  });
  return r.value_or(false);
}

bool HeadlessShell::second_instance(std::vector<std::string> args, std::string cwd) {
  auto r = run_on_main([&]() -> bool {
    SecondInstanceHandler handler;
    {
      std::lock_guard lk(mutex_);
      handler = second_instance_;
    }
    // Reports false when no instance has claimed with a handler.
    if (!handler) return false;
    handler(std::move(args), std::move(cwd));
    return true;
  });
  return r.value_or(false);
}

std::future<InvokeReply> HeadlessShell::invoke(std::string label, std::string command, std::string args_json) {
  // Shared because the resolver is copied into the invocation and also kept here for the case
  // where posting fails.
  auto promise = std::make_shared<std::promise<InvokeReply>>();
  auto future = promise->get_future();
  Resolver resolver([promise](bool ok, std::string json) { promise->set_value(InvokeReply{ok, std::move(json)}); },
                    command);
  InvokeHandler handler;
  {
    std::lock_guard lk(mutex_);
    // The handler is the one set at the time of the call, not the one in place when the job runs.
    handler = invoke_handler_;
  }
  // The calling page is one of the program's own.
  Invocation invocation{std::move(label), std::move(command), std::move(args_json), resolver,
                        std::string(kOwnPagesOrigin) + "index.html"};
  // Posted rather than run inline, so this returns before the answer exists. Code on the main
  // thread must not wait on the future, because that blocks the loop that has to produce the
  // answer.
  bool posted = post([handler = std::move(handler), inv = std::move(invocation)]() mutable {
    dispatch_invocation(handler, std::move(inv));
  });
  // When the queue refuses the job, the future is answered with an error so that its holder does
  // not wait forever.
  if (!posted) resolver.reject_text(kLoopGone);
  return future;
}

void HeadlessShell::set_dialog_answers(bool message_answer, std::optional<std::filesystem::path> file_answer) {
  std::lock_guard lk(dialogs_->mutex_);
  dialogs_->message_answer_ = message_answer;
  dialogs_->file_answer_ = std::move(file_answer);
}

// An empty job queued behind the others returns once they are done. Called on the main thread it
// runs inline, so it does not wait for jobs still in the queue.
void HeadlessShell::drain() { (void)run_on_main([] {}); }

}  // namespace kelvra::shell::headless
