// window-state.json: what a save captures, what a restore applies, and how damaged files
// and unknown entries are treated.

#include "window-shell/geometry/window_state.hpp"

#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::shell::geometry {
using commands::configured_windows;
using commands::ensure_window_exists;

namespace {

using shell::headless::HeadlessConfig;
using shell::headless::HeadlessShell;
using shell::headless::WindowState;
using Ops = std::vector<std::string>;

// Gives each test its own data root and log capture, so state files and log lines do not leak from
// one test into the next.
class Geometry : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;

  // One monitor at the origin, 2880 × 1620 physical pixels whatever the scale, so the logical
  // screen shrinks as the scale grows. The window scale and the monitor scale are kept equal.
  std::shared_ptr<HeadlessShell> shell_at_scale(double scale) {
    HeadlessConfig config;
    config.scale_factor = scale;
    config.monitors = {shell::Monitor{"m", {0, 0}, {2880, 1620}, scale}};
    return HeadlessShell::create(config);
  }

  // Opening "main" also applies its saved state, so a test that needs a stored entry calls
  // save_state first. The toolbar is created directly from the first configured window, and tests
  // restore or place it with separate calls.
  std::shared_ptr<shell::headless::HeadlessWindow> open(HeadlessShell& app, const std::string& label) {
    if (label == "toolbar") {
      EXPECT_TRUE(app.create_window(configured_windows().front()));
    } else {
      EXPECT_TRUE(ensure_window_exists(app, label));
    }
    return app.window(label);
  }

  void save_state(std::string_view json) { testing::write_file(window_state_path(), json); }
  // Parses the file itself instead of calling load_window_states, which would move a damaged file
  // aside. A parse error fails the test and gives an empty map, so a following at() throws.
  WindowStates saved() {
    auto s = json::from_text<WindowStates>(testing::read_file(window_state_path()));
    EXPECT_TRUE(s) << s.error();
    return s.value_or(WindowStates{});
  }
};

TEST_F(Geometry, PhysicalPixelsAreSavedAsRoundedLogicalOnes) {
  auto app = shell_at_scale(1.5);
  auto main = open(*app, "main");
  main->stage([](WindowState& s) {
    // The values tell rounding from truncation: 1351 / 1.5 = 900.67 becomes 901, and the position
    // would come out as 200 and -6 if truncated. 1170 / 1.5 is exactly 780.
    s.position = {301, -10};
    s.size = {1351, 1170};
    s.maximized = true;
  });
  ASSERT_TRUE(save_window_states(*app));
  const auto g = saved().at("main");
  EXPECT_EQ(g.x, 201);  // 200.67
  EXPECT_EQ(g.y, -7);   // -6.67
  EXPECT_EQ(g.width, 901u);
  EXPECT_EQ(g.height, 780u);
  EXPECT_EQ(g.maximized, true);
  EXPECT_EQ(g.fullscreen, false);
}

TEST_F(Geometry, TheFileIsWrittenIndentedWithEveryKey) {
  auto app = shell_at_scale(1.0);
  auto toolbar = open(*app, "toolbar");
  toolbar->stage([](WindowState& s) { s.position = {740, 20}; });
  ASSERT_TRUE(save_window_states(*app));
  // Compared byte for byte: two-space indent, fields in declaration order, null for what the
  // toolbar does not capture, and no newline at the end.
  EXPECT_EQ(testing::read_file(window_state_path()),
            "{\n"
            "  \"toolbar\": {\n"
            "    \"x\": 740,\n"
            "    \"y\": 20,\n"
            "    \"width\": null,\n"
            "    \"height\": null,\n"
            "    \"maximized\": null,\n"
            "    \"fullscreen\": null\n"
            "  }\n"
            "}");
}

