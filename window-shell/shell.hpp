#pragma once
// The window shell: web-view windows by label, events to pages, the command bridge, the tray,
// global shortcuts, dialogs, the single-instance guard, shell-open, the self-updater and the
// state registry, all run by one event loop on the main thread.
//
// Two back ends implement it: GTK with WebKit (window-shell/gtk) for the program, and an
// in-process recorder (window-shell/headless) for tests.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "window-shell/command_bridge.hpp"
#include "window-shell/dialogs.hpp"
#include "window-shell/shortcut.hpp"
#include "core/state_registry.hpp"
#include "window-shell/tray.hpp"
#include "window-shell/types.hpp"
#include "window-shell/updater.hpp"
#include "window-shell/window.hpp"

namespace kelvra::shell {

inline constexpr std::string_view kShellTarget = "nuvrel_kelvra::shell";
inline constexpr std::string_view kLoopGone = "the window shell's event loop is not running";

class Shell;

// Called once on the main thread when the loop is up and the configured windows exist.
// An error is fatal: the loop ends and run() returns 1.
using SetupHook = std::function<ShellResult<void>(Shell& shell)>;

enum class InstanceRole { Primary, Secondary };

// Called on the main thread of the running instance with the second start's arguments and
// working folder.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

namespace detail {
template <class R>
struct is_shell_result : std::false_type {};
template <class T>
struct is_shell_result<std::expected<T, std::string>> : std::true_type {};

// What run_on_main returns for a callable returning R: R itself when it is a ShellResult.
template <class R>
using main_result_t = std::conditional_t<is_shell_result<R>::value, R, ShellResult<R>>;

template <class F>
auto call_as_result(F& f) -> main_result_t<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    f();
    return {};
  } else {
    return f();
  }
}
}  // namespace detail

class Shell : public core::EventSink {
 public:
  ~Shell() override = default;

  // ---- windows ----
  // Fails when a window with the label exists already.
  virtual ShellResult<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) = 0;
  // Exact, byte-for-byte label; null when none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::map<std::string, std::shared_ptr<Window>> windows() = 0;
  virtual ShellResult<std::vector<Monitor>> monitors() = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  // ---- events (core::EventSink) ----
  // emit_all and emit_to never wait for the main thread. A payload is compact JSON text.
  // emit_to reports false when no window has the label.

  // ---- commands ----
  virtual void set_invoke_handler(InvokeHandler handler) = 0;

  // ---- tray ----
  virtual ShellResult<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                                             TrayIconHandler on_icon) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // ---- facilities ----
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Updater& updater() = 0;
  virtual core::StateRegistry& state() = 0;
  // Opens a URL or a path with the desktop's handler for it (never through a command shell).
  virtual ShellResult<void> open(std::string_view url_or_path) = 0;
  // Primary: this process is the one instance and the handler hears later starts.
  // Secondary: another instance runs and has been handed the arguments; this one should end.
  virtual ShellResult<InstanceRole> claim_single_instance(const std::vector<std::string>& args,
                                                          SecondInstanceHandler handler) = 0;

  // ---- loop and main thread ----
  virtual void set_setup(SetupHook hook) = 0;
  // Runs the event loop on the calling thread (which becomes the main thread) until exit().
  virtual int run() = 0;
  // Ends the loop; run() returns the code. Callable from any thread.
  virtual void exit(int code) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues work for the main thread and returns at once; false when the loop has ended.
  virtual bool post(std::move_only_function<void()> job) = 0;

  // Runs f on the main thread and waits for its value; inline when called on the main thread.
  // Fails with kLoopGone when the loop ended before f could run.
  template <class F>
  auto run_on_main(F&& f) -> detail::main_result_t<std::invoke_result_t<F&>>;
};

template <class F>
auto Shell::run_on_main(F&& f) -> detail::main_result_t<std::invoke_result_t<F&>> {
  using Out = detail::main_result_t<std::invoke_result_t<F&>>;
  if (is_main_thread()) return detail::call_as_result(f);

  struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Out> value;
  };
  // Marks the call done when the job is destroyed, whether it ran or was dropped unrun.
  struct Completion {
    std::shared_ptr<Call> call;
    explicit Completion(std::shared_ptr<Call> c) : call(std::move(c)) {}
    Completion(Completion&& o) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (!call) return;
      {
        std::lock_guard lk(call->mutex);
        call->done = true;
      }
      call->cv.notify_all();
    }
  };

  auto call = std::make_shared<Call>();
  (void)post([done = Completion(call), &f]() mutable {
    Out v = detail::call_as_result(f);
    std::lock_guard lk(done.call->mutex);
    done.call->value.emplace(std::move(v));
  });
  std::unique_lock lk(call->mutex);
  call->cv.wait(lk, [&] { return call->done; });
  if (!call->value) return Out(shell_error(std::string(kLoopGone)));
  return std::move(*call->value);
}

}  // namespace kelvra::shell
