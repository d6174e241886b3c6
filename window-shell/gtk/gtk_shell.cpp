/*
 * Runs the GTK main loop and keeps the windows, tray icons, page serving, script calls and exit
 * handling that depend on it. One thread builds the shell and runs the loop; calls from elsewhere
 * reach it through a job queue or run_on_main, while mutex_ guards the window and tray maps, the
 * handlers and the exit code. The order of calls is start_web_engine if wanted, then
 * make_gtk_shell, then run, which makes the configured windows, posts the setup hook and returns
 * the code given to exit. With a lead window, hidden windows made before its page loads, or before
 * a timer fires, are built with their pages held back.
 */
#include <glib-unix.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "core/json_string.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// Set at the start of make_gtk_shell and not cleared when init fails, so a second call gets an
// error even after a failed first one.
std::atomic<bool> g_initialised{false};

// GLib callbacks hold a weak handle, so that work queued for a shell that is gone does nothing.
struct WeakShell {
  // Empty while an early engine has no shell yet; lock() then gives null, just as it does for a
  // shell that is gone.
  std::weak_ptr<GtkShellImpl> shell;
};

void drop_weak_shell(gpointer data) { delete static_cast<WeakShell*>(data); }

// The web engine that start_web_engine made, until make_gtk_shell takes it over; touched on
// the main thread only.
struct EarlyEngine {
  // Kept with web_data_dir so that init can tell whether this engine was started for the same
  // program and folder as the shell.
  std::string app_id;
  std::optional<std::filesystem::path> web_data_dir;
  WebKitWebContext* context = nullptr;
  // The page scheme's handler data, owned by the context: names the shell once there is one.
  WeakShell* pages_for = nullptr;
  WebKitWebView* warm_view = nullptr;
};
// A plain pointer that owns its target: start_web_engine fills it, and init empties it with an
// exchange.
EarlyEngine* g_early_engine = nullptr;
std::atomic<bool> g_engine_started{false};

