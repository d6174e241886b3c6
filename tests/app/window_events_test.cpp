// Closing windows: which closes are refused, which windows are destroyed, and the editor's
// notes recording.

#include "app/window_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_state/app_state.hpp"
#include "support/capture_log.hpp"
#include "window-shell/headless/headless_shell.hpp"
#include "commands/windows.hpp"

namespace kelvra::app {
using commands::configured_windows;

namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;

// The handler is given only the app and a stop function, so it reaches the application state
// through the app's registry. Tests set flags on `state`, ask for a close, and look at the
// windows, events, log and stop count.
class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    app->state().manage(state);
    app->set_window_event_handler(make_window_event_handler(app, [this](auto, auto) -> core::Task<std::expected<std::string, std::string>> {
      ++stops;
      co_return std::string("hello");
    }));
  }

  void open(const std::string& label) {
    shell::WindowAttributes a;
    a.label = label;
    a.visible = true;
    ASSERT_TRUE(app->create_window(a)) << label;
  }

  // Polls for up to 500 × 10 ms, about five seconds, because the stop is a task whose log line may
  // come after the close request has returned.
  bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (!log.matching(text).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first, so capturing starts before the app and state are created and ends after they
  // are destroyed.
  testing::ScopedLogCapture log;
  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::atomic<int> stops{0};
};

TEST_F(WindowEvents, TheMainWindowStaysOpen) {
  open("main");
  // A false result means the close was refused.
  EXPECT_FALSE(app->request_close("main"));
  ASSERT_NE(app->get_window("main"), nullptr);
  EXPECT_TRUE(app->window("main")->state().visible);
  EXPECT_TRUE(log.matching("Destroying window").empty());
}

TEST_F(WindowEvents, TheToolbarIsHiddenNotLost) {
  ASSERT_TRUE(app->create_window(configured_windows().front()));
  // Shown first, so that the hidden state checked after the close is a real change.
  ASSERT_TRUE(app->get_window("toolbar")->show());
  EXPECT_FALSE(app->request_close("toolbar"));
  ASSERT_NE(app->get_window("toolbar"), nullptr) << "nothing could create it again";
  EXPECT_FALSE(app->window("toolbar")->state().visible);
  // The tray's "Show Pill" finds it and can show it again.
  EXPECT_TRUE(app->get_window("toolbar")->show());
}

TEST_F(WindowEvents, OtherWindowsAreDestroyedWhateverTheirLabelResembles) {
  // The last four labels differ from "main" and "toolbar" only in case or by a suffix. They are
  // destroyed like the rest, so the exceptions match the exact label.
  for (const char* label : {"settings", "hub", "onboarding", "uploader", "subtitles", "toast", "tooltip", "Main",
                            "main2", "toolbar-x", "Toolbar"}) {
    open(label);
    EXPECT_TRUE(app->request_close(label)) << label;
    EXPECT_EQ(app->get_window(label), nullptr) << label;
    EXPECT_EQ(log.matching(std::string("[MAIN] Destroying window '") + label + "' on close to free memory").size(), 1u)
        << label;
  }
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(stops.load(), 0);
}

TEST_F(WindowEvents, ClosingTheEditorStopsOnlyANotesRecording) {
  struct Case {
    bool streaming;
    bool typing;
    int stops;
  };
  int expected_stops = 0;
  // Streaming without typing is what counts as a notes recording. Streaming with typing active is
  // dictation and must go on, so the running total is 1 after the first case and stays 1 through
  // the other three.
  for (const auto& c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}, Case{false, true, 0}}) {
    *core::lock_or_recover(state->is_streaming) = c.streaming;
    *core::lock_or_recover(state->typing_active) = c.typing;
    app->clear_events();
    open("editor");
    EXPECT_TRUE(app->request_close("editor"));
    EXPECT_EQ(app->get_window("editor"), nullptr);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "notes-recording-state");
    // The pages are told in all four cases, even when nothing was recording.
    EXPECT_EQ(events[0].payload, "false");
    expected_stops += c.stops;
    if (c.stops) {
      EXPECT_TRUE(wait_for_log("[MAIN] Transcriber stopped on editor close, text len: 5"));
      EXPECT_EQ(log.matching("[MAIN] Editor window closed while notes recording — stopping transcriber").size(), 1u);
    }
    // A stop that should not happen leaves nothing to wait for, so this pause gives a wrongly
    // started one time to show in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stops.load(), expected_stops) << c.streaming << c.typing;
  }
}

TEST_F(WindowEvents, AFailedStopIsLogged) {
  // Replaces the fixture's handler with one whose stop fails. Typing is off in a fresh state, so
  // setting streaming alone makes this a notes recording, and the window still closes despite the
  // error.
  app->set_window_event_handler(make_window_event_handler(app, [](auto, auto) -> core::Task<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("no recording"));
  }));
  *core::lock_or_recover(state->is_streaming) = true;
  open("editor");
  EXPECT_TRUE(app->request_close("editor"));
  EXPECT_TRUE(wait_for_log("[MAIN] Failed to stop transcriber on editor close: no recording"));
}

TEST_F(WindowEvents, ClosingTheMeetingWindowTellsThePages) {
  open("meeting");
  // No meeting was started here, so the event follows from the close alone.
  EXPECT_TRUE(app->request_close("meeting"));
  EXPECT_EQ(app->get_window("meeting"), nullptr);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "meeting-recording-state");
  EXPECT_EQ(events[0].payload, "false");
}

}  // namespace
}  // namespace kelvra::app
