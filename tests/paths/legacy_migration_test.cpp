/*
 * Checks the move of data from the legacy roaming folder into the data root. Each test lays out
 * files in the folders provided by the Migration fixture, calls migrate_legacy_data, and then
 * compares both the files and the captured log lines. Items are moved by rename; when that fails
 * they are copied and the original is deleted, which the tests reach with failing_rename or a
 * second file system. An item stays where it is when its target already holds data or when the
 * copy fails as well. Log lines are compared word for word, so a reworded message has to be
 * changed here too.
 */
#include "paths/legacy_migration.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// Passed to migrate_legacy_data in place of the real rename. It moves nothing and returns EXDEV,
// the error of a rename across file systems, so the copy route can be tested within one file
// system.
std::error_code failing_rename(const fs::path&, const fs::path&) { return {EXDEV, std::generic_category()}; }

// root() and legacy() are built from the folders of env_, not from app_data_dir() and
// legacy_roaming_data_dir(). Tests that point a variable elsewhere therefore ask those functions
// for the folder they changed.
class Migration : public ::testing::Test {
 protected:
  fs::path root() const { return env_.local_app_data() / "com.nuvrel.kelvra"; }
  fs::path legacy() const { return env_.roaming_app_data() / "com.nuvrel.kelvra"; }

  // Returns the messages in the order they were logged. The target of each record is checked on
  // the way, so a record from elsewhere fails the test that calls this.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      EXPECT_EQ(r.target, "nuvrel_kelvra::paths");
      out.push_back(r.message);
    }
    return out;
  }
  // Matches a whole line, for tests in which other items log as well and the order does not
  // matter.
  bool logged(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

  testing::TempDataRoot env_;
  testing::ScopedLogCapture logs_;
};

TEST_F(Migration, FreshStartCreatesTheLayoutAndMovesNothing) {
  migrate_legacy_data();
  const AppPaths p = app_paths();
  for (const auto& dir : {p.asr_models_dir, p.llm_models_dir, p.diarization_models_dir, p.vad_models_dir,
                          p.turn_detector_dir, p.meeting_recordings_dir, p.waveform_cache_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // Making the layout is not logged, so an empty log means that no item was moved.
  EXPECT_TRUE(lines().empty());
}

TEST_F(Migration, LegacySettingsMoveWhenTheDataRootHasNone) {
  write_file(legacy() / "settings.json", "{\"legacy\":true}");
  migrate_legacy_data();

  const fs::path source = legacy() / "settings.json", target = root() / "settings.json";
  EXPECT_EQ(read_file(target), "{\"legacy\":true}");
  EXPECT_FALSE(fs::exists(source));
  // Comparing the complete list also shows that the items with no legacy counterpart log nothing.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[PATHS] Migrating settings.json from " + source.string() + " to " + target.string(),
                         "[PATHS] Migrated settings.json successfully",
                     }));
}

TEST_F(Migration, AnExistingTargetIsLeftAloneAndTheLegacyItemStays) {
  write_file(legacy() / "settings.json", "legacy");
  write_file(root() / "settings.json", "current");
  // Folders are judged as a whole, not merged: one file under models/llm in the data root is
  // enough to keep the legacy models/asr/m out.
  write_file(legacy() / "models/asr/m/model.onnx", "legacy model");
  write_file(root() / "models/llm/mine.gguf", "current model");
  migrate_legacy_data();

  EXPECT_EQ(read_file(root() / "settings.json"), "current");
  EXPECT_EQ(read_file(legacy() / "settings.json"), "legacy");
  EXPECT_EQ(read_file(legacy() / "models/asr/m/model.onnx"), "legacy model");
  EXPECT_FALSE(fs::exists(root() / "models/asr/m"));
  EXPECT_TRUE(lines().empty());
}

// The layout made before the items are looked at holds no data, so it does not keep the
// legacy folders out; afterwards the layout is complete again.
TEST_F(Migration, FoldersMoveIntoAnEmptyLayout) {
  write_file(legacy() / "models/asr/m/model.onnx", "model");
  write_file(legacy() / "recordings/meeting/a.ogg", "ogg");
  write_file(legacy() / "recordings/b.ogg", "ogg2");
  write_file(legacy() / "cache/waveform/w.bin", "wave");
  write_file(legacy() / "ai-panel/x.json", "panel");
  // ai-panel is not among the folders of the fresh layout, so an empty one is made by hand: it
  // must not block the move either.
  fs::create_directories(root() / "ai-panel");
  migrate_legacy_data();

  EXPECT_EQ(read_file(root() / "models/asr/m/model.onnx"), "model");
  EXPECT_EQ(read_file(root() / "recordings/meeting/a.ogg"), "ogg");
  EXPECT_EQ(read_file(root() / "recordings/b.ogg"), "ogg2");
  EXPECT_EQ(read_file(root() / "cache/waveform/w.bin"), "wave");
  EXPECT_EQ(read_file(root() / "ai-panel/x.json"), "panel");
  EXPECT_EQ(entry_names(legacy()), std::set<std::string>{});
  // The legacy models folder held only asr, so the other four must have been made after the move.
  EXPECT_EQ(entry_names(root() / "models"), (std::set<std::string>{"asr", "llm", "diarization", "vad", "turn_detector"}));
  EXPECT_TRUE(logged("[PATHS] Migrated models successfully"));
  EXPECT_TRUE(logged("[PATHS] Migrated recordings successfully"));
  EXPECT_TRUE(logged("[PATHS] Migrating cache from " + (legacy() / "cache").string() + " to " + (root() / "cache").string()));
}

