// Windows by label over the headless shell: what ensure_window_exists builds and in which
// order it asks things of the window shell.

#include "commands/windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/tasks.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/geometry/window_state.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::commands {
using shell::geometry::window_state_path;

namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;
using Ops = std::vector<std::string>;

// Runs the window commands against a headless shell that records the requests made for each label,
// then compares that record, the resulting window state and the captured log lines. Every test
// gets its own data root, log capture and shell, so saved geometry, injected failures and open
// windows don't carry over. A failure is staged with fail before the call that should meet it. A
// test that wants only the requests of a later call uses clear_calls first, since the record
// otherwise still holds the creation.
class Windows : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();

  // Has an effect on main only when called before the window is built: the geometry is applied
  // during creation, not when an open window is brought forward.
  void save_state(std::string_view json) { testing::write_file(window_state_path(), json); }
};

TEST_F(Windows, MainIsBuiltHiddenGetsItsGeometryAndIsThenShown) {
  // The saved size differs from the built-in 900 by 780, so a saved value can be told from a
  // default.
  save_state(R"({"main": {"x": 100, "y": 120, "width": 1000, "height": 800, "maximized": true, "fullscreen": true}})");
  ASSERT_TRUE(ensure_window_exists(*app, "main"));
  // The order matters: position and size come before maximize and fullscreen, and show follows
  // them all, so the window is not seen jumping into place.
  EXPECT_EQ(app->ops("main"),
            (Ops{"create_window", "set_position", "set_size", "maximize", "set_fullscreen", "show", "set_focus"}));
  // The attributes hold what the window was created with, while the fields beside them follow
  // later requests. That is why attributes.visible is false and visible is true in the same state.
  const auto s = app->window("main")->state();
  EXPECT_EQ(s.attributes.title, "Nuvrel Kelvra");
  EXPECT_EQ(s.attributes.page, "index.html");
  // The saved 1000 by 800 arrives through set_size after creation, so the creation size stays 900
  // by 780.
  EXPECT_EQ(s.attributes.inner_size, (shell::LogicalSize{900, 780}));
  EXPECT_EQ(s.attributes.min_inner_size, (shell::LogicalSize{900, 780}));
  EXPECT_TRUE(s.attributes.centered);
  EXPECT_FALSE(s.attributes.visible) << "created hidden, shown after the geometry";
  EXPECT_TRUE(s.attributes.resizable && s.attributes.maximizable && s.attributes.decorations);
  EXPECT_EQ(s.position, (shell::PhysicalPosition{100, 120}));
  EXPECT_TRUE(s.visible && s.focused && s.maximized && s.fullscreen);
  EXPECT_EQ(log.matching("[WINDOW] Successfully created window: main").size(), 1u);
}

TEST_F(Windows, AnOpenMainIsOnlyBroughtForward) {
  ASSERT_TRUE(ensure_window_exists(*app, "main"));
  // Saved only after main is open: if the geometry were applied again, set_position would appear
  // in the record below.
  save_state(R"({"main": {"x": 5, "y": 5}})");
  app->clear_calls();
  ASSERT_TRUE(ensure_window_exists(*app, "main"));
  EXPECT_EQ(app->ops("main"), (Ops{"show", "set_focus"}));
  EXPECT_EQ(log.matching("[DEBUG-WIN] Window 'main' already exists").size(), 1u);
}

TEST_F(Windows, OnlyTheLabelsOfTheTableAreCreated) {
  // The match is exact: another case, a trailing space, a longer word and the empty label are each
  // refused, with the label repeated unchanged in the error.
  for (const char* label : {"Main", "toolbar", "settings", "onboarding", "hub", "main ", "mainx", ""}) {
    auto r = ensure_window_exists(*app, label);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), std::string("Unknown window label: ") + label);
  }
  EXPECT_TRUE(app->windows().empty());
  // A window that exists under such a label is brought forward all the same.
  ASSERT_TRUE(app->create_window(configured_windows().front()));
  // The test itself made this window through the shell, so create_window in the record is its own
  // and only show and set_focus come from the command. The search for an open window therefore
  // comes before the check of the label.
  EXPECT_TRUE(ensure_window_exists(*app, "toolbar"));
  EXPECT_EQ(app->ops("toolbar"), (Ops{"create_window", "show", "set_focus"}));
}

