// The start-up maintenance of the models folder: the migration of older places and the
// one-time clean-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "models/maintenance.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace models = kelvra::models;
using kelvra::testing::entry_names;
using kelvra::testing::read_file;
using kelvra::testing::write_file;

namespace {

// root is declared first because members initialise in declaration order: folders, legacy and
// legacy_diar are all worked out from the temporary data root, so it has to be in place before
// them. Moving it down would compute paths from an object not yet built.
class MigrationTest : public ::testing::Test {
 protected:
  kelvra::testing::TempDataRoot root;
  models::MigrationFolders folders = models::default_migration_folders();
  fs::path legacy = root.home() / ".voice-kelvra" / "models";
  fs::path legacy_diar = root.local_app_data() / "voice-kelvra" / "models";
  kelvra::testing::ScopedLogCapture log;

  // Fixes one signature of the overloaded fs::rename, the one that reports through an error code,
  // so that it can be handed to migrate_legacy_models by name.
  static void plain_rename(const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); }
};

TEST_F(MigrationTest, TheFoldersOfThisUser) {
  // The assertion ends the test here when the folder is absent; the next line dereferences it.
  ASSERT_TRUE(folders.legacy_models);
  EXPECT_EQ(*folders.legacy_models, legacy);
  ASSERT_TRUE(folders.legacy_diarization);
  EXPECT_EQ(*folders.legacy_diarization, legacy_diar);
  EXPECT_EQ(folders.asr, models::asr_dir());
  EXPECT_EQ(folders.vad.filename(), "vad");
  EXPECT_EQ(folders.diarization.filename(), "diarization");
}

// Destination folders may not be prepared in advance: with no legacy folder present, a run leaves
// even the application's own data folder uncreated and logs nothing.
TEST_F(MigrationTest, NothingToMigrateTouchesNothing) {
  models::migrate_legacy_models();
  EXPECT_FALSE(fs::exists(root.local_app_data() / "com.nuvrel.kelvra"));
  EXPECT_TRUE(log.matching("[MIGRATION]").empty());
}

// Three sources are laid out: the legacy folder, the legacy diarization folder, and a VAD model
// lying in the ASR folder. The tolva subfolder is flattened, so tolva/en-64.data lands directly in
// the ASR folder, while another folder such as assets moves whole under its own name. File names
// decide between ASR and VAD: silero_vad.onnx and stray_vad.onnx both end in the VAD folder.
TEST_F(MigrationTest, EntriesGoToTheirFoldersAndExistingDestinationsStay) {
  write_file(legacy / "tolva" / "en-64.data", "vendor model");
  write_file(legacy / "tolva" / "silero_vad.onnx", "vad");
  write_file(legacy / "old.data", "old");
  write_file(legacy / "assets" / "inner.txt", "inner");
  write_file(legacy / "kept.data", "legacy copy");
  write_file(folders.asr / "kept.data", "current");
  write_file(folders.asr / "stray_vad.onnx", "misplaced vad");
  write_file(legacy_diar / "diar.onnx", "diarization");
  write_file(folders.diarization / "taken.onnx", "current");
  write_file(legacy_diar / "taken.onnx", "legacy");

  models::migrate_legacy_models();

  EXPECT_EQ(read_file(folders.asr / "en-64.data"), "vendor model");
  EXPECT_EQ(read_file(folders.vad / "silero_vad.onnx"), "vad");
  EXPECT_EQ(read_file(folders.asr / "old.data"), "old");
  EXPECT_EQ(read_file(folders.asr / "assets" / "inner.txt"), "inner");
  EXPECT_EQ(read_file(folders.asr / "kept.data"), "current");
  EXPECT_EQ(read_file(legacy / "kept.data"), "legacy copy") << "an entry whose destination exists stays";
  EXPECT_EQ(read_file(folders.vad / "stray_vad.onnx"), "misplaced vad");
  EXPECT_FALSE(fs::exists(folders.asr / "stray_vad.onnx"));
  EXPECT_EQ(read_file(folders.diarization / "diar.onnx"), "diarization");
  EXPECT_EQ(read_file(folders.diarization / "taken.onnx"), "current");
  EXPECT_TRUE(fs::exists(legacy_diar / "taken.onnx"));
  // Two entries remain: kept.data, whose destination was taken, and the tolva folder itself, which
  // stays although both of its files have moved out.
  EXPECT_EQ(entry_names(legacy), (std::set<std::string>{"kept.data", "tolva"}));

  EXPECT_EQ(log.matching("[MIGRATION] Found legacy models at " + legacy.string()).size(), 1u);
  EXPECT_EQ(log.matching("[MIGRATION] Moving " + (legacy / "old.data").string() + " to " +
                         (folders.asr / "old.data").string())
                .size(),
            1u);
  EXPECT_EQ(log.matching("[MIGRATION] Correcting VAD model location: " + (folders.asr / "stray_vad.onnx").string() +
                         " -> " + (folders.vad / "stray_vad.onnx").string())
                .size(),
            1u);
  EXPECT_EQ(log.matching("[MIGRATION] Moving diarization asset " + (legacy_diar / "diar.onnx").string()).size(), 1u);

  // Again: nothing left to move.
  log.sink().clear();
  // kept.data and taken.onnx are still in the old places, so this run also shows that skipping a
  // taken destination logs no "Moving" line. The log is cleared beforehand, or the lines of the
  // first run would be found again.
  models::migrate_legacy_models();
  EXPECT_TRUE(log.matching("[MIGRATION] Moving").empty());
}

