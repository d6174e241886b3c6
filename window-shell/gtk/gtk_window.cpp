#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

constexpr const char* kMessageHandler = "kelvra";

int logical_int(double v) { return static_cast<int>(std::lround(v)); }

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L)); }

// Reads one property of a page message; null when it is missing.
JSCValue* property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (v && jsc_value_is_undefined(v)) {
    g_object_unref(v);
    return nullptr;
  }
  return v;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = property(object, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = std::string(s ? s : "");
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

bool link_to_outside(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(std::weak_ptr<GtkShellImpl> shell, WindowAttributes attributes)
    : shell_(std::move(shell)), label_(attributes.label), attributes_(std::move(attributes)) {}

GtkWindowImpl::~GtkWindowImpl() = default;

ShellResult<void> GtkWindowImpl::build(WebKitWebContext* context, bool defer_page) {
  const auto& a = attributes_;
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window_ = GTK_WIDGET(window);
  gtk_window_set_title(window, a.title.c_str());
  const int width = std::max(1, logical_int(a.inner_size.width));
  const int height = std::max(1, logical_int(a.inner_size.height));
  gtk_window_set_default_size(window, width, height);
  if (!a.resizable) gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_resizable(window, a.resizable);
  gtk_window_set_deletable(window, a.closable);
  gtk_window_set_decorated(window, a.decorations);
  gtk_window_set_keep_above(window, a.always_on_top);
  keep_above_ = a.always_on_top;
  gtk_window_set_skip_taskbar_hint(window, a.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, a.skip_taskbar);
  gtk_window_set_accept_focus(window, a.focus);
  gtk_window_set_focus_on_map(window, a.focus);

  GdkGeometry hints{};
  int hint_mask = 0;
  if (a.min_inner_size) {
    hints.min_width = logical_int(a.min_inner_size->width);
    hints.min_height = logical_int(a.min_inner_size->height);
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (a.max_inner_width || a.max_inner_height) {
    hints.max_width = a.max_inner_width ? logical_int(*a.max_inner_width) : G_MAXSHORT;
    hints.max_height = a.max_inner_height ? logical_int(*a.max_inner_height) : G_MAXSHORT;
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(hint_mask));

  if (a.position) {
    gtk_window_move(window, logical_int(a.position->x), logical_int(a.position->y));
  } else if (a.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (a.transparent) {
    // Without a compositing manager the transparent pixels show black; the attributes hold.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    background_ = kTransparent;
  }

  auto key = make_bridge_key();
  if (!key) return std::unexpected(key.error());
  bridge_key_ = std::move(*key);
  context_ = context;
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
  gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(&GtkWindowImpl::on_visibility), this);
  self_ = shared_from_this();

  std::string page = a.page;
  while (page.starts_with('/')) page.erase(0, 1);
  pending_uri_ = std::string(kPageOrigin) + page;
  if (!defer_page) load_page();
  if (a.visible) {
    gtk_widget_show(window_);
  } else {
    // A hidden window exists on the display too (with its title), ready to be shown at once.
    gtk_widget_realize(window_);
  }
  return {};
}

WebKitSettings* new_page_settings() {
  // The pages are plain documents: drawn without the GPU compositor, which starts a GL
  // context in the web process and costs its start-up time and some 70 MB there.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

void GtkWindowImpl::make_view(WebKitWebView* related) {
  const auto& a = attributes_;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script(label_, bridge_key_);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::kelvra", G_CALLBACK(&GtkWindowImpl::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  WebKitSettings* settings = new_page_settings();
  // A related view brings its web context (the same one) and its web process; the content
  // manager stays this window's own, with its own bridge key.
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                 "user-content-manager", content, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                                 "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  if (page_background_) {
    GdkRGBA color = to_gdk(*page_background_);
    webkit_web_view_set_background_color(view_, &color);
  } else if (a.page_transparent || a.transparent) {
    GdkRGBA clear = to_gdk(kTransparent);
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (!a.page_focus) gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  // Before the web view's own handlers, which run last.
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkWindowImpl::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkWindowImpl::on_drag_data_received), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkWindowImpl::load_page() {
  if (!window_ || pending_uri_.empty()) return;
  if (!view_) {
    // Every page shares one web process: a web process per window would cost its memory and
    // start-up time again for each of them.
    auto shell = shell_.lock();
    make_view(shell ? shell->any_view() : nullptr);
  }
  const std::string uri = std::move(pending_uri_);
  pending_uri_.clear();
  webkit_web_view_load_uri(view_, uri.c_str());
}

// ---- signals ----

namespace {

GdkAtom uri_list_target(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return uri_list;
  }
  return GDK_NONE;
}

}  // namespace

gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const GdkAtom target = uri_list_target(context);
  // Text and the page's own drags stay the web view's.
  if (target == GDK_NONE) return FALSE;
  self->dropping_files_ = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void GtkWindowImpl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                          GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The web view asks for the data while a drag passes over it, to tell the page its kinds.
  if (!self->dropping_files_) return;
  self->dropping_files_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::optional<std::string> path;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u && !path; ++u) {
      gchar* host = nullptr;
      gchar* file = g_filename_from_uri(*u, &host, nullptr);
      // Only a file of this machine: a remote host's name is no path here.
      if (file && (!host || std::string_view(host).empty() || std::string_view(host) == "localhost")) path = file;
      g_free(file);
      g_free(host);
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, path.has_value(), FALSE, time);
  if (!path) return;
  guarded("file dropped", [&] {
    if (auto shell = self->shell_.lock()) {
      (void)shell->emit_to(self->label_, events::kFileDropped, core::json_string(*path));
    }
  });
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<GtkWindowImpl*>(data);
  guarded("page loaded", [&] {
    if (!self->page_ready_) {
      self->page_ready_ = true;
      auto held = std::move(self->held_events_);
      self->held_events_.clear();
      for (const auto& [event_name, script] : held) self->run_script(script);
      if (self->show_on_load_ && self->window_) {
        self->show_on_load_ = false;
        self->show_now();
        if (self->focus_on_load_) gtk_window_present(GTK_WINDOW(self->window_));
      }
      self->focus_on_load_ = false;
    }
    if (auto shell = self->shell_.lock()) shell->page_loaded(self->label_);
  });
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  guarded("close request", [&] {
    auto keep = self->shared_from_this();
    auto shell = self->shell_.lock();
    WindowEvent event(WindowEventKind::CloseRequested);
    if (shell) shell->deliver(keep, event);
    // The default close destroys the window, unless the handler did so already. A window kept
    // open is told, so that its page can hide it (or say why it stays).
    if (!event.close_prevented() && self->window_) gtk_widget_destroy(self->window_);
    else if (event.close_prevented() && shell)
      (void)shell->emit_to(self->label_, events::kWindowCloseRequested, "null");
  });
  return TRUE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Held until the end of this call: the map and self_ may hold the last references.
  std::shared_ptr<GtkWindowImpl> keep = std::move(self->self_);
  guarded("window destroyed", [&] {
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (auto shell = self->shell_.lock()) {
      shell->forget(self->label_, self);
      WindowEvent event(WindowEventKind::Destroyed);
      std::shared_ptr<Window> as_window = keep;
      shell->deliver(as_window, event);
    }
  });
}

gboolean GtkWindowImpl::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->background_) {
    const auto c = *self->background_;
    cairo_save(cr);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->state_ = event->new_window_state;
  return FALSE;
}