TEST_F(Migration, AFailedRenameEndsInCopyAndDelete) {
  write_file(legacy() / "settings.json", "s");
  write_file(legacy() / "history.json", "h");
  write_file(legacy() / "models/vad/ten_vad.onnx", "vad");
  write_file(legacy() / "cache/waveform/w.bin", "wave");
  migrate_legacy_data(failing_rename);

  EXPECT_EQ(read_file(root() / "settings.json"), "s");
  EXPECT_EQ(read_file(root() / "history.json"), "h");
  EXPECT_EQ(read_file(root() / "models/vad/ten_vad.onnx"), "vad");
  EXPECT_EQ(read_file(root() / "cache/waveform/w.bin"), "wave");
  EXPECT_EQ(entry_names(legacy()), std::set<std::string>{});
  // 18 is the number of EXDEV, so the error returned by the rename reaches the log.
  EXPECT_TRUE(logged("[PATHS] Failed to migrate settings.json: Invalid cross-device link (os error 18). Will copy instead."));
  EXPECT_TRUE(logged("[PATHS] Migrated settings.json via copy+delete"));
  EXPECT_TRUE(logged("[PATHS] Migrated models via copy+delete"));
  // Each route has its own closing line; the one for a plain rename must not appear after a copy.
  EXPECT_FALSE(logged("[PATHS] Migrated settings.json successfully"));
}

TEST_F(Migration, WhenTheCopyFailsTooTheLegacyItemStays) {
  write_file(legacy() / "ai-panel/a.json", "a");
  if (!testing::make_fifo(legacy() / "ai-panel/pipe")) GTEST_SKIP() << "no FIFOs here: nothing fails to copy";
  migrate_legacy_data(failing_rename);

  // The original may be deleted only after a complete copy; here the pipe cannot be copied, so
  // even the readable file beside it has to stay.
  EXPECT_EQ(read_file(legacy() / "ai-panel/a.json"), "a");
  bool copy_failed = false;
  // Only the start is compared, as the rest is the text of the copy error.
  for (const auto& l : lines()) copy_failed |= l.starts_with("[PATHS] Copy fallback also failed for ai-panel: ");
  EXPECT_TRUE(copy_failed);
  EXPECT_FALSE(logged("[PATHS] Migrated ai-panel via copy+delete"));
}

TEST_F(Migration, MovesAcrossFileSystemsThroughTheCopy) {
  const auto other = testing::folder_on_other_file_system(env_.root());
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  // The other folder lies outside the temporary root, so it needs its own clean-up. A destructor
  // does this on every way out of the test.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove_other{*other};
  env_.set_env("APPDATA", other->string());
  write_file(legacy_roaming_data_dir() / "jobs.json", "[]");
  // No rename is passed in here: the real one fails between the two file systems and leads to the
  // copy.
  migrate_legacy_data();

  EXPECT_EQ(read_file(root() / "jobs.json"), "[]");
  EXPECT_FALSE(fs::exists(legacy_roaming_data_dir() / "jobs.json"));
  EXPECT_TRUE(logged("[PATHS] Migrated jobs.json via copy+delete"));
}

TEST_F(Migration, SameRootAndLegacyFolderMovesNothing) {
  if (testing::kWindows) GTEST_SKIP() << "on Windows the two meet only at the drive root, C:\\com.nuvrel.kelvra";
  // Without the application-data variables both folders sit in the XDG homes; one folder
  // for both makes them the same.
  env_.set_env("LOCALAPPDATA", std::nullopt);
  env_.set_env("APPDATA", std::nullopt);
  env_.set_env("XDG_DATA_HOME", (env_.root() / "one").string());
  env_.set_env("XDG_CONFIG_HOME", (env_.root() / "one").string());
  // Guards the set-up: with two different folders the checks below would describe an ordinary
  // move.
  ASSERT_EQ(app_data_dir(), legacy_roaming_data_dir());
  write_file(legacy_roaming_data_dir() / "settings.json", "s");
  migrate_legacy_data();
  EXPECT_EQ(read_file(app_data_dir() / "settings.json"), "s");
  // The layout is still created although there is nothing to move.
  EXPECT_TRUE(fs::is_directory(app_data_dir() / "models/asr"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Migration, TheTurnDetectorModelStaysWhereTheDetectorLoadsIt) {
  // This folder is below HOME and not in the legacy folder. The migration must leave its files
  // alone, and the turn_detector folder it creates stays empty.
  const fs::path detector = env_.home() / ".voice-kelvra/namo_turn_detector";
  write_file(detector / "model_quant.onnx", "onnx");
  write_file(detector / "tokenizer.json", "{}");
  migrate_legacy_data();

  EXPECT_EQ(read_file(detector / "model_quant.onnx"), "onnx");
  EXPECT_EQ(read_file(detector / "tokenizer.json"), "{}");
  EXPECT_TRUE(entry_names(app_paths().turn_detector_dir).empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(Migration, ADataRootThatCannotBeCreatedStopsEverything) {
  write_file(env_.root() / "not-a-folder", "file");
  // The data root would now lie below a plain file, so creating its folders fails with "Not a
  // directory". The migration must give up before it looks at any item, which leaves the legacy
  // settings in place and a single line in the log.
  env_.set_env("LOCALAPPDATA", (env_.root() / "not-a-folder").string());
  write_file(legacy() / "settings.json", "s");
  migrate_legacy_data();

  EXPECT_EQ(read_file(legacy() / "settings.json"), "s");
  const auto l = lines();
  // Stops the test on any other count, because the first entry is read next.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "[PATHS] Failed to create directories during migration: Not a directory (os error 20)");
  EXPECT_EQ(logs_.records()[0].level, core::LogLevel::Error);
}

}  // namespace
}  // namespace kelvra::paths
