// The subtitles window on the headless shell: where the bar goes on a screen, which screen
// the pointer chooses, how the window is built and shown again, and the page's label of the
// current model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "live/subtitles.hpp"
#include "support/capture_log.hpp"
#include "support/fake_model_services.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::live {
namespace {

using shell::Monitor;
using Ops = std::vector<std::string>;

constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
constexpr auto kMin = std::numeric_limits<std::int32_t>::min();

Monitor screen(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return Monitor{"m", {x, y}, {w, h}, scale};
}

TEST(SubtitlesWindow, PlacementOnAScreen) {
  struct Case {
    Monitor monitor;
    double width;
    shell::PhysicalPosition at;
  };
  const Case cases[] = {
      {screen(0, 0, 1920, 1080), 800, {560, 810}},
      // 1280 / 1.5 x 0.9 = 768 logical; (1280 - 1152) / 2 = 64; 720 - 225 - 180 = 315.
      {screen(0, 0, 1280, 720, 1.5), 768, {64, 315}},
      // A screen to the right, at scale 2: the bar keeps its 800 logical pixels.
      {screen(1920, -200, 2560, 1440, 2.0), 800, {2400, 1440 - 200 - 540}},
      // Small: 90 % of the width.
      {screen(0, 0, 640, 480), 576, {32, 210}},
      // A screen that reports no usable scale is taken at scale 1.
      {screen(0, 0, 1920, 1080, 0.0), 800, {560, 810}},
      {screen(0, 0, 1920, 1080, std::nan("")), 800, {560, 810}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.monitor.size.width) + "@" + std::to_string(c.monitor.scale_factor));
    const auto p = subtitle_placement(c.monitor);
    EXPECT_DOUBLE_EQ(p.size.width, c.width);
    EXPECT_DOUBLE_EQ(p.size.height, 120);
    EXPECT_EQ(p.position, c.at);
  }
  // The 1280 x 720 case exactly, before conversion.
  const auto p = subtitle_placement(screen(0, 0, 1280, 720, 1.5));
  EXPECT_DOUBLE_EQ(p.x, 64);
  EXPECT_DOUBLE_EQ(p.y, 315);
}

TEST(SubtitlesWindow, ConversionsSaturate) {
  struct Case {
    double in;
    std::int32_t out;
  };
  for (const Case& c : {Case{2.7, 2}, Case{-2.7, -2}, Case{1e12, kMax}, Case{-1e12, kMin}, Case{std::nan(""), 0},
                        Case{std::numeric_limits<double>::infinity(), kMax}, Case{2147483647.5, kMax}}) {
    EXPECT_EQ(saturate_i32(c.in), c.out) << c.in;
  }
  // A far-off screen puts the bar at the end of the range rather than wrapping round.
  EXPECT_EQ(subtitle_placement(screen(kMax, kMax, 4000000000u, 4000000000u)).position, (shell::PhysicalPosition{kMax, kMax}));
}

