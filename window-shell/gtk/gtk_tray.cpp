#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/library_calls.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// The indicator library is opened when the first tray icon is made rather than linked, and
// kept out of the process's global symbol scope: with the four libraries it brings, it would
// otherwise lie in the way of every later symbol lookup, the toolkit's, the web engine's and
// the GL drivers' (thousands at every start).
#define KELVRA_INDICATOR_CALLS(X) \
  X(app_indicator_new_with_path) \
  X(app_indicator_set_icon_full) \
  X(app_indicator_set_menu) \
  X(app_indicator_set_status)

struct IndicatorCalls : platform::LibraryCalls {
  KELVRA_INDICATOR_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

const IndicatorCalls& indicator() {
  static const IndicatorCalls calls = [] {
    IndicatorCalls c;
    if (c.open("The tray indicator", {"libayatana-appindicator3.so.1"})) {
      KELVRA_INDICATOR_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

// Whether GDK can decode the bytes as an image.
ShellResult<void> check_decodes(const std::vector<std::uint8_t>& png) {
  if (!looks_like_png(png)) return shell_error("the tray image is not a PNG image");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return shell_error("no PNG decoder");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  g_object_unref(loader);
  if (!ok) return shell_error(fmt::format("the tray image does not decode: {}", text));
  return {};
}

// The tray's icon: the indicator names icons by file in a folder of its own, so each image is
// written there under a fresh name (hosts cache icons by name).
class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(GtkShellImpl& shell, TrayConfig config, TrayMenuHandler on_menu, TrayIconHandler on_icon)
      : shell_(shell.weak_from_this()), app_id_(shell.config().app_id), id_(config.id), on_menu_(std::move(on_menu)), on_icon_(std::move(on_icon)) {}

  ~GtkTray() override {
    if (menu_) g_object_unref(menu_);
    if (indicator_) g_object_unref(indicator_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  ShellResult<void> build(const TrayConfig& config) {
    if (auto r = check_decodes(config.icon_png); !r) return r;
    if (!indicator().error.empty()) return shell_error(indicator().unavailable());
    std::string templ = std::string(g_get_user_runtime_dir()) + "/" + app_id_ + "-tray-XXXXXX";
    std::error_code ec;
    std::filesystem::create_directories(g_get_user_runtime_dir(), ec);
    if (!g_mkdtemp(templ.data())) return shell_error("cannot make a folder for the tray icon");
    char* canonical = realpath(templ.c_str(), nullptr);
    dir_ = canonical ? canonical : templ;
    std::free(canonical);
    // Without a tray host the indicator falls back to a status icon and looks for its icon
    // folder in the theme's search path; the indicator reads past the end of that list when
    // the folder is missing from it, so the folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir_.c_str());
    auto name = write_icon(config.icon_png);
    if (!name) return std::unexpected(name.error());
    if (auto r = install_menu(config.menu); !r) return r;
    // The indicator itself is made once the lead page has loaded: without a tray host it falls
    // back to a status icon, and loading the icon theme for it takes tens of milliseconds of
    // the main thread, which the first page would otherwise wait behind. Meanwhile the icon and
    // the menu are kept, and the indicator is made with the latest of each.
    if (auto shell = shell_.lock(); shell && shell->lead_page_awaited()) {
      shell->after_lead_page([weak = weak_from_this()] {
        auto tray = weak.lock();
        if (tray && !tray->show_indicator()) core::log_error(kShellTarget, "the tray icon cannot be created");
      });
      return {};
    }
    if (!show_indicator()) return shell_error("the tray icon cannot be created");
    return {};
  }

  const std::string& id() const override { return id_; }

  ShellResult<void> set_icon(const std::vector<std::uint8_t>& png) override {
    auto shell = shell_.lock();
    if (!shell) return shell_error("the window shell is gone");
    return shell->run_on_main([&]() -> ShellResult<void> {
      if (auto r = check_decodes(png); !r) return r;
      const std::string old = current_;
      auto name = write_icon(png);
      if (!name) return std::unexpected(name.error());
      if (indicator_) indicator().app_indicator_set_icon_full(indicator_, name->c_str(), "");
      std::error_code ec;
      if (!old.empty()) std::filesystem::remove(dir_ + "/" + old + ".png", ec);
      return {};
    });
  }

  ShellResult<void> set_menu(const Menu& menu) override {
    auto shell = shell_.lock();
    if (!shell) return shell_error("the window shell is gone");
    return shell->run_on_main([&]() -> ShellResult<void> { return install_menu(menu); });
  }

 private:
  struct ItemData {
    std::weak_ptr<GtkTray> tray;
    std::string id;
  };

  ShellResult<std::string> write_icon(const std::vector<std::uint8_t>& png) {
    std::string name = fmt::format("{}-{}", id_, ++icon_serial_);
    std::ofstream out(dir_ + "/" + name + ".png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) return shell_error("cannot write the tray icon");
    current_ = name;
    return name;
  }

  ShellResult<void> install_menu(const Menu& menu) {
    GtkWidget* built = gtk_menu_new();
    g_object_ref_sink(built);
    for (const auto& entry : menu) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(item->label.c_str());
        gtk_widget_set_sensitive(widget, item->enabled);
        g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkTray::on_activate),
                              new ItemData{weak_from_this(), item->id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
      } else {
        widget = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(built), widget);
    }
    gtk_widget_show_all(built);
    if (indicator_) indicator().app_indicator_set_menu(indicator_, GTK_MENU(built));
    if (menu_) g_object_unref(menu_);
    menu_ = built;
    return {};
  }

  // False when the indicator cannot be made.
  bool show_indicator() {
    indicator_ = indicator().app_indicator_new_with_path(id_.c_str(), current_.c_str(),
                                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (!indicator_) return false;
    // The menu opens on a right click; the indicator offers nothing else for the left button.
    indicator().app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    indicator().app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return true;
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    guarded("tray menu handler", [&] {
      auto tray = item->tray.lock();
      if (tray && tray->on_menu_) tray->on_menu_(TrayMenuEvent{item->id});
    });
  }

  std::weak_ptr<GtkShellImpl> shell_;
  std::string app_id_;
  std::string id_;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;  // the indicator reports no clicks on the icon itself
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string dir_;
  std::string current_;
  unsigned icon_serial_ = 0;
};

}  // namespace

ShellResult<std::shared_ptr<TrayIcon>> make_tray(GtkShellImpl& shell, TrayConfig config, TrayMenuHandler on_menu,
                                                 TrayIconHandler on_icon) {
  auto tray = std::make_shared<GtkTray>(shell, config, std::move(on_menu), std::move(on_icon));
  if (auto r = tray->build(config); !r) return std::unexpected(r.error());
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace kelvra::shell::gtk
