#pragma once
// Private to the GTK back end: the classes behind make_gtk_shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "window-shell/gtk/gtk_shell.hpp"
#include "window-shell/main_queue.hpp"

namespace kelvra::shell::gtk {

class GtkShellImpl;

// Runs a GLib callback body, keeping exceptions out of C code.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    core::log_error(kShellTarget, "{} failed: {}", where, e.what());
  } catch (...) {
    core::log_error(kShellTarget, "{} failed", where);
  }
}

// Whether a URI is one of the program's own pages.
bool is_own_page(std::string_view uri);

// The bridge script for a window's pages; every message it posts carries the key.
std::string bridge_script(std::string_view label, std::string_view key);
// A fresh random key for one window's bridge.
ShellResult<std::string> make_bridge_key();
bool same_key(std::string_view a, std::string_view b);

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::weak_ptr<GtkShellImpl> shell, WindowAttributes attributes);
  ~GtkWindowImpl() override;

  // Builds the widgets; on the main thread. With defer_page the web view and its page wait for
  // load_page().
  ShellResult<void> build(WebKitWebContext* context, bool defer_page);
  // Makes the web view that build() held back (sharing the web process of the shell's other
  // views) and loads its page; does nothing once it has loaded.
  void load_page();

  const std::string& label() const override { return label_; }
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> set_focus() override;
  ShellResult<void> unminimize() override;
  ShellResult<void> maximize() override;
  ShellResult<void> set_fullscreen(bool on) override;
  ShellResult<void> set_position(LogicalPosition p) override;
  ShellResult<void> set_size(LogicalSize s) override;
  ShellResult<void> set_physical_position(PhysicalPosition p) override;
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
  ShellResult<std::optional<Monitor>> current_monitor() override;

  // Main thread only.
  void run_script(const std::string& script);
  // An event's script: run at once on a loaded page; held for a page not loaded yet (the last
  // of each event only, as the state it carries replaces the earlier) and run once it loads.
  void deliver_event(std::string_view event, const std::string& script);
  // Whether the page was held back and waits for its first show.
  bool page_held() const { return !view_ && !pending_uri_.empty(); }
  ShellResult<WindowInspection> inspect_now();
  void close_now();
  WebKitWebView* view() const { return view_; }

 private:
  template <class T, class F>
  ShellResult<T> on_main(F&& body);

  void make_view(WebKitWebView* related);
  void show_now();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility*, gpointer self);
  // Makes the window one that no window manager frames, or a managed one again; a shown window
  // is mapped anew for the manager to see the change.
  void set_unmanaged(bool unmanaged);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  // A page's request of its own window (hide, move with the pointer); on the main thread.
  void own_window_request(std::string_view op);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  // A drop of files from another program: the local path goes to the page, the web view
  // (which would open the file in place of the page) never sees the drop.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer self);

  std::weak_ptr<GtkShellImpl> shell_;
  std::string label_;
  WindowAttributes attributes_;
  // What the window's own bridge puts in each message; set once by build().
  std::string bridge_key_;
  // The page's address while build() holds it back; empty once asked for.
  std::string pending_uri_;
  // Main thread only:
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // the shell's, which outlives every window
  WebKitWebView* view_ = nullptr;
  std::optional<Rgba> background_;
  std::optional<Rgba> page_background_;  // asked for before the view was made
  GdkWindowState state_ = GdkWindowState(0);
  bool click_through_ = false;
  // Between a file drop and the arrival of its addresses.
  bool dropping_files_ = false;
  bool keep_above_ = false;
  // A held-back page is shown once it has loaded, so that its first show draws it whole.
  bool page_ready_ = false;
  bool show_on_load_ = false;
  bool focus_on_load_ = false;
  std::vector<std::pair<std::string, std::string>> held_events_;  // event name, script
  std::shared_ptr<GtkWindowImpl> self_;  // keeps this alive while the widgets live
};

// The serving side of the single-instance guard; lives as long as the shell.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

class GtkShellImpl final : public GtkShell, public std::enable_shared_from_this<GtkShellImpl> {
 public:
  explicit GtkShellImpl(GtkShellConfig config);
  ~GtkShellImpl() override;
  ShellResult<void> init();

