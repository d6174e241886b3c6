#pragma once
// The headless window shell: everything in process, nothing on a screen. It records every
// call made of it and lets tests drive what a user or the desktop would do: close requests,
// tray clicks, shortcut presses, second starts and page invocations.
//
// Its main thread is a thread of its own that runs posted work in order, so that the rules
// of the real back end hold: window work from other threads waits for the main thread, and
// work already on the main thread runs inline.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "window-shell/main_queue.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::shell::headless {

// One call of the shell, in the order the main thread performed it.
struct RecordedCall {
  std::string target;  // window label, tray id, or "shell"
  std::string op;      // "create_window", "show", "set_position", ...
  std::string detail;  // the arguments, e.g. "100,200" or "0,0,0,0"
  friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

struct EmittedEvent {
  std::optional<std::string> label;  // absent: to every window
  std::string event;
  std::string payload;
};

struct InvokeReply {
  bool ok = false;
  std::string json;
};

// What a headless window holds; tests read it and may change it to stage a situation.
struct WindowState {
  WindowAttributes attributes;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool ignore_cursor_events = false;
  bool destroyed = false;
  std::optional<Rgba> background;
  std::optional<Rgba> page_background;
  PhysicalPosition position;  // outer frame, physical pixels
  PhysicalSize size;          // outer frame, physical pixels
  double scale_factor = 1.0;
};

struct HeadlessConfig {
  std::vector<Monitor> monitors{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
  double scale_factor = 1.0;  // given to every new window
};

class HeadlessShell;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessShell> shell, WindowState state);

  const std::string& label() const override { return label_; }
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> set_focus() override;
  ShellResult<void> unminimize() override;
  ShellResult<void> maximize() override;
  ShellResult<void> set_fullscreen(bool on) override;
  ShellResult<void> set_position(LogicalPosition p) override;
  ShellResult<void> set_size(LogicalSize s) override;
  ShellResult<void> set_ignore_cursor_events(bool ignore) override;
  ShellResult<void> set_background_color(Rgba c) override;
  ShellResult<void> set_page_background_color(Rgba c) override;
  ShellResult<void> destroy() override;
  ShellResult<bool> is_visible() override;
  ShellResult<bool> is_minimized() override;
  ShellResult<bool> is_maximized() override;
  ShellResult<bool> is_fullscreen() override;
  ShellResult<PhysicalPosition> outer_position() override;
  ShellResult<PhysicalSize> outer_size() override;
  ShellResult<double> scale_factor() override;

  WindowState state() const;
  // Changes the state directly, as the desktop or the user would (no call is recorded).
  void stage(const std::function<void(WindowState&)>& change);

 private:
  friend class HeadlessShell;
  enum class Kind { Request, Query };
  template <class T, class F>
  ShellResult<T> op(const char* name, Kind kind, std::string detail, F&& apply);

  std::weak_ptr<HeadlessShell> shell_;
  std::string label_;
  mutable std::mutex mutex_;
  WindowState state_;
};

class HeadlessShell final : public Shell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  static std::shared_ptr<HeadlessShell> create(HeadlessConfig config = {});
  ~HeadlessShell() override;

  // ---- Shell ----
  ShellResult<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::map<std::string, std::shared_ptr<Window>> windows() override;
  ShellResult<std::vector<Monitor>> monitors() override;
  void set_window_event_handler(WindowEventHandler handler) override;
  bool emit_all(std::string_view event, std::string_view payload_json) override;
  bool emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  void set_invoke_handler(InvokeHandler handler) override;
  ShellResult<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                                     TrayIconHandler on_icon) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  GlobalShortcuts& shortcuts() override;
  Dialogs& dialogs() override;
  Updater& updater() override { return updater_; }
  core::StateRegistry& state() override { return registry_; }
  ShellResult<void> open(std::string_view url_or_path) override;
  ShellResult<InstanceRole> claim_single_instance(const std::vector<std::string>& args,
                                                  SecondInstanceHandler handler) override;
  void set_setup(SetupHook hook) override;
  void set_run_event_handler(RunEventHandler handler) override;
  int run() override;
  void exit(int code) override;
  bool is_main_thread() const override;
  bool post(std::move_only_function<void()> job) override;

  // ---- what tests read ----
  std::vector<RecordedCall> calls() const;
  // The calls made of one target, in order ("show", "set_focus", ...).
  std::vector<std::string> ops(std::string_view target) const;
  void clear_calls();
  std::vector<EmittedEvent> events() const;
  void clear_events();
  std::shared_ptr<HeadlessWindow> window(std::string_view label);
  std::vector<MessageDialog> messages() const;
  std::vector<std::string> opened() const;
  std::set<std::string> registered_shortcuts() const;
  std::optional<Menu> tray_menu(std::string_view id) const;
  std::optional<std::vector<std::uint8_t>> tray_icon(std::string_view id) const;
  std::optional<int> exit_code() const;

  // ---- what tests drive ----
  // Makes an operation fail with the text, for one window label, a tray id, or "*" for all.
  // Operations: those of Window, plus "create_window", "emit", "create_tray", "set_icon",
  // "set_menu", "register_shortcut", "open", "monitors".
  void fail(std::string target, std::string op, std::string error);
  void clear_failures();
  // Runs the setup hook on the main thread, as the loop does once it is up (the run event
  // Ready first).
  ShellResult<void> run_setup();
  // The desktop session asks the program to quit: the exit request goes to the run-event
  // handler on the main thread; returns when the handler has, false when there is none. The
  // close of the last window (its destruction) makes the same request.
  bool request_exit();
  // The user or the desktop asks the window to close; true when it closed.
  bool request_close(std::string_view label);
  bool choose_tray_item(std::string_view tray_id, std::string_view item_id);
  bool tray_icon_event(std::string_view tray_id, TrayIconEvent event);
  // Delivers a press or release of a registered shortcut; false when it is not registered.
  bool shortcut_event(const Shortcut& shortcut, ShortcutState state);
  // A second start of the program; returns when the handler has.
  bool second_instance(std::vector<std::string> args, std::string cwd);
  // A page of the window calls invoke(command, args); the future holds the answer.
  std::future<InvokeReply> invoke(std::string label, std::string command, std::string args_json = "{}");
  // Answers for dialogs: message() returns the first, pickers the second.
  void set_dialog_answers(bool message_answer, std::optional<std::filesystem::path> file_answer);
  // Waits until every job posted so far has run on the main thread.
  void drain();

 private:
  explicit HeadlessShell(HeadlessConfig config);
  friend class HeadlessWindow;
  class Tray;
  class Shortcuts;
  class DialogsImpl;

  void record(std::string target, std::string op, std::string detail);
  std::optional<std::string> failure(std::string_view target, std::string_view op) const;
  void deliver(const std::shared_ptr<Window>& window, WindowEvent& event);
  void forget_window(const std::string& label);
  // On the main thread; false without a handler.
  bool deliver_run_event(RunEvent event);

  HeadlessConfig config_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::thread main_;
  std::thread::id main_id_;

  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::vector<std::string> opened_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  RunEventHandler run_event_handler_;
  SecondInstanceHandler second_instance_;
  bool claimed_ = false;
  std::optional<int> exit_code_;
  std::condition_variable exit_cv_;

  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  std::unique_ptr<Shortcuts> shortcuts_;
  std::unique_ptr<DialogsImpl> dialogs_;
  NoUpdateUpdater updater_;
  core::StateRegistry registry_;
};

}  // namespace kelvra::shell::headless