// A click-through window is no window manager's (see set_ignore_cursor_events), so nothing
// keeps it above the others: it raises itself whenever another window comes over it. Two
// such windows of this program over each other would raise themselves in turn for ever, so
// after one has raised itself the others leave it for a moment.
gboolean GtkWindowImpl::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->click_through_ || !self->keep_above_ || event->state == GDK_VISIBILITY_UNOBSCURED) return FALSE;
  static gint64 last_raise = 0;  // the main thread's only
  constexpr gint64 kRaisePause = 500 * 1000;  // microseconds
  const gint64 now = g_get_monotonic_time();
  if (last_raise != 0 && now - last_raise < kRaisePause) return FALSE;
  if (GdkWindow* w = gtk_widget_get_window(self->window_)) {
    last_raise = now;
    gdk_window_raise(w);
  }
  return FALSE;
}

void GtkWindowImpl::set_unmanaged(bool unmanaged) {
  GdkWindow* w = gtk_widget_get_window(window_);
  if (!w) return;
  const bool shown = gtk_widget_get_visible(window_);
  // A window manager frames a window when it is mapped, and gives it up when it is unmapped:
  // the change takes effect at the next map.
  if (shown) gtk_widget_hide(window_);
  gdk_window_set_override_redirect(w, unmanaged ? TRUE : FALSE);
  if (shown) show_now();
}