bool open_display(const std::string& app_id) {
  // Set before GTK starts, because GTK takes the name the desktop sees for the program's windows
  // from it.
  g_set_prgname(app_id.c_str());
  // Unlike gtk_init, the checking form returns on a missing display instead of ending the process,
  // so the callers can report an error.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// The web process starts on a view's first load, and takes most of a start's time: a view
// without a window, with an empty document of the pages' own origin (so that the lead page
// may stay in the same process), starts it while the program makes its state, windows and tray.
WebKitWebView* new_warm_view(WebKitWebContext* context) {
  WebKitSettings* settings = new_page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  // The view took its own reference to the settings when it was made, so the one held here is
  // given back.
  g_object_unref(settings);
  // A new widget's reference is floating, and this view has no container to claim it. Sinking it
  // makes the caller the owner, and destroy_view gives the reference back.
  g_object_ref_sink(view);
  webkit_web_view_load_html(view, "", std::string(kPageOrigin).c_str());
  return view;
}

void destroy_view(WebKitWebView* view) {
  // Destroying makes the widget let go of what it holds, but the memory stays until the last
  // reference goes, which is the unref that follows. It must therefore come first.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
}

// "scheme:..." with a scheme of a letter followed by letters, digits, "+", "-" or ".".
bool has_uri_scheme(std::string_view text) {
  // "mailto:x" passes. "1a:x" fails on its first character, "notes/a:b" on the slash before the
  // colon, and ":x" for having nothing before it. The casts are needed because isalpha and isalnum
  // are undefined for negative char values.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool is_own_page(std::string_view uri) { return is_own_page_uri(uri); }

ShellResult<void> start_web_engine(std::string_view app_id, const std::optional<std::filesystem::path>& web_data_dir) {
  if (g_initialised.load()) return shell_error("the GTK window shell exists already in this process");
  // The exchange tests and claims in one step, so of two callers just one goes on. The claim stays
  // even if the display then fails to open.
  if (g_engine_started.exchange(true)) return shell_error("the web engine was started already in this process");
  auto engine = std::make_unique<EarlyEngine>();
  engine->app_id = std::string(app_id);
  engine->web_data_dir = web_data_dir;
  if (!open_display(engine->app_id)) return shell_error("cannot open the display");
  // An empty handle, given to the context as its page handler's data. The context frees it through
  // drop_weak_shell, while init later writes the shell into it; until then serve_page answers
  // requests with an error.
  engine->pages_for = new WeakShell{};
  engine->context = GtkShellImpl::new_web_context(web_data_dir, engine->pages_for, &drop_weak_shell);
  engine->warm_view = new_warm_view(engine->context);
  // Handed over as the last step, once every field is filled, so init finds either a complete
  // engine or none.
  g_early_engine = engine.release();
  return {};
}

ShellResult<std::shared_ptr<GtkShell>> make_gtk_shell(GtkShellConfig config) {
  if (g_initialised.exchange(true)) return shell_error("the GTK window shell exists already in this process");
  auto shell = std::make_shared<GtkShellImpl>(std::move(config));
  // init has to run after make_shared, not in the constructor: it calls weak_from_this, which is
  // empty until a shared_ptr owns the object.
  if (auto r = shell->init(); !r) return std::unexpected(r.error());
  return std::shared_ptr<GtkShell>(shell);
}

GtkShellImpl::GtkShellImpl(GtkShellConfig config)
    : config_(std::move(config)), main_id_(std::this_thread::get_id()), updater_(config_.updater) {}

GtkShellImpl::~GtkShellImpl() {
  // By now the weak handles held by idle sources, timers and signal handlers no longer lock, so
  // none of those callbacks can enter the shell while it is taken apart.
  drop_warm_view();
  queue_.close();
  std::lock_guard lk(mutex_);
  windows_.clear();
  trays_.clear();
}

ShellResult<void> GtkShellImpl::init() {
  // The unique_ptr frees just the struct. The context and the warm view inside are plain pointers,
  // so each path below must either take them over or release them by hand.
  std::unique_ptr<EarlyEngine> early(std::exchange(g_early_engine, nullptr));
  if (early && (early->app_id != config_.app_id || early->web_data_dir != config_.web_data_dir)) {
    // Started for another program or folder: of no use to this shell.
    destroy_view(early->warm_view);
    // Gives back the reference from new_web_context. The page handler's data goes with the
    // context, so pages_for is not deleted separately.
    g_object_unref(early->context);
    early.reset();
  }
  // A matching early engine has already set the program name and opened the display, so GTK is
  // just checked again. After a mismatch early is empty, and open_display sets the name anew from
  // this shell's config.
  if (early ? !gtk_init_check(nullptr, nullptr) : !open_display(config_.app_id))
    return shell_error("cannot open the display");

  // The queue wakes the loop through an idle source that holds only a weak handle.
  queue_.set_wake([weak = weak_from_this()] {
    // g_idle_add_full may be called from any thread, and its callback runs on the main loop. The
    // default priority puts queued jobs ahead of redraws and ordinary idle work, which have lower
    // ones.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          // The locked pointer keeps the shell alive until run_pending returns, even if a job
          // drops the last other reference.
          if (auto shell = static_cast<WeakShell*>(data)->shell.lock()) {
            shell->queue_.run_pending();
          }
          return G_SOURCE_REMOVE;
        },
        new WeakShell{weak}, [](gpointer data) { delete static_cast<WeakShell*>(data); });
  });

  if (early) {
    context_ = early->context;
    // Fills the handle the context has held since start_web_engine; from here on page requests
    // find this shell and its asset table.
    early->pages_for->shell = weak_from_this();
  } else {
    context_ = new_web_context(config_.web_data_dir, new WeakShell{weak_from_this()}, &drop_weak_shell);
  }

  // True from here until release_waiting_pages. While it is true, config_.lead_window has a value,
  // which create_window and page_loaded rely on when they dereference it.
  pages_wait_ = config_.lead_window.has_value();
  // The exchange takes the view out of the struct, so that one of the two branches below becomes
  // responsible for it.
  WebKitWebView* started = early ? std::exchange(early->warm_view, nullptr) : nullptr;
  if (pages_wait_) {
    // Without an early engine the warm view is made here, so a lead window gets the head start in
    // both cases.
    warm_view_ = started ? started : new_warm_view(context_);
  } else if (started) {
    // Every page loads with its window: the first of them starts a process of its own.
    destroy_view(started);
  }
  shortcuts_ = make_x11_shortcuts(*this);
  dialogs_ = make_gtk_dialogs(*this);
  return {};
}

