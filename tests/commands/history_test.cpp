// The history commands over the application state's history slot.

#include "commands/history.hpp"


#include <gtest/gtest.h>

#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;

// Calls the history commands on a slot loaded from an empty temporary data root and reads the
// outcome back through get_history or from the disk. Each command takes the slot's lock for
// itself, so they can be called one after another. The tests fix what a repeated save replaces,
// which files a deletion may remove, and how a poisoned slot is reported.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { slot_ = std::make_unique<HistorySlot>("history_store", state::history_load()); }

  SaveHistoryItemArgs args(std::optional<std::string> id, std::string text) {
    SaveHistoryItemArgs a;
    a.id = std::move(id);
    a.timestamp = "2025-01-02T03:04:05Z";
    a.text = text;
    // Differs from the text on purpose, so a test can tell that the preview is stored as given and
    // not derived from the text.
    a.preview = "as sent";
    a.item_type = "dictation";
    return a;
  }
  // Takes the result without checking it, so it is only for a slot that is not poisoned.
  std::vector<records::HistoryItem> items() { return *get_history(*slot_); }

  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::unique_ptr<HistorySlot> slot_;
};

TEST_F(HistoryCommands, SavingWithoutAnIdAnswersANewVersion4UuidThatLaterSavesReplace) {
  EXPECT_TRUE(items().empty());
  const auto id = save_history_item(*slot_, args(std::nullopt, "first"));
  ASSERT_TRUE(id);
  // 32 hexadecimal digits and four hyphens, which stand at 8, 13, 18 and 23.
  ASSERT_EQ(id->size(), 36u);
  for (std::size_t i = 0; i < id->size(); ++i) {
    const char c = (*id)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-') << *id;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    }
  }
  EXPECT_EQ((*id)[14], '4') << "version 4";
  // The two top bits of this digit are 1 and 0, which leaves 8, 9, a and b.
  EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << "the RFC 4122 variant";
  EXPECT_NE(*save_history_item(*slot_, args(std::nullopt, "other")), *id);

  auto& store = *slot_->acquire();
  // Gives the first entry a status and an artefact, so that the later checks can show the new save
  // dropping both.
  ASSERT_TRUE(state::history_update_postprocessing(store, *id, records::PostprocessingStatus::failed, std::nullopt,
                                                   std::vector<std::string>{"a.summary.md"}));
  auto again = args(*id, "second");
  again.keep_audio = std::nullopt;
  EXPECT_EQ(*save_history_item(*slot_, again), *id);
  const auto list = items();
  ASSERT_EQ(list.size(), 2u);
  // The item saved second stands at index 0, so newer entries come first; a replaced entry keeps
  // its place at index 1 instead of moving up.
  EXPECT_EQ(list[1].id, *id) << "replaced in place";
  EXPECT_EQ(list[1].text, "second");
  EXPECT_EQ(list[1].preview, "as sent");
  EXPECT_FALSE(list[1].keep_audio);
  EXPECT_EQ(list[1].postprocessing_status, records::PostprocessingStatus::none);
  EXPECT_FALSE(list[1].artifact_paths.has_value()) << "the older entry's artefacts are not taken over";
}

TEST_F(HistoryCommands, TitlesAndAudioPaths) {
  ASSERT_TRUE(save_history_item(*slot_, args("a", "x")));
  ASSERT_TRUE(update_history_title(*slot_, "a", std::string()));
  // An empty title and no title are different values, and both can be stored.
  EXPECT_EQ(items()[0].title, std::optional<std::string>(""));
  ASSERT_TRUE(update_history_title(*slot_, "a", std::nullopt));
  EXPECT_EQ(items()[0].title, std::nullopt);
  ASSERT_TRUE(update_history_audio(*slot_, "a", {}));
  // The same holds for audio: an empty list is kept as a list and does not become a missing one.
  EXPECT_EQ(items()[0].audio_paths, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // An unknown id is no error for a title change.
  EXPECT_TRUE(update_history_title(*slot_, "unknown", std::string("t")));
}

TEST_F(HistoryCommands, DeletingKeepsAFileOutsideTheRecordingsFolder) {
  testing::TempDir elsewhere;
  const fs::path theirs = elsewhere.path() / "talk.ogg";
  // Both files are called talk.ogg, so only their folder can decide which one is deleted.
  const fs::path ours = paths::app_paths().recordings_dir / "talk.ogg";
  testing::write_file(theirs, "a");
  testing::write_file(ours, "b");
  auto a = args("a", "x");
  a.audio_paths = std::vector<std::string>{theirs.string(), ours.string()};
  ASSERT_TRUE(save_history_item(*slot_, a));
  ASSERT_TRUE(delete_history_item(*slot_, "a"));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(items().empty());
}

TEST_F(HistoryCommands, APoisonedSlotIsReportedAndNothingChanges) {
  ASSERT_TRUE(save_history_item(*slot_, args("a", "x")));
  try {
    // The exception leaves the block while the guard is held, and that is what poisons the slot.
    auto guard = slot_->acquire();
    throw 1;
  } catch (int) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(get_history(*slot_).error(), poisoned);
  EXPECT_EQ(clear_history(*slot_).error(), poisoned);
  EXPECT_EQ(save_history_item(*slot_, args("b", "y")).error(), poisoned);
  EXPECT_EQ(delete_history_item(*slot_, "a").error(), poisoned);
  EXPECT_EQ(update_history_audio(*slot_, "a", {}).error(), poisoned);
  EXPECT_EQ(update_history_title(*slot_, "a", std::nullopt).error(), poisoned);
  // The data behind the poisoned lock can still be reached directly: item "a" was neither cleared
  // nor deleted, and "b" was not added.
  EXPECT_EQ(state::history_list_items(*slot_->acquire()).size(), 1u);
}

}  // namespace
}  // namespace kelvra::commands
