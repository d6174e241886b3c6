/*
 * Checks the model log, which writes each line with a local-time stamp both to model_debug.log and
 * to the general log. The fixture fixes the clock and the time zone, so whole lines can be
 * compared. The tests then vary the zone, the size of the file before an append, and whether the
 * data folder exists.
 */
#include "state/model_debug_log.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class ModelDebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    set_zone("UTC0");
    // 2025-01-02 03:04:05.678 UTC
    clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                            std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(678));
    fs::create_directories(paths::app_data_dir());
  }
  void TearDown() override {
    // The zone belongs to the whole process, so it is put back for later tests; tzset makes the C
    // library read TZ again.
    env_.set_env("TZ", saved_tz_);
    ::tzset();
  }
  void set_zone(const std::string& tz) {
    env_.set_env("TZ", tz);
    ::tzset();
  }
  fs::path file() const { return paths::app_data_dir() / "model_debug.log"; }
  fs::path backup() const { return paths::app_data_dir() / "model_debug.log.bak"; }

  testing::TempDataRoot env_;
  testing::ScopedFakeClock clock_;
  testing::ScopedLogCapture logs_;
  // Initialised while the fixture is constructed, before SetUp replaces TZ. The value is copied
  // because a later change to the environment may invalidate the pointer from getenv.
  std::optional<std::string> saved_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(ModelDebugLog, AppendsTheStampedLineToTheFileAndTheGeneralLog) {
  append_model_log("MODEL:INFO", "x");
  append_model_log("MODEL:UI:warn", "second line");
  EXPECT_EQ(read_file(file()),
            "[2025-01-02 03:04:05.678] [MODEL:INFO] x\n"
            "[2025-01-02 03:04:05.678] [MODEL:UI:warn] second line\n");
  const auto recs = logs_.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, core::LogLevel::Info);
  EXPECT_EQ(recs[0].target, "nuvrel_kelvra::model_log");
  EXPECT_EQ(recs[0].message, "[2025-01-02 03:04:05.678] [MODEL:INFO] x");
}

TEST_F(ModelDebugLog, UsesLocalTime) {
  if (testing::kWindows) GTEST_SKIP() << "the Windows C runtime takes no POSIX zone rules from TZ";
  // POSIX offsets count westward, so the minus sign turns 03:04 UTC into 05:04.
  set_zone("XYZ-2");  // two hours east of UTC
  append_model_log("MODEL:ERROR", "failed");
  EXPECT_EQ(read_file(file()), "[2025-01-02 05:04:05.678] [MODEL:ERROR] failed\n");
}

TEST_F(ModelDebugLog, RotatesToTheBackupOnlyWhenOverTheLimit) {
  // Exactly 1,000,000 bytes is still within the limit. The size is judged before the append, so
  // the file may end up longer by one line.
  write_file(file(), std::string(1'000'000, 'a'));
  append_model_log("MODEL:INFO", "kept");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(fs::file_size(file()), 1'000'000u + std::string("[2025-01-02 03:04:05.678] [MODEL:INFO] kept\n").size());

  write_file(backup(), "older backup");
  // One byte more triggers the rotation: the old file replaces the earlier backup, and the new
  // line starts an empty file.
  write_file(file(), std::string(1'000'001, 'b'));
  append_model_log("MODEL:INFO", "fresh");
  EXPECT_EQ(read_file(backup()), std::string(1'000'001, 'b'));
  EXPECT_EQ(read_file(file()), "[2025-01-02 03:04:05.678] [MODEL:INFO] fresh\n");
}

TEST_F(ModelDebugLog, AMissingDataFolderIsNotCreatedAndTheLineStillReachesTheLog) {
  // The file cannot be written without its folder, yet the call must still pass the line to the
  // general log.
  fs::remove_all(paths::app_data_dir());
  append_model_log("MODEL:INFO", "lost");
  EXPECT_FALSE(fs::exists(paths::app_data_dir()));
  EXPECT_EQ(logs_.matching("[MODEL:INFO] lost").size(), 1u);
}

}  // namespace
}  // namespace kelvra::state