WebKitWebContext* GtkShellImpl::new_web_context(const std::optional<std::filesystem::path>& web_data_dir,
                                                gpointer pages_data, GDestroyNotify drop_pages_data) {
  WebKitWebContext* context = nullptr;
  // A folder /a gives /a/data and /a/cache. Without a folder the context is ephemeral and leaves
  // nothing on disk.
  if (web_data_dir) {
    const auto data = (*web_data_dir / "data").string();
    const auto cache = (*web_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  const std::string scheme(kPageScheme);
  // Ownership of pages_data passes to the context here, which calls drop_pages_data on it when it
  // no longer needs the handler.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShellImpl::serve_page, pages_data,
                                         drop_pages_data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as secure as https is, so that the web engine does not treat the program's
  // own pages as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return context;
}

// Serves kelvra://localhost/<path> from the embedded pages, decompressed on request.
void GtkShellImpl::serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // Locked once at the top, so that the asset table in config_ stays alive for the whole request.
  auto shell = static_cast<WeakShell*>(data)->shell.lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = nullptr;
  // A request whose URI is not one of the program's own pages leaves asset null and gets the same
  // error as a missing page.
  if (shell && uri && is_own_page(uri)) asset = find_asset(shell->config_.pages, path ? path : "");
  ShellResult<std::string> bytes = asset ? decode_asset(*asset) : shell_error(fmt::format("no page {}", uri ? uri : ""));
  if (!bytes) {
    // Missing pages, a missing shell and failed decoding all end here under one error code; only
    // the text tells them apart. WebKit copies the error, so it is freed after the call.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Moved to the heap so that the response can read the decoded bytes without another copy. The
  // GBytes deletes the string when its last user is done, which may be well after this function
  // returns.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds the response, the response the stream and the stream the bytes, so dropping
  // the three local references leaves the data alive until WebKit has read it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- main thread ----

bool GtkShellImpl::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool GtkShellImpl::post(std::move_only_function<void()> job) { return queue_.push(std::move(job)); }

void GtkShellImpl::set_setup(SetupHook hook) {
  std::lock_guard lk(mutex_);
  setup_ = std::move(hook);
}

int GtkShellImpl::run() {
  if (!is_main_thread()) {
    core::log_error(kShellTarget, "run() called off the thread that created the shell");
    return 1;
  }
  {
    std::lock_guard lk(mutex_);
    // exit() called before run() only records its code; run() then returns it without making a
    // window.
    if (exit_code_) return *exit_code_;
    // Set before the windows are made, since deliver_run_event and forget ignore what happens
    // while it is false.
    running_ = true;
  }
  for (const auto& attributes : config_.windows) {
    if (auto w = create_window(attributes); !w) {
      core::log_error(kShellTarget, "failed to create window {}: {}", attributes.label, w.error());
      return 1;
    }
  }
  // Waiting pages do not wait for a lead window that never comes.
  if (pages_wait_) {
    // If the lead page loaded first, the later call finds no warm view and an empty job list, and
    // so changes nothing.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kLeadPageWaitSeconds,
        [](gpointer data) -> gboolean {
          if (auto shell = static_cast<WeakShell*>(data)->shell.lock()) shell->release_waiting_pages();
          return G_SOURCE_REMOVE;
        },
        new WeakShell{weak_from_this()}, [](gpointer data) { delete static_cast<WeakShell*>(data); });
  }
  watch_quit_signals();
  // The setup hook runs once the loop is up.
  (void)post([this] {
    // Ready goes out before the setup hook, in the same job, so a run-event handler must be set
    // before the loop starts to see it.
    deliver_run_event(RunEvent::Ready);
    SetupHook hook;
    {
      std::lock_guard lk(mutex_);
      hook = setup_;
    }
    if (!hook) return;
    if (auto r = hook(*this); !r) {
      core::log_error(kShellTarget, "setup failed: {}", r.error());
      // This is the shell's own exit, not the C library's: it ends the loop, and run() returns 1
      // unless another code was recorded earlier.
      exit(1);
    }
  });
  // An exit asked for while the windows were being made found no loop to quit. Without this check
  // gtk_main would start and nothing would be left to end it.
  bool quit_early = false;
  {
    std::lock_guard lk(mutex_);
    quit_early = exit_code_.has_value();
  }
  if (!quit_early) gtk_main();
  // Work that can no longer run is dropped, which releases anyone waiting for it.
  queue_.close();
  std::lock_guard lk(mutex_);
  running_ = false;
  // A loop that ended without a recorded code counts as success.
  return exit_code_.value_or(0);
}

void GtkShellImpl::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lk(mutex_);
  run_event_handler_ = std::move(handler);
}

void GtkShellImpl::deliver_run_event(RunEvent event) {
  RunEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    // Events before run() or after an exit code is set are dropped, so repeated exit requests do
    // not reach the handler once the program is ending.
    if (!running_ || exit_code_) return;
    handler = run_event_handler_;
  }
  if (handler) {
    // Called on a copy with the lock released, because the handler may call exit() or other
    // methods that lock mutex_. With a handler set, an exit request ends nothing by itself; the
    // handler has to call exit().
    guarded("run-event handler", [&] { handler(event); });
  } else if (event == RunEvent::ExitRequested) {
    exit(0);
  }
}