  // ---- Shell ----
  ShellResult<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::map<std::string, std::shared_ptr<Window>> windows() override;
  ShellResult<std::vector<Monitor>> monitors() override;
  ShellResult<PhysicalPosition> cursor_position() override;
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

  // ---- GtkShell ----
  ShellResult<std::string> evaluate_script(std::string_view label, std::string_view script) override;
  ShellResult<WindowInspection> inspect(std::string_view label) override;
  ShellResult<void> request_close(std::string_view label) override;

  // ---- for the parts of the back end (main thread) ----
  void deliver(const std::shared_ptr<Window>& window, WindowEvent& event);
  void forget(const std::string& label, const GtkWindowImpl* which);
  void handle_message(const std::shared_ptr<GtkWindowImpl>& window, double id, std::string command, std::string args,
                      std::string page_uri);
  std::shared_ptr<GtkWindowImpl> find(std::string_view label);
  // The view of some window that has one (or the warm view), for a new view to share its web
  // process; null when there is none.
  WebKitWebView* any_view();
  // A window's page has finished loading (or failed to); releases the waiting pages when it
  // is the lead window's.
  void page_loaded(const std::string& label);
  // Main thread: whether the lead page is still awaited; while it is, `job` is kept to run once
  // it has loaded (or the wait for it has ended).
  bool lead_page_awaited() const { return pages_wait_; }
  void after_lead_page(std::function<void()> job);
  const GtkShellConfig& config() const { return config_; }

 private:
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  // A web context with the pages' scheme and the data folder (none: nothing kept on disk);
  // pages_data is the scheme handler's, dropped with the context.
  static WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& web_data_dir,
                                           gpointer pages_data, GDestroyNotify drop_pages_data);
  friend ShellResult<void> start_web_engine(std::string_view app_id,
                                            const std::optional<std::filesystem::path>& web_data_dir);
  void emit_where(std::optional<std::string> label, std::string_view event, std::string_view payload);
  // Main thread: hands the event to the handler; an exit request without one ends the loop.
  void deliver_run_event(RunEvent event);
  // Any thread: the exit request, delivered from the loop's own turn.
  void request_exit();
  void watch_quit_signals();
  void release_waiting_pages();

  GtkShellConfig config_;
  std::thread::id main_id_;
  MainQueue queue_;
  WebKitWebContext* context_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  RunEventHandler run_event_handler_;
  std::optional<int> exit_code_;
  bool running_ = false;
  // Main thread only: whether pages still wait for the lead window's.
  bool pages_wait_ = false;
  // Main thread only: the jobs that wait for the lead page.
  std::vector<std::function<void()>> after_lead_page_;
  // Main thread only: a view without a window, made with the context while a lead window is
  // awaited, so that the web process starts while the program sets itself up; the lead
  // window's view shares its process. Dropped once the waiting ends.
  WebKitWebView* warm_view_ = nullptr;
  void drop_warm_view();

  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<SingleInstance> single_;
  NoUpdateUpdater updater_;
  core::StateRegistry registry_;
};

// A screen as the shell describes it, in physical pixels; main thread only.
Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor);

// The web-view settings every page is drawn with; the caller owns the reference.
WebKitSettings* new_page_settings();

// ---- the other parts, each in its own file; all built and used on the main thread ----
ShellResult<std::shared_ptr<TrayIcon>> make_tray(GtkShellImpl& shell, TrayConfig config, TrayMenuHandler on_menu,
                                                 TrayIconHandler on_icon);
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(GtkShellImpl& shell);
std::unique_ptr<Dialogs> make_gtk_dialogs(GtkShellImpl& shell);
// Primary: the returned guard serves later starts. Secondary: the arguments were handed over.
ShellResult<std::pair<InstanceRole, std::unique_ptr<SingleInstance>>> claim_instance(
    GtkShellImpl& shell, const std::string& app_id, const std::vector<std::string>& args,
    SecondInstanceHandler handler);

}  // namespace kelvra::shell::gtk