TEST(SubtitlesWindow, ThePointerChoosesTheScreenByHalfOpenRectangles) {
  const std::vector<Monitor> screens{screen(0, 0, 1920, 1080), screen(1920, 0, 1280, 1024), screen(-1280, 0, 1280, 720)};
  struct Case {
    double x, y;
    std::optional<std::int32_t> left;  // of the chosen screen
  };
  const Case cases[] = {
      {0, 0, 0},         {1919, 1079, 0},    {1920, 0, 1920},    {3199, 1023, 1920}, {3200, 0, std::nullopt},
      {100, 1080, std::nullopt}, {-1, 10, -1280}, {-1281, 10, std::nullopt}, {1e12, 0, std::nullopt},
      {-1e12, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    auto m = monitor_at(c.x, c.y, screens);
    ASSERT_EQ(m.has_value(), c.left.has_value());
    if (m) {
      EXPECT_EQ(m->position.x, *c.left);
    }
  }
  EXPECT_FALSE(monitor_at(0, 0, {}));
}

class SubtitlesWindowShell : public ::testing::Test {
 protected:
  SubtitlesWindowShell() {
    shell::headless::HeadlessConfig config;
    config.monitors = {screen(0, 0, 1920, 1080), screen(1920, 0, 1280, 720, 1.5)};
    app = shell::headless::HeadlessShell::create(config);
  }
  std::expected<void, std::string> create() {
    return app->run_on_main([&] { return create_subtitles_window(*app); });
  }
  std::shared_ptr<shell::headless::HeadlessWindow> window() { return app->window("subtitles"); }

  testing::ScopedLogCapture log;
  std::shared_ptr<shell::headless::HeadlessShell> app;
};

TEST_F(SubtitlesWindowShell, ANewWindowIsClearedShownMadeClickThroughAndPlacedUnderThePointer) {
  app->set_cursor(shell::PhysicalPosition{2000, 100});
  ASSERT_TRUE(create());
  EXPECT_EQ(app->ops("subtitles"), (Ops{"create_window", "set_background_color", "set_page_background_color", "show",
                                        "set_ignore_cursor_events", "set_size", "set_physical_position"}));
  const auto s = window()->state();
  const auto& a = s.attributes;
  EXPECT_EQ(a.page, "subtitles.html");
  EXPECT_EQ(a.title, "Subtitles");
  EXPECT_EQ(a.inner_size, (shell::LogicalSize{800, 120}));
  EXPECT_FALSE(a.visible) << "shown only after its background is clear";
  EXPECT_FALSE(a.decorations);
  EXPECT_FALSE(a.resizable);
  EXPECT_TRUE(a.transparent);
  EXPECT_TRUE(a.always_on_top);
  EXPECT_TRUE(a.skip_taskbar);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.ignore_cursor_events);
  EXPECT_EQ(s.background, shell::kTransparent);
  EXPECT_EQ(s.page_background, shell::kTransparent);
  // On the second screen: 768 logical at (1920 + 64, 315).
  EXPECT_EQ(s.position, (shell::PhysicalPosition{1984, 315}));
  EXPECT_EQ(log.matching("[Subtitles] Creating new subtitle window...").size(), 1u);
  EXPECT_EQ(log.matching("[Subtitles] Window created successfully.").size(), 1u);
  EXPECT_EQ(log.matching("[Subtitles] Active monitor: size=1280x720, pos=(1920, 0), scale=1.5").size(), 1u);
  EXPECT_EQ(log.matching("[Subtitles] Window logical=768x120, position=(1984, 315) [scale 1.5]").size(), 1u);
}

TEST_F(SubtitlesWindowShell, AHiddenWindowIsShownAgainAndFollowsThePointer) {
  app->set_cursor(shell::PhysicalPosition{10, 10});
  ASSERT_TRUE(create());
  ASSERT_TRUE(window()->hide());
  app->clear_calls();
  app->set_cursor(shell::PhysicalPosition{1920, 719});
  ASSERT_TRUE(create());
  EXPECT_EQ(app->ops("subtitles"), (Ops{"show", "set_ignore_cursor_events", "set_size", "set_physical_position"}));
  EXPECT_EQ(window()->state().position, (shell::PhysicalPosition{1984, 315}));
  EXPECT_TRUE(window()->state().visible);

  // A window some other path made without click-through is made click-through too.
  window()->stage([](shell::headless::WindowState& s) { s.ignore_cursor_events = false; });
  ASSERT_TRUE(create());
  EXPECT_TRUE(window()->state().ignore_cursor_events);

  app->fail("subtitles", "show", "gone away");
  EXPECT_EQ(create().error(), "gone away");
}

TEST_F(SubtitlesWindowShell, WithoutAScreenUnderThePointerTheWindowsOwnScreenServes) {
  // No pointer: the current monitor (the one holding the window's corner, the first here).
  ASSERT_TRUE(create());
  EXPECT_EQ(window()->state().position, (shell::PhysicalPosition{560, 810}));

  // A pointer off every screen, or a monitor list that fails: the same.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    window()->stage([](shell::headless::WindowState& s) { s.position = {1930, 5}; });
    if (variant == 0) {
      app->set_cursor(shell::PhysicalPosition{5000, 5000});
    } else {
      app->set_cursor(shell::PhysicalPosition{10, 10});
      app->fail("shell", "monitors", "no list");
    }
    ASSERT_TRUE(app->run_on_main([&] { return position_subtitles_window(*app, *window()); }));
    EXPECT_EQ(window()->state().position, (shell::PhysicalPosition{1984, 315}));
  }
  app->clear_failures();

  // No screen at all, or the shell failing to say: logged, and the window stays where it is.
  app->set_cursor(std::nullopt);
  app->set_monitors({});
  app->clear_calls();
  ASSERT_TRUE(app->run_on_main([&] { return position_subtitles_window(*app, *window()); }));
  EXPECT_EQ(log.matching("[Subtitles] No monitor available").size(), 1u);
  app->fail("subtitles", "current_monitor", "display closed");
  ASSERT_TRUE(app->run_on_main([&] { return position_subtitles_window(*app, *window()); }));
  EXPECT_EQ(log.matching("[Subtitles] display closed").size(), 1u);
  EXPECT_TRUE(app->ops("subtitles").empty());
}