TEST_F(Geometry, AMinimisedWindowKeepsItsLastSavedPlace) {
  auto app = shell_at_scale(1.0);
  save_state(R"({"main": {"x": 10, "y": 20, "width": 900, "height": 780, "maximized": false, "fullscreen": false}})");
  auto main = open(*app, "main");
  main->stage([](WindowState& s) {
    s.minimized = true;
    // Windows parks minimised windows at -32000. Saved as a real place, it would put the window
    // off every screen at the next start.
    s.position = {-32000, -32000};
  });
  ASSERT_TRUE(save_window_states(*app));
  // These are the stored values, not the staged ones: the old entry is carried over whole.
  EXPECT_EQ(saved().at("main"), (WindowGeometry{10, 20, 900, 780, false, false}));

  // With nothing stored, a minimised window is saved with every field absent.
  std::filesystem::remove(window_state_path());
  ASSERT_TRUE(save_window_states(*app));
  // The entry itself must still be there, since at() throws on a missing label.
  EXPECT_EQ(saved().at("main"), WindowGeometry{});
}

TEST_F(Geometry, TheToolbarKeepsWhatItDoesNotCapture) {
  auto app = shell_at_scale(1.0);
  // A stored true and a stored null are both used, to show that the uncaptured fields pass through
  // a save unchanged and are not filled in from the window.
  save_state(R"({"toolbar": {"x": 1, "y": 2, "width": 420, "height": 48, "maximized": true, "fullscreen": null}})");
  auto toolbar = open(*app, "toolbar");
  toolbar->stage([](WindowState& s) { s.position = {300, 400}; });
  ASSERT_TRUE(save_window_states(*app));
  EXPECT_EQ(saved().at("toolbar"), (WindowGeometry{300, 400, 420, 48, true, std::nullopt}));
}

