// The page tests' program: the GTK shell over the program's own pages, the application state
// over a temporary data root, and the dispatcher with the scripted dictation toggle and sign-in.

#include "pages_fixture.hpp"

using namespace kelvra::pages_test;

// The shell, the state and the invoke handler are all in place before the first test runs, because
// the tests reach them through the globals g_shell and g_state.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Declared ahead of everything that asks for a data path, and destroyed last, after the state
  // and shell globals are reset.
  kelvra::testing::TempDataRoot root;

  gtk::GtkShellConfig config;
  // The process id keeps two runs at the same time from sharing an application id.
  config.app_id = "kelvra-pages-test-" + std::to_string(::getpid());
  config.pages = kelvra::dist::embedded_pages();
  config.windows = commands::configured_windows();
  config.web_data_dir = kelvra::paths::app_data_dir() / "EBWebView";
  auto made = gtk::make_gtk_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", made.error().c_str());
    return 1;
  }
  g_shell = *made;

  app_state::AppStateSources sources;
  sources.preferences = [] {
    return kelvra::state::preferences_from_settings(kelvra::state::load_settings(kelvra::state::settings_path()));
  };
  sources.history = kelvra::state::history_load;
  g_state = app_state::AppState::create(std::move(sources));
  g_shell->state().manage(g_state);
  g_shell->state().manage<commands::SaveDialogPaths>(std::make_shared<commands::SaveDialogPathList>());
  auto dispatcher = app::make_invoke_handler(g_shell);
  g_shell->set_window_event_handler(app::make_window_event_handler(g_shell, nullptr));
  g_shell->set_invoke_handler([dispatcher](shell::Invocation inv) -> bool {
    if (inv.command == "toggle_dictation") return g_dictation.handle(inv);
    if (inv.command == "oauth_login") return g_sign_in.handle(inv);
    if (g_scripted.handle(inv)) return true;
    return dispatcher(std::move(inv));
  });

  // The result is held so that the runtime can shut down and the globals be released before the
  // process returns it.
  const int rc = kelvra::testing::run_tests_in_shell(*g_shell);
  (void)kelvra::core::shutdown_runtime(std::chrono::seconds(5));
  g_state.reset();
  g_shell.reset();
  return rc;
}
