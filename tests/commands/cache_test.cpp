// The waveform cache's clean-up against the fake clock, and the AI-panel files.

#include "commands/cache.hpp"

#include <gtest/gtest.h>

#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the cache clean-up and the AI-panel functions on real files under a temporary data root,
// with file ages measured from a fake clock set to 1 June 2025. SetUp fixes that time before a
// test ages its first file, since an age is subtracted from whatever the clock shows at that
// moment. Results are read back from the folder's contents and from the captured log.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override { clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}); }
  fs::path cache() const { return paths::app_paths().waveform_cache_dir; }
  // A file in the cache last modified `age` before the fake clock's present time.
  void file_aged(const std::string& name, std::chrono::seconds age) {
    // The file is written before its time is set, because writing would stamp it with the real
    // present.
    testing::write_file(cache() / name, "x");
    // The file clock may count from another epoch than the system clock, hence the conversion. A
    // negative age lands in the future: -1h gives 01:00 on 1 June 2025.
    fs::last_write_time(cache() / name, std::chrono::file_clock::from_sys(clock_->system_now() - age));
  }

  // The stored text, "<error>" when loading fails.
  static std::optional<std::string> loaded(const std::string& id) {
    // Keeps three outcomes apart: a stored text, no value when nothing is stored, and the marker
    // text when loading fails.
    auto r = load_ai_panel(id);
    return r ? *r : std::optional<std::string>("<error>");
  }

  testing::TempDataRoot root_;
  testing::ScopedFakeClock clock_;
  testing::ScopedLogCapture log_;
};

TEST_F(Cache, RemovesFilesOlderThanTheirLimit) {
  file_aged("a.wav", 25h);              // past a day: goes
  file_aged("b.txt", 25h);              // within seven days: stays
  file_aged("c.WAV", 48h);              // not ".wav": seven days
  file_aged("d.txt", 8 * 24h);          // goes
  file_aged("e.wav", 24h);              // exactly at the limit: stays
  file_aged("f.wav", -1h);              // from the future: stays
  // Thirty days is past both limits, yet the folder stays, so age alone does not remove an entry.
  fs::create_directories(cache() / "old-folder");
  fs::last_write_time(cache() / "old-folder", std::chrono::file_clock::from_sys(clock_->system_now() - 30 * 24h));

  cleanup_cache();
  EXPECT_EQ(testing::entry_names(cache()), (std::set<std::string>{"b.txt", "c.WAV", "e.wav", "f.wav", "old-folder"}));
  // Folders are not counted: five names remain but the log says 4 kept. The two removed are a.wav
  // and d.txt.
  EXPECT_EQ(log_.matching("[Cache] Cleanup complete: removed 2 files, kept 4 files").size(), 1u);
}

TEST_F(Cache, AMissingFolderIsCreatedAndTheSamePathAnswered) {
  cleanup_cache();
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_EQ(log_.matching("[Cache] Cleanup complete: removed 0 files, kept 0 files").size(), 1u);
  fs::remove_all(cache());
  // The first call has to make the folder again after remove_all, the second finds it there; both
  // must give the same path.
  EXPECT_EQ(*get_cache_dir(), cache().string());
  EXPECT_EQ(*get_cache_dir(), cache().string());
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(Cache, AiPanelFilesAreStoredLoadedAndCleared) {
  const std::string id = "1b4e28ba-2fa1-4d2e-9f3c-0a1b2c3d4e5f";
  // An id without a file is not an error: loading gives no value and clearing succeeds.
  EXPECT_EQ(loaded(id), std::optional<std::string>());
  EXPECT_TRUE(clear_ai_panel(id));
  ASSERT_TRUE(save_ai_panel(id, R"({"tab":"summary"})"));
  EXPECT_EQ(testing::read_file(paths::app_data_dir() / "ai-panel" / (id + ".json")), R"({"tab":"summary"})");
  EXPECT_EQ(loaded(id), std::optional<std::string>(R"({"tab":"summary"})"));
  // An empty text is still a stored text, so it loads as "" and not as no value.
  ASSERT_TRUE(save_ai_panel(id, ""));
  EXPECT_EQ(loaded(id), std::optional<std::string>(""));
  ASSERT_TRUE(clear_ai_panel(id));
  EXPECT_EQ(loaded(id), std::optional<std::string>());
}

TEST_F(Cache, AnInvalidHistoryIdTouchesNothing) {
  const std::string ids[] = {"../x", "", "a.b", "a/b", "caf\xC3\xA9", "a b"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(load_ai_panel(id).error(), "Invalid history_id: " + id);
    EXPECT_EQ(save_ai_panel(id, "p").error(), "Invalid history_id: " + id);
    EXPECT_EQ(clear_ai_panel(id).error(), "Invalid history_id: " + id);
  }
  EXPECT_FALSE(fs::exists(paths::app_data_dir() / "ai-panel"));
  // Joined to the ai-panel folder, "../x" would name x.json in the data folder itself, so that
  // place is checked too.
  EXPECT_FALSE(fs::exists(paths::app_data_dir() / "x.json"));
}

}  // namespace
}  // namespace kelvra::commands