// Posted rather than delivered at once, so that the caller, such as forget in the middle of a
// window's destruction, finishes first.
void GtkShellImpl::request_exit() {
  (void)post([weak = weak_from_this()] {
    if (auto shell = weak.lock()) shell->deliver_run_event(RunEvent::ExitRequested);
  });
}

// The desktop session asks a program to quit with SIGTERM (SIGHUP when its terminal goes,
// SIGINT from a terminal's interrupt): each becomes the exit request, so that the program ends
// through its clean-up instead of being cut off.
void GtkShellImpl::watch_quit_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this callback from the main loop and not inside the signal handler, so logging,
    // locking and allocating are allowed in it.
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          if (auto shell = static_cast<WeakShell*>(data)->shell.lock()) {
            core::log_info(kShellTarget, "quit requested by the desktop session");
            shell->request_exit();
          }
          // The source stays installed: if the program's handler declines the first request, a
          // second signal asks again.
          return G_SOURCE_CONTINUE;
        },
        new WeakShell{weak_from_this()}, [](gpointer data) { delete static_cast<WeakShell*>(data); });
  }
}

void GtkShellImpl::exit(int code) {
  bool running = false;
  {
    std::lock_guard lk(mutex_);
    // The first code wins: exit(1) followed by exit(0) makes run() return 1.
    if (!exit_code_) exit_code_ = code;
    running = running_;
  }
  if (!running) return;
  // exit may be called from any thread, but gtk_main_quit must run where the loop does, so the
  // call is passed to the default main context.
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        // gtk_main_quit needs a running loop. The level is 0 when exit comes while run() is still
        // making windows, and run() then checks the code itself.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// ---- windows ----

ShellResult<std::shared_ptr<Window>> GtkShellImpl::create_window(const WindowAttributes& attributes) {
  return run_on_main([&]() -> ShellResult<std::shared_ptr<Window>> {
    {
      std::lock_guard lk(mutex_);
      if (windows_.contains(attributes.label))
        return shell_error(fmt::format("a window with the label `{}` already exists", attributes.label));
    }
    // With the lead window "main", a hidden window "overlay" made before main's page has loaded is
    // deferred. A visible one loads at once, as does main itself, whose load ends the waiting.
    const bool defer = pages_wait_ && !attributes.visible && attributes.label != *config_.lead_window;
    auto window = std::make_shared<GtkWindowImpl>(weak_from_this(), attributes);
    // Built before it is listed and with the lock released, so a failed build leaves no entry and
    // its label stays free.
    if (auto r = window->build(context_, defer); !r) return std::unexpected(r.error());
    std::lock_guard lk(mutex_);
    windows_.emplace(attributes.label, window);
    return std::shared_ptr<Window>(window);
  });
}

WebKitWebView* GtkShellImpl::any_view() {
  // Gives the first window in the map that has a view, else the warm view, and null when there is
  // neither. The pointer is borrowed: the caller gets no reference.
  std::lock_guard lk(mutex_);
  for (const auto& [label, w] : windows_) {
    if (w->view()) return w->view();
  }
  return warm_view_;
}

void GtkShellImpl::drop_warm_view() {
  // The member is cleared before the view is destroyed, so a repeated call does nothing.
  if (warm_view_) destroy_view(std::exchange(warm_view_, nullptr));
}

// The shared pointer keeps the window alive for the caller even if forget takes it out of the map
// meanwhile.
std::shared_ptr<GtkWindowImpl> GtkShellImpl::find(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void GtkShellImpl::page_loaded(const std::string& label) {
  // The program's handler runs before the waiting jobs are released. It is called for each
  // finished load, whereas the release happens just once, as pages_wait_ is false afterwards.
  if (config_.page_loaded) guarded("page-loaded handler", [&] { config_.page_loaded(label); });
  if (pages_wait_ && label == *config_.lead_window) release_waiting_pages();
}

void GtkShellImpl::release_waiting_pages() {
  // From now on a window's page loads when the window is made. The pages held back so far
  // wait for their windows' first show (GtkWindowImpl::show): most runs never show the
  // overlays, and each loaded page costs its memory in the web process.
  pages_wait_ = false;
  // The pages that come later share the lead page's process.
  drop_warm_view();
  // The list is swapped out before the jobs run, so a job that calls after_lead_page does not
  // change the vector being walked. Each job is guarded on its own, so that one failing need not
  // stop the next.
  for (auto& job : std::exchange(after_lead_page_, {})) guarded("lead-page job", job);
}

// Only stores the job. Once the waiting is over nothing here runs the list again, so callers first
// ask lead_page_awaited, as the tray's build does.
void GtkShellImpl::after_lead_page(std::function<void()> job) { after_lead_page_.push_back(std::move(job)); }

std::shared_ptr<Window> GtkShellImpl::get_window(std::string_view label) { return find(label); }

// Returns a copy made under the lock, so the caller can walk it while windows come and go.
std::map<std::string, std::shared_ptr<Window>> GtkShellImpl::windows() {
  std::lock_guard lk(mutex_);
  std::map<std::string, std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.emplace(label, w);
  return out;
}

void GtkShellImpl::forget(const std::string& label, const GtkWindowImpl* which) {
  bool last = false;
  {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    // Comparing the pointer as well as the label keeps a window that was never listed, or whose
    // label now belongs to another, from removing that other window's entry.
    if (it == windows_.end() || it->second.get() != which) return;
    windows_.erase(it);
    // Decided under the same lock as the removal. Nothing is asked when the loop is not running or
    // an exit code is already set.
    last = windows_.empty() && running_ && !exit_code_;
  }
  // The last window gone: the program is asked to exit, once this destruction is over.
  if (last) request_exit();
}

Monitor describe_monitor(GdkDisplay* display, GdkMonitor* m) {
  int index = 0;
  // The index serves only as a fallback name: the second monitor without a model becomes
  // "monitor-1". A monitor not in the list ends with the index equal to the count.
  for (const int n = gdk_display_get_n_monitors(display); index < n; ++index)
    if (gdk_display_get_monitor(display, index) == m) break;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK's geometry is in logical pixels, so each value is multiplied by the scale: at scale 2, x
  // 1920 and width 1280 become 3840 and 2560.
  return Monitor{model ? model : fmt::format("monitor-{}", index),
                 {g.x * scale, g.y * scale},
                 {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)},
                 static_cast<double>(scale)};
}

ShellResult<std::vector<Monitor>> GtkShellImpl::monitors() {
  return run_on_main([]() -> ShellResult<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return shell_error("no display");
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(describe_monitor(display, gdk_display_get_monitor(display, i)));
    return out;
  });
}

