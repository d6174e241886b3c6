// The floor for the start-up benchmark: one GTK window with one web view, with the program's
// web-view settings, that loads the program's main page from the same embedded pages through
// a URI scheme, and nothing else but a bare bridge: the program's page-side bridge script and
// a script message handler that answers the page's start-up commands with the program's own
// answers (start_replies.hpp), so that the page draws the same first-run view as in the
// program instead of "No connection to the core.".
// Given a folder, keeps the web view's data there. Prints "page loaded" on standard output when
// the page has finished loading.

#include <cstdio>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../bare_pages.hpp"
#include "core/json_string.hpp"
#include "start_replies.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace {

// Answers a command from the table, or as the program answers one it does not have.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  JSCValue* id = jsc_value_object_get_property(message, "id");
  JSCValue* command = jsc_value_object_get_property(message, "command");
  char* name = jsc_value_to_string(command);
  bool ok = false;
  std::string text = kelvra::core::json_string(std::string("Command ") + name + " not found");
  for (const auto& [known, reply] : kelvra::bench::kStartReplies) {
    if (known == name) {
      ok = true;
      text = reply;
      break;
    }
  }
  const std::string script = "window.__KELVRA_BRIDGE__.reply(" + std::to_string(jsc_value_to_int32(id)) + "," +
                             (ok ? "true" : "false") + "," + kelvra::core::json_string(text) + ")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(name);
  g_object_unref(command);
  g_object_unref(id);
}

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
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page side of the program's own bridge; the floor does not check the key its messages carry.
  const std::string script = kelvra::shell::gtk::bridge_script("main", "floor");
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler(content, "kelvra");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::kelvra", G_CALLBACK(on_message), view);
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelvra://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
