// Page commands through the dispatcher in the GTK shell: a page of the embedded pages calls
// kelvra.invoke, the dispatcher runs the settings and history commands over an application
// state loaded from a fresh data root, and the answers come back to the page.
//
// Runs under tests/env/with_display.sh, whose XDG folders are new for each run. GTK owns the
// process's main thread; the test cases run on a second thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "app/dispatcher.hpp"
#include "dist/embedded_pages.hpp"
#include "json/reader.hpp"
#include "paths/app_paths.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/gtk_test_run.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = kelvra::shell;

namespace {

std::shared_ptr<shell::gtk::GtkShell> g_shell;

// Starts kelvra.invoke(command, args) in the page; the answer lands in window.__answers[key].
void invoke(const std::string& key, const std::string& command, const std::string& args_js = "undefined") {
  const std::string script = "window.__answers = window.__answers || {};"
                             "kelvra.invoke('" + command + "', " + args_js + ").then("
                             "(v) => { window.__answers['" + key + "'] = {ok: v}; },"
                             "(e) => { window.__answers['" + key + "'] = {err: e}; }); true";
  auto r = g_shell->evaluate_script("main", script);
  ASSERT_TRUE(r) << r.error();
}

// The answer under key as JSON text, once it has come.
std::string answer(const std::string& key) {
  const std::string script = "window.__answers && window.__answers['" + key + "'] !== undefined";
  EXPECT_TRUE(kelvra::testing::page_yields(*g_shell, "main", script, "true", 20s)) << key;
  auto r = g_shell->evaluate_script("main", "JSON.stringify(window.__answers['" + key + "'])");
  if (!r) return "error: " + r.error();
  // The script's value is a JSON string holding the JSON text.
  auto text = kelvra::json::parse(*r);
  return text && text->is_string() ? text->get<std::string>() : *r;
}

TEST(DispatcherOnGtk, PageCommandsReadAndChangeTheSettingsAndTheHistory) {
  shell::WindowAttributes a;
  a.label = "main";
  a.page = "index.html";
  a.title = "dispatcher integration";
  a.inner_size = {320, 200};
  auto w = g_shell->create_window(a);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(kelvra::testing::page_yields(*g_shell, "main", "document.documentElement.dataset.ready === 'true'", "true", 30s));

  const fs::path settings = kelvra::paths::app_data_dir() / "settings.json";
  ASSERT_FALSE(fs::exists(settings)) << "the data root is new";

  invoke("history", "get_history");
  EXPECT_EQ(answer("history"), R"({"ok":[]})");

  invoke("all", "get_all_settings");
  auto all = kelvra::json::parse(answer("all"));
  ASSERT_TRUE(all && all->contains("ok")) << answer("all");
  EXPECT_TRUE((*all)["ok"].is_object());
  EXPECT_TRUE((*all)["ok"].contains("silenceThreshold"));
  EXPECT_NE((*all)["ok"]["silenceThreshold"], 150);
  EXPECT_FALSE((*all)["ok"].contains("cloudApiKey"));

  invoke("set", "set_vad_threshold", "{thresholdMs: 150}");
  EXPECT_EQ(answer("set"), R"({"ok":null})");
  ASSERT_TRUE(fs::exists(settings));
  auto stored = kelvra::json::parse(kelvra::testing::read_file(settings));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["vad_threshold_ms"], 150);

  invoke("again", "get_all_settings");
  auto again = kelvra::json::parse(answer("again"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"]["silenceThreshold"], 150);

  // An argument error and a name the program does not know come back as the page's rejections.
  invoke("bad", "set_vad_threshold", "{thresholdMs: -1}");
  EXPECT_EQ(answer("bad"),
            R"({"err":"invalid args `thresholdMs` for command `set_vad_threshold`: invalid value: integer `-1`, expected u32"})");
  invoke("later", "get_watcher");
  EXPECT_EQ(answer("later"), R"({"err":"Command get_watcher not found"})");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // No secret service runs on the private bus: the settings use a store in memory.
  kelvra::state::install_credential_store(std::make_shared<kelvra::testing::FakeCredentialStore>());

  shell::gtk::GtkShellConfig config;
  config.app_id = "kelvra-dispatcher-it-" + std::to_string(::getpid());
  config.pages = kelvra::dist::embedded_pages();
  auto made = shell::gtk::make_gtk_shell(config);
  if (!made) {
    fprintf(stderr, "cannot start the GTK shell: %s\n", made.error().c_str());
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
  g_shell->set_invoke_handler(kelvra::app::make_invoke_handler(g_shell));

  const int rc = kelvra::testing::run_tests_in_shell(*g_shell);
  g_shell->set_invoke_handler({});
  g_shell.reset();
  return rc;
}
