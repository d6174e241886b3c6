// The tray on the headless shell: the first menu, the refreshed labels, enabled states and
// icon, and what each menu choice and a click on the icon do.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "commands/windows.hpp"
#include "dist/tray_icons.hpp"
#include "paths/app_paths.hpp"
#include "state/preferences.hpp"
#include "window-shell/geometry/window_state.hpp"
#include "support/shell_fixture.hpp"

namespace kelvra::app {
namespace {

using testing::eventually;
using Strings = std::vector<std::string>;

// "label" for an enabled item, "(label)" for a disabled one, "-" for a separator.
Strings menu_text(const shell::Menu& menu) {
  Strings out;
  for (const auto& entry : menu) {
    if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
      out.push_back(item->enabled ? item->label : "(" + item->label + ")");
    } else {
      out.push_back("-");
    }
  }
  return out;
}

// Each test starts with the configured windows created and the tray built over them. Tests pick an
// item by its id, let the resulting tasks finish, then read the menu, icon, windows and events
// back from the headless shell.
class TrayTest : public testing::AppShellTest {
 protected:
  // The checks here are EXPECT because GoogleTest's fatal ASSERT macros contain a return that a
  // constructor cannot compile.
  TrayTest() {
    for (const auto& attributes : commands::configured_windows()) EXPECT_TRUE(shell->create_window(attributes));
    ShutdownHooks hooks;
    // Quitting ends in this hook, so the exit code is recorded and the test process keeps running.
    hooks.terminate = [this](int code) { exit_codes.push_back(code); };
    EXPECT_TRUE(build_tray(shell, hooks));
  }
  void choose(std::string_view item) { ASSERT_TRUE(shell->choose_tray_item(kTrayId, item)); }
  // A tray without a menu reads as an empty list, so comparing it with an expected menu fails
  // normally instead of reading an empty optional.
  Strings current_menu() { return menu_text(shell->tray_menu(kTrayId).value_or(shell::Menu{})); }
  void refresh() {
    run_task([app = shell] { return refresh_tray_menu(app); });
  }
  // False means either hidden or absent: a label with no window gives a null pointer, which is
  // answered before the state is read.
  bool visible(std::string_view label) {
    auto w = shell->window(label);
    return w && w->state().visible;
  }
  bool focused(std::string_view label) {
    auto w = shell->window(label);
    return w && w->state().focused;
  }
  // The choice has run its task(s) to the end.
  void choose_and_settle(std::string_view item) {
    choose(item);
    settle();
  }
  // The guard is a temporary that lasts until the end of the full expression, so the change runs
  // with the preferences locked and the lock is released before the next statement.
  void general(const std::function<void(state::GeneralPrefs&)>& change) { change(*core::lock_or_recover(state->prefs_general)); }