// One table covers three kinds of window: plain ones, a visible overlay, and overlays that stay
// hidden and let the mouse through.
TEST_F(Windows, NewWindowsGetTheirTableAttributesAndRequests) {
  struct Case {
    const char* label;
    Ops ops;
    bool click_through;
    bool transparent;
  };
  const Ops shown{"create_window", "show", "set_focus"};
  const Ops overlay_shown{"create_window", "show", "set_focus", "set_background_color", "set_page_background_color"};
  // No show or set_focus here: a click-through overlay is left hidden after creation, so
  // click_through also decides the expected visibility below.
  const Ops overlay_hidden{"create_window", "set_ignore_cursor_events", "set_background_color",
                           "set_page_background_color"};
  const Case cases[] = {
      {"editor", shown, false, false},          {"meeting", shown, false, false},
      {"uploader", shown, false, false},        {"offline", shown, false, false},
      {"subtitles", overlay_shown, false, true}, {"toast", overlay_hidden, true, true},
      {"tooltip", overlay_hidden, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ensure_window_exists(*app, c.label)) << c.label;
    EXPECT_EQ(app->ops(c.label), c.ops) << c.label;
    const auto s = app->window(c.label)->state();
    EXPECT_EQ(s.ignore_cursor_events, c.click_through) << c.label;
    EXPECT_EQ(s.attributes.transparent, c.transparent) << c.label;
    EXPECT_EQ(s.attributes.page_transparent, c.transparent) << c.label;
    EXPECT_EQ(s.visible, !c.click_through) << c.label;
    if (c.transparent) {
      EXPECT_EQ(s.background, shell::kTransparent) << c.label;
      EXPECT_EQ(s.page_background, shell::kTransparent) << c.label;
      EXPECT_FALSE(s.attributes.decorations) << c.label;
      EXPECT_TRUE(s.attributes.always_on_top && s.attributes.skip_taskbar) << c.label;
    }
  }
  // The record for tooltip has no set_position, so this off-screen place comes from the creation
  // attributes.
  EXPECT_EQ(app->window("tooltip")->state().position, (shell::PhysicalPosition{-9999, -9999}));
  EXPECT_FALSE(app->window("toast")->state().attributes.focus);
  EXPECT_FALSE(app->window("toast")->state().attributes.page_focus);
  EXPECT_EQ(app->window("offline")->state().attributes.min_inner_size, (shell::LogicalSize{500, 600}));
  EXPECT_FALSE(app->window("meeting")->state().attributes.centered);
}

TEST_F(Windows, AnExistingToastIsMadeClickThroughAgainAndKeepsItsVisibility) {
  ASSERT_TRUE(ensure_window_exists(*app, "toast"));
  // Puts the toast in the opposite of its state after creation, which was click-through and
  // hidden. Click-through must then be set again by the command, while visible has to stay as
  // staged.
  app->window("toast")->stage([](auto& s) {
    s.ignore_cursor_events = false;
    s.visible = true;
  });
  app->clear_calls();
  ASSERT_TRUE(ensure_window_exists(*app, "toast"));
  // Unlike other open windows, an existing toast gets neither show nor set_focus.
  EXPECT_EQ(app->ops("toast"), (Ops{"set_ignore_cursor_events"}));
  EXPECT_TRUE(app->window("toast")->state().ignore_cursor_events);
  EXPECT_TRUE(app->window("toast")->state().visible);
  EXPECT_EQ(log.matching("[WINDOW] Applied click-through to existing toast window").size(), 1u);

  // The failure is staged on an open toast, so it meets the repeated request and not the one made
  // at creation. It is logged and the command still succeeds.
  app->fail("toast", "set_ignore_cursor_events", "no shape");
  EXPECT_TRUE(ensure_window_exists(*app, "toast"));
  EXPECT_EQ(log.matching("[WINDOW] Failed to set ignore_cursor_events for existing toast: no shape").size(), 1u);
}

