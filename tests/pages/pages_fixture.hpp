// What the page tests share: the GTK shell and the application state of the test program,
// the scripted stand-ins for the dictation toggle and the sign-in, and the ways a test drives
// a page and looks at it. The program's main (pages_main.cpp) builds the shell and the state.
//
// Runs under tests/env/with_display.sh. GTK owns the main thread; the tests run on a second
// thread and drive the pages by script, the way a user's clicks and keys would.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/window_events.hpp"
#include "commands/history.hpp"
#include "commands/save_dialog_paths.hpp"
#include "commands/windows.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "dist/embedded_pages.hpp"
#include "paths/app_paths.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "support/gtk_test_run.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

namespace kelvra::pages_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = kelvra::shell;
namespace gtk = kelvra::shell::gtk;
namespace app = kelvra::app;
namespace app_state = kelvra::app_state;
namespace commands = kelvra::commands;

// Keys typed into a window (a save dialog, say) as the X server delivers them, as a user would.
inline void type_into(const std::string& window, const std::string& keys) {
  const std::string command = "xdotool windowfocus --sync " + window + " " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::shared_ptr<gtk::GtkShell> g_shell;
inline std::shared_ptr<app_state::AppState> g_state;

// The dictation toggle of the tests: it records its calls and announces what the real toggle
// announces. Starting emits "typing-toggled" true; the fake recorder's start (recorder_started)
// then emits "dictation-toggle" true. Stopping emits "dictation-toggle" false and
// "typing-toggled" false. With `built` false the name is declined, as an unbuilt handler is.
struct FakeDictation {
  std::atomic<int> calls{0};
  std::atomic<bool> typing{false};
  std::atomic<bool> built{true};

  bool handle(shell::Invocation& inv) {
    if (!built) return false;
    ++calls;
    if (!typing) {
      typing = true;
      (void)g_shell->emit_all("typing-toggled", "true");
    } else {
      typing = false;
      (void)g_shell->emit_all("dictation-toggle", "false");
      (void)g_shell->emit_all("typing-toggled", "false");
    }
    inv.resolver.resolve("null");
    return true;
  }
  void recorder_started() { (void)g_shell->emit_all("dictation-toggle", "true"); }
};
inline FakeDictation g_dictation;

// A sign-in that waits until the test answers it, as a real one waits for the browser.
struct PendingSignIn {
  std::mutex mutex;
  std::optional<shell::Resolver> resolver;

  bool handle(shell::Invocation& inv) {
    std::lock_guard lk(mutex);
    resolver = std::move(inv.resolver);
    return true;
  }
  bool waiting() {
    std::lock_guard lk(mutex);
    return resolver.has_value();
  }
  void fail(const std::string& text) {
    std::lock_guard lk(mutex);
    if (resolver) resolver->reject_text(text);
    resolver.reset();
  }
};
inline PendingSignIn g_sign_in;

// Commands a test answers itself, recording each call: the queue's start-up trio, the
// always-on switch and the meeting toggle. Their bodies have tests of their own; here the
// question is what the page calls, and when.
struct ScriptedCommands {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> pending_jobs{0};
  std::string always_on = "disabled";
  // The meetings' own tests run the real meeting toggle: it is taken only when a test asks.
  std::atomic<bool> take_meeting_toggle{false};

  bool handle(shell::Invocation& inv) {
    const std::string& c = inv.command;
    if (c == "toggle_meeting_recording" && !take_meeting_toggle) return false;
    if (c != "check_startup_queue" && c != "clear_startup_queue" && c != "start_queue_processing" &&
        c != "toggle_always_on_dictation" && c != "get_always_on_state" && c != "toggle_meeting_recording") {
      return false;
    }
    std::string answer = "null";
    {
      std::lock_guard lk(mutex);
      calls.push_back(c);
      if (c == "check_startup_queue") answer = std::to_string(pending_jobs.load());
      if (c == "clear_startup_queue") pending_jobs = 0;
      if (c == "toggle_always_on_dictation") always_on = always_on == "disabled" ? "listening" : "disabled";
      if (c == "get_always_on_state") answer = "\"" + always_on + "\"";
    }
    if (c == "toggle_always_on_dictation") {
      (void)g_shell->emit_all("always-on-state-changed", "\"" + always_on_state() + "\"");
    }
    inv.resolver.resolve(answer);
    return true;
  }
  std::string always_on_state() {
    std::lock_guard lk(mutex);
    return always_on;
  }
  // The calls of these names, in order, since the last reset.
  std::vector<std::string> seen(const std::vector<std::string>& names) {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (std::find(names.begin(), names.end(), c) != names.end()) out.push_back(c);
    }
    return out;
  }
  void reset() {
    std::lock_guard lk(mutex);
    calls.clear();
  }
};
inline ScriptedCommands g_scripted;

