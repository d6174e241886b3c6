// The tooltip's hand-over to its page and the permission answers, over the headless shell.

#include "commands/windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/tasks.hpp"
#include "json/reader.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::commands {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;
using Result = std::expected<void, std::string>;

// Runs the tooltip commands on a headless shell that records window calls and emitted events, with
// a fake clock for the delay after a new window is made. show_tooltip is a coroutine, so it is
// spawned as a task and awaited with a time limit, while hide_tooltip is called directly. What
// matters is which events reach the page and which calls reach the window.
class Tooltip : public ::testing::Test {
 protected:
  core::TaskHandle<Result> show(std::string text, double x, double y) {
    // The shell pointer, text and point are captured by value, since the task may still be running
    // after this function has returned.
    return core::spawn([app = app, text = std::move(text), x, y]() -> core::Task<Result> {
      auto showing = show_tooltip(app, text, x, y);
      co_return co_await std::move(showing);
    });
  }
  std::vector<shell::headless::EmittedEvent> tooltip_events() {
    std::vector<shell::headless::EmittedEvent> out;
    for (auto& e : app->events())
      if (e.event == "show-tooltip-text") out.push_back(e);
    return out;
  }

  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  testing::ScopedFakeClock clock;
  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();
};

TEST_F(Tooltip, AnExistingWindowGetsTheTextAtOnceWithThePointUnchanged) {
  ASSERT_TRUE(ensure_window_exists(*app, "tooltip"));
  // Forgets the calls made while creating the window, so that the list checked below holds those
  // of show_tooltip alone.
  app->clear_calls();
  // A fractional and a negative coordinate show that the point is passed on without rounding or
  // clamping.
  auto done = show("Mute \"mic\"", 640.5, -12).wait_for(5s);
  // The outer layers must hold before the command's own result may be read: first that the wait
  // ended in time, then that it delivered a result.
  ASSERT_TRUE(done && *done && **done);
  const auto events = tooltip_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].label.has_value());
  auto payload = json::parse(events[0].payload).value();
  EXPECT_EQ(payload, (nlohmann::json{{"text", "Mute \"mic\""}, {"x", 640.5}, {"y", -12.0}}));
  // Neither moved nor shown: the page places itself.
  EXPECT_EQ(app->ops("tooltip"), (std::vector<std::string>{"set_ignore_cursor_events"}));
  EXPECT_EQ(app->window("tooltip")->state().position, (shell::PhysicalPosition{-9999, -9999}));
}

TEST_F(Tooltip, AClosedWindowIsMadeAgainAndTheTextFollows200msLater) {
  auto task = show("Start dictation", 10, 20);
  // Once the task sleeps on the fake clock the window has been made and the delay has begun, so
  // the checks below do not race with it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ASSERT_NE(app->window("tooltip"), nullptr);
  EXPECT_FALSE(app->window("tooltip")->state().visible);
  clock->advance(199ms);
  // A real pause: a task woken too early gets the chance to send its event. Without it the check
  // could pass merely because the task had not run yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tooltip_events().empty()) << "the new page is given its time to listen";
  // Completes the 200 ms, and the text is sent exactly then.
  clock->advance(1ms);
  auto done = task.wait_for(5s);
  ASSERT_TRUE(done && *done && **done);
  EXPECT_EQ(tooltip_events().size(), 1u);
}

TEST_F(Tooltip, OnlyTheWindowsCreationCanFail) {
  // The shell's message comes back unchanged, and no text is sent because there is no page to
  // receive it.
  app->fail("tooltip", "create_window", "no more windows");
  auto done = show("x", 0, 0).wait_for(5s);
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error(), "no more windows");
  EXPECT_TRUE(tooltip_events().empty());

  app->clear_failures();
  ASSERT_TRUE(ensure_window_exists(*app, "tooltip"));
  // The event goes out without a window label, so the failure is staged for "*" and not for the
  // tooltip.
  app->fail("*", "emit", "view gone");
  done = show("x", 0, 0).wait_for(5s);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(**done) << "a failed emit is ignored";
}

TEST_F(Tooltip, HideTellsThePageAndHidesAnExistingWindowOnly) {
  // Without a window nothing is sent and no window is created just to be hidden.
  hide_tooltip(*app);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->calls().empty());

  ASSERT_TRUE(ensure_window_exists(*app, "tooltip"));
  // A new tooltip window starts out hidden, so it is marked visible by hand; otherwise the final
  // check would hold even if nothing were hidden.
  app->window("tooltip")->stage([](auto& s) { s.visible = true; });
  app->clear_calls();
  hide_tooltip(*app);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "hide-tooltip");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(app->ops("tooltip"), (std::vector<std::string>{"hide"}));
  EXPECT_FALSE(app->window("tooltip")->state().visible);

  app->fail("tooltip", "hide", "gone");
  hide_tooltip(*app);  // ignored
}

TEST(Permissions, TheThreeKnownTypesExactlyAreGrantedAndOthersRefused) {
  for (const char* known : {"microphone", "accessibility", "screen_recording"}) {
    auto r = request_permission(known);
    ASSERT_TRUE(r) << known;
    EXPECT_EQ(r->status, "already_granted");
    EXPECT_FALSE(r->requires_restart);
  }
  // The comparison is exact: other capitals, a trailing space, a hyphen for the underscore and an
  // empty name are all refused, and the message repeats the name as given.
  for (const char* unknown : {"Microphone", "MICROPHONE", "camera", "microphone ", "screen-recording", ""}) {
    auto r = request_permission(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(r.error(), std::string("Unknown permission type: ") + unknown);
  }
}

}  // namespace
}  // namespace kelvra::commands