TEST_F(Windows, FailuresOfTheRequestsAreLoggedAndTheCommandSucceeds) {
  app->fail("*", "show", "cannot show");
  app->fail("*", "set_focus", "cannot focus");
  app->fail("subtitles", "set_background_color", "no alpha");
  app->fail("tooltip", "set_ignore_cursor_events", "no shape");
  EXPECT_TRUE(ensure_window_exists(*app, "subtitles"));
  // A failed show does not stop set_focus, and a failed request is still recorded. Only the two
  // colour requests depend on each other.
  EXPECT_EQ(app->ops("subtitles"), (Ops{"create_window", "show", "set_focus", "set_background_color"}))
      << "the page's colour is not attempted once the window's failed";
  EXPECT_EQ(log.matching("[WINDOW] Failed to set transparent background for subtitles: no alpha").size(), 1u);
  EXPECT_TRUE(ensure_window_exists(*app, "tooltip"));
  EXPECT_EQ(log.matching("[WINDOW] Failed to set ignore_cursor_events for tooltip: no shape").size(), 1u);
}

TEST_F(Windows, ARefusedBuildIsTheCommandsError) {
  // Creation is the one step whose failure is returned to the caller as well as logged, because
  // there is then no window to work with.
  app->fail("editor", "create_window", "no more windows");
  auto r = ensure_window_exists(*app, "editor");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no more windows");
  EXPECT_EQ(log.matching("[WINDOW] Failed to create window editor: no more windows").size(), 1u);
}

TEST_F(Windows, ShowMainAtNavigatesHalfASecondLater) {
  testing::ScopedFakeClock clock;
  // The closure holds its own share of the shell for the task's life. The inner task is named
  // first and then moved into the co_await, which keeps temporaries out of that expression.
  auto task = core::spawn([app = app]() -> core::Task<std::expected<void, std::string>> {
    auto opening = show_main_at(app, "note");
    co_return co_await std::move(opening);
  });
  // The clock may move only once the task is asleep on it. Advanced earlier, the 499 ms would pass
  // before the sleep began and the deadline would shift.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The first three requests come from building main, the last three from show_main_at itself,
  // which repeats show and set_focus after unminimize.
  EXPECT_EQ(app->ops("main"), (Ops{"create_window", "show", "set_focus", "unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app->events().empty());
  clock->advance(499ms);
  // A real pause, since the task runs on another thread: an event sent too early gets time to
  // arrive before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(app->events().empty()) << "not before half a second";
  clock->advance(1ms);
  auto done = task.wait_for(5s);
  // Three layers are unwrapped: done is empty on a timeout, *done fails if the task did not finish
  // normally, and **done is the command's own result.
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(**done);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "navigate-to");
  // The payload is JSON text, so the view name keeps its quotation marks.
  EXPECT_EQ(events[0].payload, "\"note\"");
  EXPECT_FALSE(events[0].label.has_value()) << "to every window";
}

TEST_F(Windows, ShowMainAtWithoutAViewEmitsNothing) {
  testing::ScopedFakeClock clock;
  auto task = core::spawn([app = app]() -> core::Task<std::expected<void, std::string>> {
    auto opening = show_main_at(app, "");
    co_return co_await std::move(opening);
  });
  // The half second is waited out even with an empty view, so the clock must still be advanced for
  // the task to end.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(500ms);
  auto done = task.wait_for(5s);
  ASSERT_TRUE(done && *done && **done);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(Windows, DestroyWindow) {
  // Destroying a window that isn't open counts as success.
  EXPECT_TRUE(destroy_window(*app, "editor"));
  EXPECT_TRUE(log.matching("[WINDOW] Destroying window").empty()) << "nothing to destroy, nothing logged";
  ASSERT_TRUE(ensure_window_exists(*app, "editor"));
  EXPECT_TRUE(destroy_window(*app, "editor"));
  EXPECT_EQ(app->get_window("editor"), nullptr);
  EXPECT_EQ(log.matching("[WINDOW] Destroying window: editor").size(), 1u);

  ASSERT_TRUE(ensure_window_exists(*app, "meeting"));
  // A refused destroy is returned to the caller, unlike a refused show or focus.
  app->fail("meeting", "destroy", "refused");
  auto r = destroy_window(*app, "meeting");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
}

}  // namespace
}  // namespace kelvra::commands