ShellResult<PhysicalPosition> GtkShellImpl::cursor_position() {
  return run_on_main([]() -> ShellResult<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return shell_error("no display");
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return shell_error("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK answers in logical pixels; the screen under the point has the scale.
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // At scale 2 the logical point 300,200 becomes 600,400. A point on no known monitor is taken
    // at scale 1.
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

void GtkShellImpl::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lk(mutex_);
  window_handler_ = std::move(handler);
}

void GtkShellImpl::deliver(const std::shared_ptr<Window>& window, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    handler = window_handler_;
  }
  // The event is passed by reference, so what the handler changes in it is visible to the caller.
  // Without a handler it stays as it came.
  if (handler) guarded("window-event handler", [&] { handler(window, event); });
}

// ---- events ----

void GtkShellImpl::emit_where(std::optional<std::string> label, std::string_view event, std::string_view payload) {
  // The payload travels as a JSON string that the page parses: text from the core never
  // becomes script source.
  std::string script = fmt::format("window.__KELVRA_BRIDGE__&&window.__KELVRA_BRIDGE__.emit({},{})",
                                   core::json_string(event), core::json_string(payload));
  (void)post([self = weak_from_this(), label = std::move(label), event = std::string(event), script = std::move(script)] {
    auto shell = self.lock();
    if (!shell) return;
    // Collected under the lock and used after it is released, so deliver_event may call back into
    // the shell. The shared pointers keep the windows alive meanwhile; no label means every
    // window.
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
      std::lock_guard lk(shell->mutex_);
      for (const auto& [l, w] : shell->windows_)
        if (!label || *label == l) targets.push_back(w);
    }
    for (const auto& w : targets) w->deliver_event(event, script);
  });
}