// The rename passed in fails each time with the error of a move between volumes, which a test on
// one disk could not provoke. A file then gets there by copy and its source is removed; a folder
// is left whole where it was, with nothing of it at the destination.
TEST_F(MigrationTest, AFileWhoseRenameFailsIsCopiedAndAFolderStays) {
  write_file(legacy / "file.data", "bytes");
  write_file(legacy / "folder" / "x", "x");
  auto across_volumes = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  models::migrate_legacy_models(folders, across_volumes);
  EXPECT_EQ(read_file(folders.asr / "file.data"), "bytes");
  EXPECT_FALSE(fs::exists(legacy / "file.data"));
  EXPECT_TRUE(fs::exists(legacy / "folder" / "x"));
  EXPECT_FALSE(fs::exists(folders.asr / "folder"));
}

// loop points at the very folder that holds it, so a migration that followed it would descend
// without end.
TEST_F(MigrationTest, ALinkCycleIsMovedAsALinkAndNeverEntered) {
  fs::create_directories(legacy);
  fs::create_directory_symlink(legacy, legacy / "loop");
  auto across_volumes = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  models::migrate_legacy_models(folders, across_volumes);
  EXPECT_TRUE(fs::is_symlink(folders.asr / "loop")) << "copied as the link itself";
  // symlink_status looks at the link itself; a plain exists would follow it and answer for its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy / "loop")));

  // A second name is needed because loop now exists in the ASR folder, and an entry whose
  // destination exists is not moved. This round takes the path where the rename succeeds.
  fs::create_directory_symlink(legacy, legacy / "loop2");
  models::migrate_legacy_models(folders, plain_rename);
  EXPECT_TRUE(fs::is_symlink(folders.asr / "loop2"));
}

class CleanupTest : public ::testing::Test {
 protected:
  kelvra::testing::TempDataRoot root;
  fs::path asr = models::asr_dir();
  kelvra::testing::ScopedLogCapture log;

  // An empty meta writes no .meta.json at all, which is how the case of a model without metadata
  // is made.
  void model(const std::string& stem, const std::string& meta = {}) {
    write_file(asr / (stem + ".data"), "m");
    if (!meta.empty()) write_file(asr / (stem + ".meta.json"), meta);
  }
  // The text is joined without escaping, so name and language must hold no quotes or backslashes.
  // model_id is the same for each model; the ids the tests expect come from the file stem instead,
  // as s16.data gives tolva-s16.
  static std::string meta(const std::string& name, bool streaming, const std::string& language = "en") {
    return R"({"language":")" + language + R"(","model_id":"x","name":")" + name + R"(","streaming":)" +
           (streaming ? "true" : "false") + "}";
  }
};

