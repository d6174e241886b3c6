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
#include "core/tasks.hpp"
#include "core/thread_checks.hpp"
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

// What the event loop reports of itself. Ready: the loop is up, just before the setup hook.
// ExitRequested: the last window has gone, or the desktop session asked the program to quit.
enum class RunEvent { Ready, ExitRequested };

// Called on the main thread. Without a handler an exit request ends the loop with code 0.
using RunEventHandler = std::function<void(RunEvent event)>;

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

// "main-thread call failed: <what>": a function run for a caller on the main thread threw.
std::string main_call_failed_text(std::string_view what);

// call_as_result, with an escaping exception turned into the caller's error.
template <class F>
auto call_guarded(F& f) -> main_result_t<std::invoke_result_t<F&>> {
  using Out = main_result_t<std::invoke_result_t<F&>>;
  try {
    return call_as_result(f);
  } catch (const std::exception& e) {
    return Out(shell_error(main_call_failed_text(e.what())));
  } catch (...) {
    return Out(shell_error(main_call_failed_text("unknown exception")));
  }
}

// One main-thread call's outcome, and who to tell. done() is called exactly once: when the
// value is in, or when the job was dropped unrun (the loop ended).
template <class Out>
struct MainCall {
  std::mutex mutex;
  std::optional<Out> value;
};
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
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // Runs the event loop on the calling thread (which becomes the main thread) until exit().
  virtual int run() = 0;
  // Ends the loop; run() returns the code. Callable from any thread.
  virtual void exit(int code) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues work for the main thread and returns at once; false when the loop has ended.
  virtual bool post(std::move_only_function<void()> job) = 0;

  // Runs f on the main thread and waits for its value; inline when called on the main thread.
  // Fails with kLoopGone when the loop ended before f could run, and with
  // main_call_failed_text when f throws. Never call it from a task (use on_main) or while
  // holding a slot guard: the main thread's handlers take slots too.
  template <class F>
  auto run_on_main(F&& f) -> detail::main_result_t<std::invoke_result_t<F&>>;

  // From inside a task: runs f on the main thread and resumes with its value, without
  // blocking the task's worker. The same errors as run_on_main. The wait is not cut short
  // by an abort (f may use the task's locals by reference); the task ends after f has run.
  template <class F>
  core::Task<detail::main_result_t<std::invoke_result_t<F&>>> on_main(F f);
};

template <class F>
auto Shell::run_on_main(F&& f) -> detail::main_result_t<std::invoke_result_t<F&>> {
  using Out = detail::main_result_t<std::invoke_result_t<F&>>;
  if (is_main_thread()) return detail::call_guarded(f);
  if constexpr (core::kThreadChecks) {
    if (core::is_runtime_worker()) {
      core::thread_rule_broken("run_on_main called on a task-runtime worker; a task uses co_await shell.on_main(fn)");
    }
    if (core::held_slot_guards() > 0) core::thread_rule_broken("run_on_main called while holding a slot guard");
  }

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
    Out v = detail::call_guarded(f);
    std::lock_guard lk(done.call->mutex);
    done.call->value.emplace(std::move(v));
  });
  std::unique_lock lk(call->mutex);
  call->cv.wait(lk, [&] { return call->done; });
  if (!call->value) return Out(shell_error(std::string(kLoopGone)));
  return std::move(*call->value);
}

template <class F>
core::Task<detail::main_result_t<std::invoke_result_t<F&>>> Shell::on_main(F f) {
  using Out = detail::main_result_t<std::invoke_result_t<F&>>;
  auto call = std::make_shared<detail::MainCall<Out>>();
  auto initiation = [this, call, &f](auto handler) {
    using Handler = decltype(handler);
    // Resumes the task when the job lets go of it, whether it ran or was dropped unrun.
    struct Resume {
      Handler handler;
      explicit Resume(Handler h) : handler(std::move(h)) {}
      Resume(const Resume&) = delete;
      Resume& operator=(const Resume&) = delete;
      ~Resume() { core::detail::complete_on_executor(std::move(handler)); }
    };
    auto resume = std::make_shared<Resume>(std::move(handler));
    (void)post([resume = std::move(resume), call, fn = std::move(f)]() mutable {
      Out v = detail::call_guarded(fn);
      std::lock_guard lk(call->mutex);
      call->value.emplace(std::move(v));
    });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(wait);
  co_await core::detail::throw_if_aborted();
  std::lock_guard lk(call->mutex);
  if (!call->value) co_return Out(shell_error(std::string(kLoopGone)));
  co_return std::move(*call->value);
}

}  // namespace kelvra::shell