bool GtkShellImpl::emit_all(std::string_view event, std::string_view payload_json) {
  if (queue_.closed()) return false;
  // For the event tick and the payload {"n":1}, the script passes "tick" and "{\"n\":1}": the
  // payload is encoded twice and the page parses the inner text.
  emit_where(std::nullopt, event, payload_json);
  return true;
}

bool GtkShellImpl::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  // True means only that the window existed and the event was handed on. A window that goes before
  // the job runs is not found then, and the event is dropped.
  if (queue_.closed() || !find(label)) return false;
  emit_where(std::string(label), event, payload_json);
  return true;
}

// ---- commands ----

void GtkShellImpl::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(mutex_);
  invoke_handler_ = std::move(handler);
}

void GtkShellImpl::handle_message(const std::shared_ptr<GtkWindowImpl>& window, double id, std::string command,
                                  std::string args, std::string page_uri) {
  // Replies go back to the page that asked, if it still exists, on the main thread.
  std::weak_ptr<GtkWindowImpl> target = window;
  std::weak_ptr<GtkShellImpl> self = weak_from_this();
  // The id arrives as a script number, hence a double. As an integer it is printed back without a
  // fraction or exponent, exactly for whole numbers up to 2^53.
  const auto call_id = static_cast<std::int64_t>(id);
  Resolver resolver([target, self, call_id](bool ok, std::string json) {
    // The resolver holds weak pointers only, so a command that is still unanswered keeps neither
    // the shell nor its window alive.
    auto shell = self.lock();
    if (!shell) return;
    std::string script = fmt::format("window.__KELVRA_BRIDGE__&&window.__KELVRA_BRIDGE__.reply({},{},{})", call_id,
                                     ok ? "true" : "false", core::json_string(json));
    auto deliver = [target, script = std::move(script)] {
      if (auto w = target.lock()) w->run_script(script);
    };
    // A command may be answered from any thread. An answer on the main thread goes out at once,
    // others through the queue; after the loop has ended there is no one to run them.
    if (shell->is_main_thread()) {
      deliver();
    } else {
      (void)shell->post(std::move(deliver));
    }
  }, command);
  InvokeHandler handler;
  {
    std::lock_guard lk(mutex_);
    // Copied so that the handler runs without the lock. An unset handler is passed on as it is,
    // for dispatch_invocation to deal with.
    handler = invoke_handler_;
  }
  dispatch_invocation(handler, Invocation{window->label(), std::move(command), std::move(args), std::move(resolver),
                                          std::move(page_uri)});
}

// ---- tray ----

ShellResult<std::shared_ptr<TrayIcon>> GtkShellImpl::create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                                                 TrayIconHandler on_icon) {
  return run_on_main([&]() -> ShellResult<std::shared_ptr<TrayIcon>> {
    {
      std::lock_guard lk(mutex_);
      if (trays_.contains(config.id)) return shell_error(fmt::format("a tray icon with the id `{}` already exists", config.id));
    }
    // Copied now, because config is moved into make_tray before the id is needed as the map's key.
    std::string id = config.id;
    auto tray = make_tray(*this, std::move(config), std::move(on_menu), std::move(on_icon));
    if (!tray) return tray;
    std::lock_guard lk(mutex_);
    // Listed only after make_tray has succeeded. The map shares ownership, so the icon stays even
    // if the caller drops the returned pointer.
    trays_.emplace(id, *tray);
    return *tray;
  });
}