// Being a streaming model is not enough to stay: the 64 and 32 models are kept, 16 and 128 go. The
// Postprocessed model stays though it does not stream, and so is missing from remaining_streaming.
TEST_F(CleanupTest, KeepsTheLineUpAndRemovesTheRest) {
  model("s64", meta("tolva-en-64-streaming-1", true));
  model("s32", meta("tolva-de-32-streaming-1", true, "de"));
  model("s16", meta("tolva-en-16-streaming-1", true));
  model("s128", meta("tolva-en-128-streaming-1", true));
  model("pp", meta("tolva-en-Postprocessed-1", false));
  model("off", meta("tolva-en-128-offline-1", false));
  model("nometa");
  model("UPPER");
  // The extension is matched by case: UPPER.DATA has no metadata, like nometa, yet it is neither
  // deleted nor listed.
  fs::rename(asr / "UPPER.data", asr / "UPPER.DATA");
  // Metadata without its .data file is removed but not counted as a model, so the log below says 4
  // deleted. other.json stays, as it lacks the .meta.json ending.
  write_file(asr / "orphan.meta.json", meta("gone", true));
  write_file(asr / "other.json", "{}");

  const models::CleanupResult r = models::cleanup_non_canonical_models();

  EXPECT_EQ(std::set<std::string>(r.deleted_ids.begin(), r.deleted_ids.end()),
            (std::set<std::string>{"tolva-s16", "tolva-s128", "tolva-off", "tolva-nometa"}));
  std::set<std::string> remaining;
  for (const auto& m : r.remaining_streaming) {
    remaining.insert(m.id);
    EXPECT_EQ(m.model_type, kelvra::records::ModelType::StreamingTransducer);
    // substr(6) drops the prefix "tolva-": tolva-s64 becomes s64, and the directory name s64.data.
    EXPECT_EQ(m.directory_name, m.id.substr(6) + ".data");
    EXPECT_TRUE(m.download_url.empty());
  }
  EXPECT_EQ(remaining, (std::set<std::string>{"tolva-s64", "tolva-s32"}));
  for (const auto& m : r.remaining_streaming)
    if (m.id == "tolva-s32") {
      EXPECT_EQ(m.name, "tolva-de-32-streaming-1");
      EXPECT_EQ(m.language, "de");
    }
  EXPECT_EQ(entry_names(asr), (std::set<std::string>{"s64.data", "s64.meta.json", "s32.data", "s32.meta.json",
                                                     "pp.data", "pp.meta.json", "UPPER.DATA", "other.json"}));
  EXPECT_EQ(log.matching("[ModelCleanup] Deleting non-canonical model '<no meta>' (streaming=false, file=nometa.data)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[ModelCleanup] Deleting non-canonical model 'tolva-en-16-streaming-1' (streaming=true, "
                         "file=s16.data)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[ModelCleanup] Removing orphan meta orphan.meta.json").size(), 1u);
  EXPECT_EQ(log.matching("[ModelCleanup] Done: deleted 4 model(s); 2 streaming model(s) remain").size(), 1u);
}

TEST_F(CleanupTest, NoFolderGivesEmptyLists) {
  const auto r = models::cleanup_non_canonical_models();
  EXPECT_TRUE(r.deleted_ids.empty());
  EXPECT_TRUE(r.remaining_streaming.empty());
}

// The engine's built-in model carries no line-up marker in its name; removing it would leave
// a fresh installation without any model.
TEST_F(CleanupTest, TheBuiltInModelStays) {
  // The raw string needs the delimiter j because the name ends in a parenthesis followed by a
  // quote, which would close a plain R"( literal early.
  model("en-us-pocketsphinx",
        R"j({"language":"en","model_id":"en-us-pocketsphinx","name":"English (built in)","streaming":true})j");
  const auto r = models::cleanup_non_canonical_models();
  EXPECT_TRUE(r.deleted_ids.empty());
  // Stops the test before the element at 0 is read from an empty list.
  ASSERT_EQ(r.remaining_streaming.size(), 1u);
  EXPECT_EQ(r.remaining_streaming[0].id, "tolva-en-us-pocketsphinx");
  EXPECT_EQ(r.remaining_streaming[0].name, "English (built in)");
  EXPECT_TRUE(fs::exists(asr / "en-us-pocketsphinx.data"));
  EXPECT_TRUE(fs::exists(asr / "en-us-pocketsphinx.meta.json"));
}

}  // namespace