// Only the embedded pages load. A link the user follows to the outside opens in the
// desktop's browser instead; every other navigation elsewhere is refused.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
                         webkit_navigation_action_is_user_gesture(action));
  if (followed && link_to_outside(uri)) {
    if (auto shell = self->shell_.lock()) {
      (void)shell->post([shell, uri] {
        if (auto r = shell->open(uri); !r) core::log_warn(kShellTarget, "could not open {}: {}", uri, r.error());
      });
    }
  } else {
    core::log_warn(kShellTarget, "window {}: refused navigation to {}", self->label_, uri);
  }
  return TRUE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  guarded("page message", [&] {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!message || !jsc_value_is_object(message)) return;
    // WebKit says nothing of the frame a message came from (its value arrives in a context of
    // its own); the key tells the top frame's bridge from a frame inside the page.
    if (auto key = string_property(message, "key"); !key || !same_key(*key, self->bridge_key_)) {
      core::log_warn(kShellTarget, "window {}: dropped a message that did not come from the page's bridge", self->label_);
      return;
    }
    // The sender is the top frame, so the view's address is the sender's: only the program's
    // own pages may reach the command handler.
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !is_own_page(page)) {
      core::log_warn(kShellTarget, "window {}: dropped a message from {}", self->label_, page ? page : "no page");
      return;
    }
    if (auto op = string_property(message, "op")) {
      self->own_window_request(*op);
      return;
    }
    JSCValue* id = property(message, "id");
    double call_id = -1;
    if (id && jsc_value_is_number(id)) call_id = jsc_value_to_double(id);
    if (id) g_object_unref(id);
    auto command = string_property(message, "command");
    auto args = string_property(message, "args");
    if (!(call_id >= 0 && call_id <= 9007199254740991.0 && std::floor(call_id) == call_id) || !command) {
      core::log_warn(kShellTarget, "window {}: dropped a malformed page message", self->label_);
      return;
    }
    if (auto shell = self->shell_.lock())
      shell->handle_message(self->shared_from_this(), call_id, std::move(*command), args.value_or("{}"), page);
  });
}

void GtkWindowImpl::own_window_request(std::string_view op) {
  if (!window_) return;
  if (op == "show") {
    gtk_widget_show(window_);
    return;
  }
  if (op == "hide") {
    gtk_widget_hide(window_);
    return;
  }
  if (op == "drag") {
    // The page asks while its primary button is down: the window manager moves the window
    // with the pointer until the button is released.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return;
  }
  core::log_warn(kShellTarget, "window {}: dropped an unknown window request", label_);
}

// ---- operations ----

template <class T, class F>
ShellResult<T> GtkWindowImpl::on_main(F&& body) {
  auto shell = shell_.lock();
  if (!shell) return shell_error("the window shell is gone");
  return shell->run_on_main([&]() -> ShellResult<T> {
    if (!window_) return shell_error(fmt::format("window `{}` no longer exists", label_));
    return body();
  });
}

ShellResult<void> GtkWindowImpl::show() {
  return on_main<void>([&]() -> ShellResult<void> {
    if (show_on_load_) return {};
    if (page_held()) {
      // A page held back loads now; the window appears once it has, not empty before.
      load_page();
      show_on_load_ = true;
      return {};
    }
    show_now();
    return {};
  });
}

void GtkWindowImpl::show_now() {
  gtk_widget_show(window_);
  // The input shape goes on the shown window's own GDK window as well, so that a window
  // made click-through while hidden lets the pointer through from its first frame.
  if (click_through_) {
    if (GdkWindow* w = gtk_widget_get_window(window_)) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(w, empty, 0, 0);
      cairo_region_destroy(empty);
      // No manager stacks it: it goes on top itself.
      if (keep_above_) gdk_window_raise(w);
    }
  }
}

