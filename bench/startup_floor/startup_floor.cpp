// The floor for the start-up benchmark: one GTK window with one web view, with the program's
// web-view settings, that loads the program's main page from the same embedded pages through
// a URI scheme, and nothing else.
// Given a folder, keeps the web view's data there. Prints "page loaded" on standard output when the page has finished loading.

#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../bare_pages.hpp"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("page loaded");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // With a folder, the web view keeps its data there, as the program does.
  WebKitWebContext* context = nullptr;
  if (argc > 1) {
    const std::string data = std::string(argv[1]) + "/data", cache = std::string(argv[1]) + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  webkit_web_context_register_uri_scheme(context, "kelvra", kelvra::bench::serve_embedded_page, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 780);
  gtk_window_set_title(GTK_WINDOW(window), "Start-up floor");
  // The program's own web-view settings (window-shell/gtk/gtk_window.cpp): without them the
  // floor would pay for a GPU compositor the program does not start.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelvra://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
