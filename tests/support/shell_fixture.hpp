#pragma once
// The headless window shell with an application state, fake recording modes, a fake clock
// and a temporary data root, for the setup, tray and dictation tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "state/history_store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recording_modes.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::testing {

// Polls (in real time) until the condition holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class AppShellTest : public ::testing::Test {
 protected:
  AppShellTest() {
    shell->state().manage(state);
    shell->state().manage<live::RecordingModes>(modes);
  }
  ~AppShellTest() override {
    settle();
    core::install_background_error_reporter(nullptr);
  }

  // Waits until every task has ended and the main thread has run what they posted.
  void settle() {
    EXPECT_TRUE(eventually([] { return core::runtime().live_tasks() == 0; })) << "tasks still running";
    shell->drain();
  }

  template <class F>
  auto run_task(F body) {
    return core::spawn(std::move(body)).wait();
  }

  // "event payload", with "label:" in front for events to one window.
  std::vector<std::string> event_lines(const std::vector<std::string>& only = {}) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (!only.empty() && std::find(only.begin(), only.end(), e.event) == only.end()) continue;
      out.push_back((e.label ? *e.label + ":" : std::string()) + e.event + " " + e.payload);
    }
    return out;
  }

  TempDataRoot root;
  ScopedFakeClock clock;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  // History in the temporary data root; the preference sections at their defaults.
  std::shared_ptr<app_state::AppState> state = make_state();

 private:
  static std::shared_ptr<app_state::AppState> make_state() {
    app_state::AppStateSources sources;
    sources.history = ::kelvra::state::history_load;
    return app_state::AppState::create(std::move(sources));
  }

 protected:
  std::shared_ptr<FakeRecordingModes> modes = std::make_shared<FakeRecordingModes>();
};

}  // namespace kelvra::testing