std::shared_ptr<TrayIcon> GtkShellImpl::tray_by_id(std::string_view id) {
  std::lock_guard lk(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// ---- facilities ----

GlobalShortcuts& GtkShellImpl::shortcuts() { return *shortcuts_; }
Dialogs& GtkShellImpl::dialogs() { return *dialogs_; }

ShellResult<void> GtkShellImpl::open(std::string_view url_or_path) {
  // The copy supplies the terminating null that the GLib calls need and that a string_view does
  // not promise.
  std::string target(url_or_path);
  return run_on_main([&]() -> ShellResult<void> {
    std::string uri;
    if (has_uri_scheme(target)) {
      uri = target;
    } else {
      GError* error = nullptr;
      gchar* absolute = g_canonicalize_filename(target.c_str(), nullptr);
      gchar* u = g_filename_to_uri(absolute, nullptr, &error);
      g_free(absolute);
      if (!u) {
        std::string text = error ? error->message : "not a path";
        if (error) g_error_free(error);
        return shell_error(text);
      }
      uri = u;
      g_free(u);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "no application for " + uri;
      if (error) g_error_free(error);
      return shell_error(text);
    }
    return {};
  });
}

ShellResult<InstanceRole> GtkShellImpl::claim_single_instance(const std::vector<std::string>& args,
                                                              SecondInstanceHandler handler) {
  return run_on_main([&]() -> ShellResult<InstanceRole> {
    if (single_) return shell_error("the single-instance guard is claimed already");
    auto claimed = claim_instance(*this, config_.app_id, args, std::move(handler));
    if (!claimed) return std::unexpected(claimed.error());
    // The shell keeps the guard, which also makes a second claim fail; the caller learns just the
    // role.
    single_ = std::move(claimed->second);
    return claimed->first;
  });
}

// ---- for tests and diagnostics ----

ShellResult<std::string> GtkShellImpl::evaluate_script(std::string_view label, std::string_view script) {
  // The answer arrives through the main loop, so waiting on that thread would block the very loop
  // that has to deliver it.
  if (is_main_thread()) return shell_error("evaluate_script cannot wait on the main thread");
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ShellResult<std::string>> result;
  };
  // Shared by this waiter and the script's callback. If the wait times out, a late callback still
  // finds valid memory to write its result into.
  auto pending = std::make_shared<Pending>();
  std::string source(script);
  auto started = run_on_main([&]() -> ShellResult<void> {
    auto w = find(label);
    if (!w || !w->view()) return shell_error(fmt::format("no window `{}`", label));
    // A C callback can carry only a plain pointer, so a heap copy of the shared pointer holds the
    // state alive. The callback takes it back into a unique_ptr, which frees it on every path.
    auto* holder = new std::shared_ptr<Pending>(pending);
    webkit_web_view_evaluate_javascript(
        w->view(), source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          ShellResult<std::string> r = shell_error("no value");
          if (!value) {
            r = shell_error(error ? error->message : "script failed");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            // A value without a JSON form, such as undefined, gives null here and is returned as
            // the text "undefined".
            r = std::string(json ? json : "undefined");
            g_free(json);
            g_object_unref(value);
          }
          // The result is written under the lock and then announced, so the waiter cannot miss it
          // between its check and its sleep.
          std::lock_guard lk((*p)->mutex);
          (*p)->result = std::move(r);
          (*p)->cv.notify_all();
        },
        holder);
    return {};
  });
  if (!started) return std::unexpected(started.error());
  std::unique_lock lk(pending->mutex);
  // The predicate is checked before the first wait, so a script that finished before this point
  // returns at once; it also keeps stray wake-ups from ending the wait.
  if (!pending->cv.wait_for(lk, std::chrono::seconds(20), [&] { return pending->result.has_value(); }))
    return shell_error("the script did not finish in time");
  return std::move(*pending->result);
}

ShellResult<WindowInspection> GtkShellImpl::inspect(std::string_view label) {
  return run_on_main([&]() -> ShellResult<WindowInspection> {
    // Looked up inside the main-thread job, so that finding the window and reading its state
    // happen in one step of the loop.
    auto w = find(label);
    if (!w) return shell_error(fmt::format("no window `{}`", label));
    return w->inspect_now();
  });
}

ShellResult<void> GtkShellImpl::request_close(std::string_view label) {
  return run_on_main([&]() -> ShellResult<void> {
    auto w = find(label);
    if (!w) return shell_error(fmt::format("no window `{}`", label));
    w->close_now();
    return {};
  });
}

}  // namespace kelvra::shell::gtk