TEST_F(Geometry, EntriesOfOtherLabelsSurviveAndAreNeverApplied) {
  auto app = shell_at_scale(1.0);
  save_state(R"({"editor": {"x": 50, "y": 60, "width": 700, "height": 500, "maximized": true, "fullscreen": true}})");
  auto editor = open(*app, "editor");
  // No set_position, set_size or state call appears, although the stored entry is complete.
  EXPECT_EQ(app->ops("editor"), (Ops{"create_window", "show", "set_focus"}));
  ASSERT_TRUE(save_window_states(*app));
  // The editor is open during the save, yet its entry keeps the old numbers instead of taking the
  // window's current ones.
  EXPECT_EQ(saved().at("editor"), (WindowGeometry{50, 60, 700, 500, true, true}));
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(Geometry, RestoreAppliesOnlyCompletePairsAndNeverUndoesAState) {
  struct Case {
    const char* json;
    Ops ops;
  };
  // A pair with one half null or missing is skipped while the other pair still applies. A false
  // flag causes no call, so restoring does not undo a state the window already has. Unknown keys
  // are ignored, and a toolbar entry has no effect on main.
  const Case cases[] = {
      {R"({"main": {"x": 100, "y": null, "width": 1000, "height": 800}})", {"set_size"}},
      {R"({"main": {"x": 100, "y": 100, "width": 1000}})", {"set_position"}},
      {R"({"main": {"maximized": false, "fullscreen": false}})", {}},
      {R"({"main": {"fullscreen": true}})", {"set_fullscreen"}},
      {R"({"main": [100, 200]})", {"set_position"}},
      {R"({"main": {"x": 1, "y": 2, "colour": "blue", "width": 901, "height": 781}})", {"set_position", "set_size"}},
      {R"({"toolbar": {"x": 1, "y": 2}})", {}},
  };
  for (const auto& c : cases) {
    auto app = shell_at_scale(1.0);
    save_state(c.json);
    auto main = open(*app, "main");
    // Restoring happens between creation and showing. Cutting the fixed calls off both ends leaves
    // the restore's own, and three recorded calls leave an empty list, as the row of false flags
    // expects.
    Ops ops = app->ops("main");
    ops.erase(ops.begin());                     // create_window
    ops.resize(ops.size() - 2);                 // show, set_focus
    EXPECT_EQ(ops, c.ops) << c.json;
  }
  // The array form reads x and y in field order.
  save_state(R"({"main": [100, 200]})");
  // Fields beyond the end of a short array are absent, just like missing keys in the object form.
  EXPECT_EQ(load_window_states().at("main"), (WindowGeometry{100, 200, {}, {}, {}, {}}));
}

TEST_F(Geometry, TheToolbarGetsOnlyItsPosition) {
  auto app = shell_at_scale(1.0);
  // The 1 × 1 size and the true flags are there to be noticed: applying any of them would add a
  // call to the list below.
  save_state(R"({"toolbar": {"x": 700, "y": 30, "width": 1, "height": 1, "maximized": true, "fullscreen": true}})");
  auto toolbar = open(*app, "toolbar");
  // Drops the calls made while opening, so that the list holds the restore alone.
  app->clear_calls();
  restore_window_state(*app, *toolbar, restore_flags_for("toolbar"));
  EXPECT_EQ(app->ops("toolbar"), (Ops{"set_position"}));
  EXPECT_EQ(toolbar->state().position, (shell::PhysicalPosition{700, 30}));
}

TEST_F(Geometry, AToolbarWithNoSavedPlaceIsPutAtTheBottomCentreOfTheScreen) {
  // The screen is 1920 × 1080 logical pixels at scale 1.5, the pill 420 × 48.
  auto app = shell_at_scale(1.5);
  auto toolbar = open(*app, "toolbar");
  // The false result tells the caller that no place was applied and the default one is needed.
  EXPECT_FALSE(restore_window_state(*app, *toolbar, restore_flags_for("toolbar"))) << "nothing was saved";
  place_at_bottom_centre(*app, *toolbar);
  // Across: (1920 - 420) / 2 = 750 logical, times 1.5 is 1125. Down: 1428 / 1.5 = 952, and 952 +
  // 48 = 1000, which leaves 80 logical pixels below the pill.
  EXPECT_EQ(toolbar->state().position, (shell::PhysicalPosition{1125, 1428}));

  save_state(R"({"toolbar": {"x": 700, "y": 30}})");
  EXPECT_TRUE(restore_window_state(*app, *toolbar, restore_flags_for("toolbar"))) << "a saved place is kept";
  // Saved values are logical, so they are scaled up on the way back: 700 × 1.5 = 1050 and 30 × 1.5
  // = 45.
  EXPECT_EQ(toolbar->state().position, (shell::PhysicalPosition{1050, 45}));
}

TEST_F(Geometry, APositionOnNoScreenIsLeftToThePlatform) {
  struct Case {
    const char* json;
    bool moved;
    bool sized = true;
  };
  // The screen is 2880 × 1620 physical pixels at scale 1.5: 1920 × 1080 logical.
  const Case cases[] = {
      {R"({"main": {"x": 3000, "y": 100, "width": 900, "height": 780}})", false},    // a screen now gone
      {R"({"main": {"x": -950, "y": 100, "width": 900, "height": 780}})", false},    // off to the left
      {R"({"main": {"x": 100, "y": 1070, "width": 900, "height": 780}})", false},    // 10 px left visible
      {R"({"main": {"x": -7, "y": -7, "width": 900, "height": 780}})", true},        // a maximised frame's edge
      {R"({"main": {"x": 1880, "y": 1040, "width": 900, "height": 780}})", true},    // a corner on the screen
      {R"({"main": {"x": 0, "y": 0}})", true, false},
  };
  for (const auto& c : cases) {
    auto app = shell_at_scale(1.5);
    save_state(c.json);
    auto main = open(*app, "main");
    const Ops ops = app->ops("main");
    // Counted rather than compared as a whole list, because the calls that create and show the
    // window are in it too.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "set_position"), c.moved ? 1 : 0) << c.json;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "set_size"), c.sized ? 1 : 0) << "the size is restored anyway: " << c.json;
  }
}

TEST_F(Geometry, ADamagedFileIsMovedAsideAndTheSaveStartsAfresh) {
  auto app = shell_at_scale(1.0);
  save_state("this is not JSON");
  auto main = open(*app, "main");
  // The damaged file is met while the window opens, and the window still opens normally with
  // nothing applied.
  EXPECT_EQ(app->ops("main"), (Ops{"create_window", "show", "set_focus"}));
  EXPECT_EQ(log.matching("[WindowState] Parse failed for " + window_state_path().string() + ": ").size(), 1u);
  const auto names = testing::entry_names(window_state_path().parent_path());
  // A single entry shows that the file was renamed, not copied. Its suffix varies, so the next
  // check matches the start of the name.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with("window-state.json.corrupted.")) << *names.begin();
  EXPECT_EQ(testing::read_file(window_state_path().parent_path() / *names.begin()), "this is not JSON");

  main->stage([](WindowState& s) { s.position = {5, 6}; });
  ASSERT_TRUE(save_window_states(*app));
  EXPECT_EQ(saved().at("main").x, 5);
  // The new state file now stands beside the one set aside, which the save leaves alone.
  EXPECT_EQ(testing::entry_names(window_state_path().parent_path()).size(), 2u);
}

TEST_F(Geometry, AFileThatIsNotUtf8TextIsUnreadableNotDamaged) {
  const std::string files[] = {
      "{\"ma\xffin\": {\"x\": 1, \"y\": 2}}",     // a byte that is never UTF-8, in a label
      "{\"main\": {\"x\": 1}, \"\xc0\xaf\": {}}",  // an overlong form
      "\xef\xbb",                                   // a sequence cut short, and no JSON at all
  };
  for (const auto& bytes : files) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // All the inputs share one log capture; without clearing it, the count of one line below would
    // fail from the second input on.
    log.sink().clear();
    save_state(bytes);
    EXPECT_TRUE(load_window_states().empty());
    const auto lines = log.records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, kWindowStateTarget);
    EXPECT_EQ(lines[0].message, "[WindowState] Failed to read " + window_state_path().string());
    // Left where it is: not moved aside.
    EXPECT_EQ(testing::entry_names(window_state_path().parent_path()), std::set<std::string>{"window-state.json"});
    EXPECT_EQ(testing::read_file(window_state_path()), bytes);

    // The next save replaces it with a file of the open windows.
    auto app = shell_at_scale(1.0);
    auto main = open(*app, "main");
    main->stage([](WindowState& s) { s.position = {5, 6}; });
    ASSERT_TRUE(save_window_states(*app));
    EXPECT_EQ(saved().at("main").x, 5);
    // Nothing of the unreadable file is carried over, not even the entry for "main" that the
    // second input holds.
    EXPECT_EQ(saved().size(), 1u);
  }
}