inline std::string eval(const std::string& label, const std::string& script) {
  auto r = g_shell->evaluate_script(label, script);
  return r ? *r : "error: " + r.error();
}

// Polls a script until it yields the wanted JSON text; the last value on failure.
inline ::testing::AssertionResult yields(const std::string& label, const std::string& script, const std::string& wanted,
                                  std::chrono::milliseconds limit = 15s) {
  return kelvra::testing::page_yields(*g_shell, label, script, wanted, limit);
}

inline void run(const std::string& script, const std::string& label = "main") {
  auto r = g_shell->evaluate_script(label, "(function () {" + script + "\n})(); true");
  ASSERT_TRUE(r) << r.error();
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline nlohmann::json settings_file() { return nlohmann::json::parse(read_file(kelvra::paths::app_data_dir() / "settings.json")); }

// The output of a shell command.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The visible top-level windows of the display.
inline std::set<std::string> visible_windows() {
  std::set<std::string> out;
  std::istringstream lines(output_of("xdotool search --onlyvisible --class '.' 2>/dev/null"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// A window that was not there before, once it is on screen; "" after about five seconds.
inline std::string new_window(const std::set<std::string>& before) {
  for (int i = 0; i < 50; ++i) {
    for (const auto& id : visible_windows())
      if (!before.count(id)) return id;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// The window with this exact title as the screen shows it, once it is mapped.
inline void screenshot(const std::string& name, const std::string& title = "Nuvrel Kelvra") {
  const fs::path shot = fs::path(KELVRA_BINARY_DIR) / ("pages-" + name + ".png");
  fs::remove(shot);
  std::map<std::string, long> g;
  for (int i = 0; i < 100 && g.size() < 4; ++i) {
    std::istringstream lines(output_of("xdotool search --onlyvisible --name '^" + title + "$' getwindowgeometry --shell 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      if (key == "X" || key == "Y" || key == "WIDTH" || key == "HEIGHT") g[key] = std::stol(line.substr(eq + 1));
    }
    if (g.size() < 4) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(g.size(), 4u) << "no visible window titled " << title;
  const std::string command = "import -window root -crop " + std::to_string(g["WIDTH"]) + "x" + std::to_string(g["HEIGHT"]) +
                              "+" + std::to_string(g["X"]) + "+" + std::to_string(g["Y"]) + " +repage '" + shot.string() + "'";
  // A new web view paints a while after its page is ready: until then the window is one colour.
  long colours = 0;
  for (int i = 0; i < 40 && colours < 8; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    colours = std::atol(output_of("identify -format %k '" + shot.string() + "'").c_str());
  }
  EXPECT_GE(colours, 8) << shot << " shows a blank window";
}

inline void set_first_run_completed(bool done) {
  auto prefs = g_state->preferences();
  kelvra::core::lock_or_recover(prefs.general)->first_run_completed = done;
}

// The main window with a fresh page, on the view the first-run flag gives.
// A fresh page in an existing window: the old page is marked, so that its answers do not count.
inline void reload(const std::string& label) {
  run("window.__stale = true; location.reload();", label);
  ASSERT_TRUE(yields(label, "window.__stale !== true && document.documentElement.dataset.ready === 'true'", "true", 30s));
}

inline void open_main() {
  if (g_shell->get_window("main")) return reload("main");
  auto made = commands::ensure_window_exists(*g_shell, "main");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(yields("main", "document.documentElement.dataset.ready === 'true'", "true", 30s));
}

inline std::string add_history_item(const std::string& text, const std::string& timestamp) {
  commands::SaveHistoryItemArgs a;
  a.timestamp = timestamp;
  a.text = text;
  a.preview = text;
  a.item_type = "dictation";
  auto id = commands::save_history_item(*g_state->history_store, std::move(a));
  EXPECT_TRUE(id) << id.error();
  return id ? *id : std::string();
}

inline const std::string kItems = "document.querySelectorAll('.history-item').length";

}  // namespace kelvra::pages_test
