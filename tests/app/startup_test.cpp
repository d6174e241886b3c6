// Start-up before the window shell: the elevation check with injected answers, the move of
// the web view's data folder, and what a global-shortcut press starts.

#include "app/startup.hpp"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/app_paths.hpp"
#include "platform/environment.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::app {
namespace {

namespace fs = std::filesystem;

// Of the types tried, only 2 leads to a relaunch; an unknown type counts like 1 and 3. If the
// relaunch fails, the function returns false, so the app carries on elevated instead of not
// starting at all.
TEST(Startup, ElevationTable) {
  const struct {
    std::optional<std::uint32_t> type;
    bool relaunch_works;
    // The expected return value: true tells the caller to end, because the relaunched process
    // takes over.
    bool ends;
    std::vector<std::string> lines;
    int relaunches;
  } cases[] = {
      {1, true, false, {}, 0},
      {3, true, false, {}, 0},
      {std::nullopt, true, false, {}, 0},
      {2, true, true, {"[startup] launched elevated; relaunching as the normal user via explorer.exe"}, 1},
      {2, false, false,
       {"[startup] launched elevated; relaunching as the normal user via explorer.exe",
        "[startup] de-elevation relaunch failed; continuing elevated"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? std::to_string(*c.type) : "unknown");
    int relaunches = 0;
    std::vector<std::string> lines;
    // Both callables refer to this round's locals, so the platform object must not outlive the
    // round.
    ElevationPlatform platform{[&] { return c.type; }, [&] {
                                 ++relaunches;
                                 return c.relaunch_works;
                               }};
    EXPECT_EQ(relaunch_if_elevated(platform, [&](std::string_view l) { lines.emplace_back(l); }), c.ends);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(relaunches, c.relaunches);
  }
}

TEST(Startup, WebViewDataFolderMovesOnlyWhenOnlyTheLegacyOneExists) {
  enum class Has { Legacy, Both, Neither };
  for (Has has : {Has::Legacy, Has::Both, Has::Neither}) {
    SCOPED_TRACE(static_cast<int>(has));
    // A new root in each round keeps folders made for one case from deciding the next.
    testing::TempDataRoot root;
    const fs::path legacy = paths::legacy_roaming_data_dir() / "EBWebView";
    const fs::path current = paths::app_data_dir() / "EBWebView";
    if (has != Has::Neither) {
      fs::create_directories(legacy / "Default");
      testing::write_file(legacy / "Default" / "Cookies", "legacy");
    }
    if (has == Has::Both) {
      fs::create_directories(current);
      testing::write_file(current / "Local State", "current");
    }
    std::vector<std::string> lines;
    // The current folder is returned in all three cases, even when it does not exist yet: with
    // neither folder present, the function only names it and does not create it.
    EXPECT_EQ(prepare_web_view_data_folder([&](std::string_view l) { lines.emplace_back(l); }), current);
    EXPECT_TRUE(lines.empty());
    // The variable is set whether or not anything was moved.
    EXPECT_EQ(platform::environment_variable("WEBVIEW2_USER_DATA_FOLDER"), current.string());
    switch (has) {
      case Has::Legacy:
        // A move, not a copy: the legacy folder is gone and its contents are found under the
        // current one.
        EXPECT_FALSE(fs::exists(legacy));
        EXPECT_EQ(testing::read_file(current / "Default" / "Cookies"), "legacy");
        break;
      case Has::Both:
        EXPECT_EQ(testing::read_file(legacy / "Default" / "Cookies"), "legacy");
        EXPECT_EQ(testing::read_file(current / "Local State"), "current");
        // With both present nothing is merged, so the legacy profile does not appear in the
        // current folder.
        EXPECT_FALSE(fs::exists(current / "Default"));
        break;
      case Has::Neither:
        EXPECT_FALSE(fs::exists(current));
        break;
    }
    // The variable belongs to the whole process. Left in place, it would carry this round's path
    // into the next round and into other tests.
    platform::set_environment_variable("WEBVIEW2_USER_DATA_FOLDER", std::nullopt);
  }
}

TEST(Startup, ShortcutPressTogglesThenRefreshesTheTray) {
  testing::ScopedLogCapture log;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> fail{false};
  // Signals that the refresh has run. A promise can be set only once, so a second refresh would
  // throw.
  std::promise<void> refreshed;
  auto handler = make_shortcut_press_handler(
      {[&]() -> core::Task<std::expected<void, std::string>> {
         {
           std::lock_guard lock(mutex);
           calls.push_back("toggle");
         }
         // The call is noted before the failure, so the test can see that the toggle ran and that
         // the tray is refreshed even after an error.
         if (fail) co_return std::unexpected(std::string("no microphone"));
         co_return std::expected<void, std::string>{};
       },
       [&] {
         {
           std::lock_guard lock(mutex);
           calls.push_back("refresh");
         }
         // Set after the inner lock has ended, so the test thread can take the mutex as soon as it
         // wakes.
         refreshed.set_value();
       }});
  const shell::Shortcut shortcut{};
  // A release must start nothing. The later comparison with exactly one toggle and one refresh
  // would also show work that this event started late.
  handler(shortcut, shell::ShortcutState::Released);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(calls.empty());
  }
  fail = true;
  handler(shortcut, shell::ShortcutState::Pressed);
  ASSERT_EQ(refreshed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"toggle", "refresh"}));
  // Read straight after the refresh signal, so the handler has to log the error before it
  // refreshes the tray.
  const auto errors = log.matching("Global Shortcut Error: no microphone");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, core::LogLevel::Error);
}

}  // namespace
}  // namespace kelvra::app