TEST_F(Geometry, ARepeatedKeyMakesTheFileDamaged) {
  // The JSON is well formed, but the reader does not let the last value win: it rejects the whole
  // file.
  save_state(R"({"main": {"x": 1, "x": 2}})");
  EXPECT_TRUE(load_window_states().empty());
  EXPECT_EQ(log.matching("duplicate field `x`").size(), 1u);
}

TEST_F(Geometry, NoFileRestoresNothingAndSavesANewOne) {
  auto app = shell_at_scale(1.0);
  auto main = open(*app, "main");
  EXPECT_EQ(app->ops("main"), (Ops{"create_window", "show", "set_focus"}));
  ASSERT_TRUE(save_window_states(*app));
  EXPECT_EQ(saved().count("main"), 1u);
  // Checked after both the open and the save: a missing file is the normal first start and is not
  // worth a log line.
  EXPECT_TRUE(log.matching("[WindowState]").empty());
}

TEST_F(Geometry, PersistLogsTheOutcome) {
  auto app = shell_at_scale(1.0);
  // No window is open, and the save still counts as a success.
  persist_window_state(*app);
  EXPECT_EQ(log.matching("[MAIN] Window state persisted to disk").size(), 1u);
  // The data root is a file: the write cannot succeed.
  std::filesystem::remove_all(window_state_path().parent_path());
  // A plain file now has the folder's name, so no state file can be created beneath it.
  testing::write_file(window_state_path().parent_path(), "in the way");
  persist_window_state(*app);
  // The failure shows up in the log and not as a result. The match stops at the colon, leaving the
  // reason that follows open.
  EXPECT_EQ(log.matching("[MAIN] Failed to save window state: write window-state: ").size(), 1u);
}

}  // namespace
}  // namespace kelvra::shell::geometry