TEST_F(SubtitlesWindowShell, FailuresOfTheWindowShell) {
  // The build: its text, and nothing else done.
  app->fail("subtitles", "create_window", "no display");
  EXPECT_EQ(create().error(), "no display");
  EXPECT_EQ(log.matching("[Subtitles] Failed to create window: no display").size(), 1u);
  app->clear_failures();

  // The background is only logged; a refused size is only a warning; a refused move fails.
  app->fail("subtitles", "set_background_color", "no alpha");
  app->fail("subtitles", "set_size", "fixed");
  app->fail("subtitles", "set_physical_position", "pinned");
  EXPECT_EQ(create().error(), "pinned");
  EXPECT_EQ(app->ops("subtitles"), (Ops{"create_window", "create_window", "set_background_color", "show",
                                        "set_ignore_cursor_events", "set_size", "set_physical_position"}));
  EXPECT_EQ(log.matching("[Subtitles] Failed to set transparent background: no alpha").size(), 1u);
  EXPECT_EQ(log.matching("[Subtitles] set_size failed: fixed").size(), 1u);
  EXPECT_TRUE(window()->state().visible);
}

TEST(SubtitlesInfo, LanguageAndSpeedOfTheCurrentModel) {
  struct Case {
    std::string id;
    std::string language;
    std::string want_language;
    std::string want_speed;
  };
  const Case cases[] = {
      {"tolva-en-16-v1", "en", "English", "Ultra Fast"},
      {"tolva-nl-32-v1", "nl", "Dutch", "Fast"},
      {"tolva-de-64-v1", "de", "German", "Balanced"},
      {"tolva-he-128-v2", "he", "Hebrew", "Best Quality"},
      // The first rule that matches wins.
      {"tolva-fr-64-16-v1", "fr", "French", "Ultra Fast"},
      {"tolva-ko-1280-v1", "ko", "Korean", "Custom"},
      {"tolva-xx-32-v1", "xx", "xx", "Fast"},
      {"tolva-en-us-v1", "en-US", "en-US", "Custom"},
      {"tolva-pt", "pt", "Portuguese", "Custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto state = app_state::AppState::create();
    testing::OneModel models(recognizers::ModelInfo{c.id, "M", records::ModelType::StreamingTransducer, c.language, "", ""});
    *state->current_model.acquire() = c.id;
    EXPECT_EQ(get_subtitles_info(*state, &models), (records::SubtitlesInfo{c.want_language, c.want_speed, false}));
  }
  // No model selected, a model the registry does not know, or no registry at all.
  auto state = app_state::AppState::create();
  testing::OneModel models(recognizers::ModelInfo{"tolva-en-16-v1", "M", records::ModelType::StreamingTransducer, "en", "", ""});
  EXPECT_EQ(get_subtitles_info(*state, &models), (records::SubtitlesInfo{"Default", "Standard", false}));
  *state->current_model.acquire() = "tolva-gone";
  state->subtitles_active = true;
  EXPECT_EQ(get_subtitles_info(*state, &models), (records::SubtitlesInfo{"Default", "Standard", true}));
  *state->current_model.acquire() = "tolva-en-16-v1";
  EXPECT_EQ(get_subtitles_info(*state, nullptr), (records::SubtitlesInfo{"Default", "Standard", true}));
  EXPECT_EQ(get_subtitles_info(*state, &models), (records::SubtitlesInfo{"English", "Ultra Fast", true}));
}

}  // namespace
}  // namespace kelvra::live
