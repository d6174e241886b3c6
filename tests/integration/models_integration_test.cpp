// A fresh start with the built-in English model laid out as scripts/run lays it out: the
// setup step runs its model migration and one-time clean-up over the real registry, and the
// main window's page lists the model through get_models.
//
// Runs under tests/env/with_display.sh, whose HOME and XDG folders are new for each run. GTK
// owns the process's main thread; the test cases run on a second thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "commands/save_dialog_paths.hpp"
#include "commands/windows.hpp"
#include "core/tasks.hpp"
#include "dist/embedded_pages.hpp"
#include "json/reader.hpp"
#include "paths/app_paths.hpp"
#include "speech-engine/default_model.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "support/fake_credential_store.hpp"
#include "support/fake_recording_modes.hpp"
#include "support/gtk_test_run.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = kelvra::shell;
namespace app = kelvra::app;

namespace {

std::shared_ptr<shell::gtk::GtkShell> g_shell;
std::optional<std::string> g_setup_error;

std::string answer_of(const std::string& command) {
  const std::string script = "window.__answers = window.__answers || {};"
                             "kelvra.invoke('" + command + "').then("
                             "(v) => { window.__answers['" + command + "'] = {ok: v}; },"
                             "(e) => { window.__answers['" + command + "'] = {err: e}; }); true";
  auto started = g_shell->evaluate_script("main", script);
  if (!started) return "error: " + started.error();
  const std::string done = "window.__answers['" + command + "'] !== undefined";
  if (!kelvra::testing::page_yields(*g_shell, "main", done, "true", 20s)) return "no answer";
  auto r = g_shell->evaluate_script("main", "JSON.stringify(window.__answers['" + command + "'])");
  if (!r) return "error: " + r.error();
  auto text = kelvra::json::parse(*r);
  return text && text->is_string() ? text->get<std::string>() : *r;
}

TEST(ModelsOnGtk, AFreshStartListsTheBuiltInModel) {
  ASSERT_FALSE(g_setup_error) << *g_setup_error;
  ASSERT_TRUE(kelvra::testing::page_yields(*g_shell, "main", "document.documentElement.dataset.ready === 'true'",
                                           "true", 60s));
  EXPECT_EQ(answer_of("get_models"),
            R"j({"ok":[{"id":"tolva-en-us-pocketsphinx","name":"English (built in)","model_type":"StreamingTransducer",)j"
            R"("language":"en","download_url":"","directory_name":"en-us-pocketsphinx.data"}]})");
  // The one-time clean-up ran and kept the model.
  EXPECT_TRUE(kelvra::state::load_settings(kelvra::state::settings_path()).models_canonical_cleanup_done);
  EXPECT_TRUE(fs::exists(kelvra::paths::app_paths().asr_models_dir / "en-us-pocketsphinx.data"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kelvra::state::install_credential_store(std::make_shared<kelvra::testing::FakeCredentialStore>());
  if (fs::exists(kelvra::paths::app_data_dir())) {
    std::fprintf(stderr, "the data root is not new: %s\n", kelvra::paths::app_data_dir().c_str());
    return 1;
  }
  // What scripts/run does before the program's first start.
  auto laid_out = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
  if (!laid_out) {
    std::fprintf(stderr, "cannot lay out the built-in model: %s\n", laid_out.error().c_str());
    return 1;
  }

  shell::gtk::GtkShellConfig config;
  config.app_id = "kelvra-models-it-" + std::to_string(::getpid());
  config.pages = kelvra::dist::embedded_pages();
  config.windows = kelvra::commands::configured_windows();
  config.web_data_dir = kelvra::paths::app_data_dir() / "EBWebView";
  auto made = shell::gtk::make_gtk_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", made.error().c_str());
    return 1;
  }
  g_shell = *made;

  // The state as the program loads it at start-up.
  kelvra::app_state::AppStateSources sources;
  sources.preferences = [] {
    return kelvra::state::preferences_from_settings(kelvra::state::load_settings(kelvra::state::settings_path()));
  };
  sources.history = kelvra::state::history_load;
  g_shell->state().manage(kelvra::app_state::AppState::create(std::move(sources)));
  g_shell->state().manage<kelvra::commands::SaveDialogPaths>(std::make_shared<kelvra::commands::SaveDialogPathList>());
  g_shell->state().manage<kelvra::live::RecordingModes>(std::make_shared<kelvra::testing::FakeRecordingModes>());
  g_shell->set_invoke_handler(app::make_invoke_handler(g_shell));

  // The program's setup step with its real model services; the idle and clean-up threads,
  // which would outlive the test, are left out.
  app::SetupServices services = app::default_setup_services(nullptr);
  services.start_llm_idle = [](app::LlmIdleInputs) { return std::thread(); };
  services.start_speech_idle = [](app::SpeechIdleInputs) { return std::thread(); };
  services.start_cache_cleanup = [] {};
  const int rc = kelvra::testing::run_tests_in_shell(*g_shell, [&](shell::Shell&) {
    auto done = app::run_setup_step(g_shell, services);
    if (!done) g_setup_error = done.error();
  });
  (void)kelvra::core::shutdown_runtime(std::chrono::seconds(5));
  g_shell->set_invoke_handler({});
  g_shell.reset();
  return rc;
}