ShellResult<void> GtkWindowImpl::hide() {
  return on_main<void>([&]() -> ShellResult<void> {
    show_on_load_ = false;
    focus_on_load_ = false;
    gtk_widget_hide(window_);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_focus() {
  return on_main<void>([&]() -> ShellResult<void> {
    // Presenting a hidden window would show it; focus is asked only of a visible one.
    if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
    else if (show_on_load_) focus_on_load_ = true;
    return {};
  });
}

ShellResult<void> GtkWindowImpl::unminimize() {
  return on_main<void>([&]() -> ShellResult<void> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

ShellResult<void> GtkWindowImpl::maximize() {
  return on_main<void>([&]() -> ShellResult<void> {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_fullscreen(bool on) {
  return on_main<void>([&]() -> ShellResult<void> {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_position(LogicalPosition p) {
  return on_main<void>([&]() -> ShellResult<void> {
    gtk_window_move(GTK_WINDOW(window_), logical_int(p.x), logical_int(p.y));
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_size(LogicalSize s) {
  return on_main<void>([&]() -> ShellResult<void> {
    const int w = std::max(1, logical_int(s.width));
    const int h = std::max(1, logical_int(s.height));
    if (!attributes_.resizable) gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_physical_position(PhysicalPosition p) {
  return on_main<void>([&]() -> ShellResult<void> {
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_move(GTK_WINDOW(window_), p.x / scale, p.y / scale);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
  return on_main<void>([&]() -> ShellResult<void> {
    // An empty input shape lets every pointer event through to what lies below. A window
    // manager that frames the window would still take the clicks on its frame, which does not
    // follow the window's input shape: a click-through window is one that no manager frames.
    gtk_widget_realize(window_);
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(window_, nullptr);
    }
    const bool changed = click_through_ != ignore;
    click_through_ = ignore;
    if (changed) set_unmanaged(ignore);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_background_color(Rgba c) {
  return on_main<void>([&]() -> ShellResult<void> {
    background_ = c;
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_widget_queue_draw(window_);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::set_page_background_color(Rgba c) {
  return on_main<void>([&]() -> ShellResult<void> {
    if (!view_) {
      // A page still held back takes the colour when its view is made.
      if (!window_ || pending_uri_.empty()) return shell_error(fmt::format("window `{}` has no page", label_));
      page_background_ = c;
      return {};
    }
    GdkRGBA color = to_gdk(c);
    webkit_web_view_set_background_color(view_, &color);
    return {};
  });
}

ShellResult<void> GtkWindowImpl::destroy() {
  return on_main<void>([&]() -> ShellResult<void> {
    gtk_widget_destroy(window_);
    return {};
  });
}

ShellResult<bool> GtkWindowImpl::is_visible() {
  // A window asked to show counts as shown while its page loads.
  return on_main<bool>([&]() -> ShellResult<bool> { return show_on_load_ || gtk_widget_get_visible(window_) != FALSE; });
}

ShellResult<bool> GtkWindowImpl::is_minimized() {
  return on_main<bool>([&]() -> ShellResult<bool> { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

ShellResult<bool> GtkWindowImpl::is_maximized() {
  return on_main<bool>([&]() -> ShellResult<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}

ShellResult<bool> GtkWindowImpl::is_fullscreen() {
  return on_main<bool>([&]() -> ShellResult<bool> { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

ShellResult<PhysicalPosition> GtkWindowImpl::outer_position() {
  return on_main<PhysicalPosition>([&]() -> ShellResult<PhysicalPosition> {
    const int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* w = gtk_widget_get_window(window_);
    int x = 0, y = 0;
    if (w && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(w, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  });
}

ShellResult<PhysicalSize> GtkWindowImpl::outer_size() {
  return on_main<PhysicalSize>([&]() -> ShellResult<PhysicalSize> {
    const int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* w = gtk_widget_get_window(window_);
    int width = 0, height = 0;
    if (w && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(w, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                        static_cast<std::uint32_t>(std::max(0, height * scale))};
  });
}

ShellResult<double> GtkWindowImpl::scale_factor() {
  return on_main<double>([&]() -> ShellResult<double> { return static_cast<double>(gtk_widget_get_scale_factor(window_)); });
}

ShellResult<std::optional<Monitor>> GtkWindowImpl::current_monitor() {
  return on_main<std::optional<Monitor>>([&]() -> ShellResult<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* w = gtk_widget_get_window(window_);
    GdkMonitor* m = nullptr;
    if (w) {
      m = gdk_display_get_monitor_at_window(display, w);
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      m = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(display, m));
  });
}

void GtkWindowImpl::deliver_event(std::string_view event, const std::string& script) {
  if (page_ready_) {
    run_script(script);
    return;
  }
  if (!window_) return;
  std::erase_if(held_events_, [&](const auto& e) { return e.first == event; });
  held_events_.emplace_back(std::string(event), script);
}

void GtkWindowImpl::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWindowImpl::close_now() {
  // The same delete-event the window manager's close sends.
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

ShellResult<WindowInspection> GtkWindowImpl::inspect_now() {
  if (!window_) return shell_error(fmt::format("window `{}` no longer exists", label_));
  WindowInspection out;
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  out.rgba_visual = rgba && gtk_widget_get_visual(window_) == rgba;
  out.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
  out.skip_taskbar = gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window_));
  out.accept_focus = gtk_window_get_accept_focus(GTK_WINDOW(window_));
  out.keep_above = keep_above_;
  out.click_through = click_through_;
  if (!view_) {
    // A page held back: what its view will be made with, and no address yet.
    const auto& a = attributes_;
    out.page_background = page_background_ ? *page_background_
                          : (a.page_transparent || a.transparent) ? kTransparent
                                                                  : Rgba{255, 255, 255, 255};
    return out;
  }
  GdkRGBA bg;
  webkit_web_view_get_background_color(view_, &bg);
  out.page_background = Rgba{channel(bg.red), channel(bg.green), channel(bg.blue), channel(bg.alpha)};
  const char* uri = webkit_web_view_get_uri(view_);
  out.uri = uri ? uri : "";
  return out;
}

}  // namespace kelvra::shell::gtk