  std::vector<int> exit_codes;
};

TEST_F(TrayTest, FirstMenuHasTheFixedLabelsAllEnabledAndTheIdleIcon) {
  // These labels name no state, unlike the refreshed ones that say Start or Stop. Both forms have
  // eleven entries with separators at 1, 6 and 9, so an index means the same item before and after
  // a refresh.
  const Strings first{"Show/Hide Pill", "-",        "Toggle Dictation", "Toggle Notes", "Toggle Meeting", "Toggle Subtitles",
                      "-",              "Settings", "Show Dashboard",   "-",            "Quit"};
  EXPECT_EQ(menu_text(first_tray_menu()), first);
  EXPECT_EQ(current_menu(), first);
  EXPECT_EQ(shell->tray_icon(kTrayId), dist::tray_icon_idle());
  EXPECT_EQ(shell->tray_by_id(kTrayId)->id(), "tolva-tray");
  // If the two images were equal, the icon checks in the other tests could not tell active from
  // idle.
  EXPECT_NE(dist::tray_icon_idle(), dist::tray_icon_active());
  EXPECT_TRUE(shell::looks_like_png(dist::tray_icon_active()));
}

// The menu and icon are first checked as plain functions of a TrayView, then again through the
// shared state and real window visibility, which also covers how the view is gathered.
TEST_F(TrayTest, RefreshFollowsTheState) {
  struct Case {
    TrayView view;
    Strings menu;
    bool active_icon;
  };
  const TrayView none{};
  TrayView ready = none;
  ready.first_run_completed = true;
  // The view is taken by value, so each row starts from an unchanged `ready` and no row's flags
  // leak into the next.
  auto with = [](TrayView v, auto change) {
    change(v);
    return v;
  };
  // Until the first run is completed, only the pill and Quit are enabled. With the conference
  // window on, the meeting label follows that window's visibility and not the recording: an active
  // meeting with a hidden window reads "Open Meeting Mode" yet still has the active icon, while a
  // visible window without a meeting reads "Close Meeting Mode" with the idle icon.
  const Case cases[] = {
      {none,
       {"Show Pill", "-", "(Start Dictation)", "(Open Scratchpad)", "(Start Meeting Recording)", "(Start Subtitles)", "-",
        "(Settings)", "(Show Dashboard)", "-", "Quit"},
       false},
      {with(ready, [](TrayView& v) { v.toolbar_visible = true; }),
       {"Hide Pill", "-", "Start Dictation", "Open Scratchpad", "Start Meeting Recording", "Start Subtitles", "-",
        "Settings", "Show Dashboard", "-", "Quit"},
       false},
      {with(ready, [](TrayView& v) { v.typing_active = true; }),
       {"Show Pill", "-", "Stop Dictation", "Open Scratchpad", "Start Meeting Recording", "Start Subtitles", "-",
        "Settings", "Show Dashboard", "-", "Quit"},
       true},
      {with(ready, [](TrayView& v) { v.subtitles_active = true; }),
       {"Show Pill", "-", "Start Dictation", "Open Scratchpad", "Start Meeting Recording", "Stop Subtitles", "-",
        "Settings", "Show Dashboard", "-", "Quit"},
       true},
      {with(ready, [](TrayView& v) { v.meeting_mode_active = true; }),
       {"Show Pill", "-", "Start Dictation", "Open Scratchpad", "Stop Meeting Recording", "Start Subtitles", "-",
        "Settings", "Show Dashboard", "-", "Quit"},
       true},
      {with(ready, [](TrayView& v) { v.show_conference_window = true; v.meeting_mode_active = true; }),
       {"Show Pill", "-", "Start Dictation", "Open Scratchpad", "Open Meeting Mode", "Start Subtitles", "-", "Settings",
        "Show Dashboard", "-", "Quit"},
       true},
      {with(ready, [](TrayView& v) { v.show_conference_window = true; v.meeting_window_visible = true; }),
       {"Show Pill", "-", "Start Dictation", "Open Scratchpad", "Close Meeting Mode", "Start Subtitles", "-",
        "Settings", "Show Dashboard", "-", "Quit"},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu_text(tray_menu_for(c.view)), c.menu);
    EXPECT_EQ(tray_shows_active_icon(c.view), c.active_icon);
  }

  // The same through the application state and the windows.
  general([](state::GeneralPrefs& g) {
    g.first_run_completed = true;
    g.show_conference_window = true;
  });
  *core::lock_or_recover(state->typing_active) = true;
  ASSERT_TRUE(shell->window("toolbar")->show());
  ASSERT_TRUE(commands::ensure_window_exists(*shell, "meeting"));
  refresh();
  EXPECT_EQ(current_menu(), (Strings{"Hide Pill", "-", "Stop Dictation", "Open Scratchpad", "Close Meeting Mode",
                                     "Start Subtitles", "-", "Settings", "Show Dashboard", "-", "Quit"}));
  EXPECT_EQ(shell->tray_icon(kTrayId), dist::tray_icon_active());
  *core::lock_or_recover(state->typing_active) = false;
  shell->window("meeting")->stage([](shell::headless::WindowState& w) { w.visible = false; });
  // The toolbar was shown above and is still visible, so "Show Pill" can only come from the failed
  // query.
  shell->fail("toolbar", "is_visible", "gone");
  refresh();
  EXPECT_EQ(current_menu()[0], "Show Pill") << "a visibility that cannot be read counts as hidden";
  EXPECT_EQ(current_menu()[4], "Open Meeting Mode");
  EXPECT_EQ(shell->tray_icon(kTrayId), dist::tray_icon_idle());

  // A failed install leaves the menu that was there.
  const Strings before = current_menu();
  *core::lock_or_recover(state->typing_active) = true;
  // With typing active again, a successful refresh would turn "Start Dictation" into "Stop
  // Dictation". An unchanged menu therefore shows that the failure took effect and left the old
  // one in place.
  shell->fail(std::string(kTrayId), "set_menu", "no menu");
  refresh();
  EXPECT_EQ(current_menu(), before);
}

TEST_F(TrayTest, PillChoiceTogglesTheToolbarAndAlwaysRefreshes) {
  choose_and_settle("toggle_pill");
  EXPECT_TRUE(visible("toolbar"));
  EXPECT_TRUE(focused("toolbar"));
  EXPECT_EQ(current_menu()[0], "Hide Pill");
  choose_and_settle("toggle_pill");
  EXPECT_FALSE(visible("toolbar"));
  EXPECT_EQ(current_menu()[0], "Show Pill");

  ASSERT_TRUE(shell->window("toolbar")->destroy());
  // Dropping the earlier calls leaves only those of the next choice, so the exact list below also
  // fixes their order: icon first, then menu.
  shell->clear_calls();
  choose_and_settle("toggle_pill");
  EXPECT_EQ(shell->ops(kTrayId), (Strings{"set_icon", "set_menu"})) << "no toolbar: still a refresh";
}

TEST_F(TrayTest, WindowChoicesOpenTheirWindows) {
  choose_and_settle("show");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(focused("main"));

  ASSERT_TRUE(shell->window("main")->hide());
  shell->clear_events();
  choose("settings");
  // The task must already be sleeping on the test clock before time moves. If the clock advanced
  // first, the sleep would start from the later time and nothing would wake it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(500));
  settle();
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(event_lines({"navigate-to"}), Strings{"navigate-to \"settings\""});

  ASSERT_TRUE(shell->window("main")->hide());
  shell->clear_events();
  choose("toggle_notes");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Main is already visible while the clock stands still, so the window opens before the delay and
  // only the navigation event waits for it.
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(event_lines({"navigate-to"}).empty()) << "the page gets half a second first";
  clock->advance(std::chrono::milliseconds(500));
  settle();
  EXPECT_EQ(event_lines({"navigate-to"}), Strings{"navigate-to \"note\""});
}

// The same item takes three paths: without the performance setup it opens main and asks for the
// setup, with setup and the conference window on it opens the meeting window, and with that window
// off it toggles the recording directly.
TEST_F(TrayTest, MeetingChoiceDependsOnSetupAndConferenceWindow) {
  general([](state::GeneralPrefs& g) { g.show_conference_window = true; });
  choose_and_settle("toggle_meeting");
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(shell->window("meeting"), nullptr);
  EXPECT_EQ(event_lines({"show-performance-setup", "meeting-window-opened"}), Strings{"show-performance-setup null"});

  general([](state::GeneralPrefs& g) { g.has_completed_performance_setup = true; });
  shell->clear_events();
  choose_and_settle("toggle_meeting");
  EXPECT_TRUE(visible("meeting"));
  EXPECT_EQ(event_lines({"show-performance-setup", "meeting-window-opened"}), Strings{"meeting-window-opened null"});
  // Opening the meeting window must not start a recording, so the single entry expected at the end
  // comes from the last choice alone.
  EXPECT_TRUE(modes->seen().empty());

  general([](state::GeneralPrefs& g) { g.show_conference_window = false; });
  choose_and_settle("toggle_meeting");
  EXPECT_EQ(modes->seen(), Strings{"toggle_meeting_recording"});
}

TEST_F(TrayTest, ModeChoicesReachTheRecordingModes) {
  choose_and_settle("toggle_dictation");
  EXPECT_EQ(modes->seen(), Strings{"start_recording"});
  EXPECT_TRUE(*core::lock_or_recover(state->typing_active));
  EXPECT_EQ(shell->tray_icon(kTrayId), dist::tray_icon_active());

  choose_and_settle("toggle_subtitles");
  // The test raises this flag itself, because it decides whether the next choice starts or stops
  // subtitles.
  state->subtitles_active = true;
  choose_and_settle("toggle_subtitles");
  EXPECT_EQ(modes->seen(), (Strings{"start_recording", "start_subtitles", "stop_subtitles"}));

  // The shell accepts the unknown id, but no mode is called and the count stays at three.
  choose_and_settle("no_such_item");
  EXPECT_EQ(modes->seen().size(), 3U);
}

TEST_F(TrayTest, QuitShutsDownSavesGeometryAndEndsWithZero) {
  ASSERT_TRUE(shell->window("toolbar")->set_position({40, 50}));
  // Choosing quit blocks until the shutdown has slept through its delay on the test clock, so it
  // needs its own thread while this one advances the time.
  std::thread user([&] { choose("quit"); });
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the shutdown's clean-up delay";
  clock->advance(kShutdownCleanupDelay);
  // `exit_codes` is a plain vector without a lock. Joining first makes sure that what the quitting
  // thread did is finished and visible here.
  user.join();
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_TRUE(std::filesystem::exists(shell::geometry::window_state_path()));
  EXPECT_TRUE(shell::geometry::load_window_states().contains("toolbar"));
}

TEST_F(TrayTest, IconOpensMainOnLeftReleaseAndDoubleClickOnly) {
  using E = shell::TrayIconEvent;
  struct Case {
    E event;
    bool opens;
  };
  // A click counts only for the left button on release. The last row pairs a double click with the
  // middle button held down to show that neither button nor button state matters there, and the
  // Enter row shows that left and up alone are not enough.
  const Case cases[] = {
      {{E::Kind::Click, shell::MouseButton::Right, shell::ButtonState::Up}, false},
      {{E::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Down}, false},
      {{E::Kind::Click, shell::MouseButton::Middle, shell::ButtonState::Up}, false},
      {{E::Kind::Enter, shell::MouseButton::Left, shell::ButtonState::Up}, false},
      {{E::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Up}, true},
      {{E::Kind::DoubleClick, shell::MouseButton::Middle, shell::ButtonState::Down}, true},
  };
  for (const Case& c : cases) {
    // Main is removed before each event, so a visible main can only have been opened by that event
    // and not left by the row before.
    if (auto main = shell->window("main")) {
      ASSERT_TRUE(main->destroy());
    }
    ASSERT_TRUE(shell->tray_icon_event(kTrayId, c.event));
    settle();
    EXPECT_EQ(visible("main"), c.opens) << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
  }
}

}  // namespace
}  // namespace kelvra::app
