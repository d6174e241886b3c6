// The history store over a temporary data folder: what history.json holds after each kind of
// change, the 100-item limit, audio deletion, previews and damaged files.

#include "state/history_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using records::HistoryItem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// The preview is set equal to the text and the timestamp is a constant, so items made here differ
// only in id and text unless a test changes them afterwards.
HistoryItem item(std::string id, std::string text = "t") {
  HistoryItem i;
  i.id = std::move(id);
  i.timestamp = "2025-01-02T03:04:05Z";
  i.text = text;
  i.preview = text;
  i.type = "meeting";
  return i;
}

std::vector<std::string> ids(const std::vector<HistoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Every test gets its own temporary data root, a clock standing at 2025-01-02 03:04:05 UTC and a
// captured log. The fixed clock is what lets tests spell out timestamps and the names of files
// moved aside. The data root is declared first, so it is constructed before the clock and the log
// and destroyed after them.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                            std::chrono::minutes(4) + std::chrono::seconds(5));
    fs::create_directories(paths::app_data_dir());
  }
  fs::path file() const { return paths::app_data_dir() / "history.json"; }
  // The name may hold a subfolder, as in "meeting/gone.ogg".
  fs::path recording(const std::string& name) const { return paths::app_paths().recordings_dir / name; }
  // The ids stored in history.json, in file order.
  std::vector<std::string> file_ids() const {
    std::vector<std::string> out;
    // The parse result is used directly, so call this only when history.json holds a JSON array
    // whose elements have a string id.
    const auto parsed = json::parse(read_file(file()));
    for (const auto& i : *parsed) out.push_back(i.at("id").get<std::string>());
    return out;
  }

  testing::TempDataRoot root_;
  testing::ScopedFakeClock clock_;
  testing::ScopedLogCapture log_;
};

TEST_F(HistoryStoreTest, WithoutAFileTheListIsEmptyUntilTheFirstItemWritesAOneElementArray) {
  HistoryStore store = history_load();
  EXPECT_TRUE(history_list_items(store).empty());
  EXPECT_FALSE(fs::exists(file())) << "loading writes nothing";
  EXPECT_EQ(log_.matching("[History] No history file at " + file().string() + ". Starting fresh.").size(), 1u);

  ASSERT_TRUE(history_add_item(store, item("a", "hello")));
  const std::string text = read_file(file());
  // The eight characters are the bracket, a line feed, two spaces, the brace, a line feed and the
  // first two spaces of the deeper level.
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ") << "indented by two spaces";
  EXPECT_EQ(file_ids(), std::vector<std::string>{"a"});
  // The logged size has to equal the length of the file just read, so it counts the bytes written
  // and not the items.
  EXPECT_EQ(log_.matching("[History] Saved 1 items (" + std::to_string(text.size()) + " bytes) to " + file().string()).size(), 1u);

  // Clearing leaves a file with an empty array; it does not remove the file.
  ASSERT_TRUE(history_clear(store));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(HistoryStoreTest, AnExistingIdIsReplacedInPlaceAndANewOneGoesFirst) {
  HistoryStore store = history_load();
  // Each new id goes to the front, so adding C, B, A gives the order A, B, C. Adding B again must
  // then change index 1 without moving it to the front.
  for (const char* id : {"C", "B", "A"}) ASSERT_TRUE(history_add_item(store, item(id)));
  ASSERT_TRUE(history_add_item(store, item("B", "B again")));
  const auto items = history_list_items(store);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(items[1].text, "B again");

  // A second store built from the file is compared item by item with the first, which shows that
  // the replacement was saved and that items survive the round trip.
  HistoryStore reloaded = history_load();
  EXPECT_EQ(history_list_items(reloaded), items);
}

TEST_F(HistoryStoreTest, TheHundredAndFirstItemDropsTheOldestButNotItsAudio) {
  HistoryStore store = history_load();
  write_file(recording("oldest.ogg"), "opus");
  auto oldest = item("0");
  oldest.audio_paths = std::vector<std::string>{recording("oldest.ogg").string()};
  ASSERT_TRUE(history_add_item(store, oldest));
  // Together with "0" this makes exactly 100 items, ordered 99 down to 0. Adding "new" makes 101,
  // so "0" falls off the end and "1" becomes the last.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(history_add_item(store, item(std::to_string(i))));
  ASSERT_EQ(history_list_items(store).size(), 100u);

  ASSERT_TRUE(history_add_item(store, item("new")));
  const auto items = history_list_items(store);
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items.front().id, "new");
  EXPECT_EQ(items.back().id, "1");
  EXPECT_EQ(file_ids().size(), 100u);
  // Trimming only drops the record. Audio is deleted by history_delete_item, as a later test
  // shows.
  EXPECT_TRUE(fs::exists(recording("oldest.ogg")));
}

TEST_F(HistoryStoreTest, AFileOfMoreThanAHundredLoadsWholeAndIsCutAtTheNextInsertion) {
  std::vector<HistoryItem> many;
  for (int i = 0; i < 150; ++i) many.push_back(item(std::to_string(i)));
  // The file is written directly because adding through the store would never get past 100 items.
  // Loading keeps all 150; the next insertion makes 151 and cuts 51 of them in one go.
  write_file(file(), json::to_pretty(many));
  HistoryStore store = history_load();
  EXPECT_EQ(history_list_items(store).size(), 150u);
  EXPECT_EQ(log_.matching("[History] Loaded 150 items from " + file().string()).size(), 1u);
  ASSERT_TRUE(history_add_item(store, item("new")));
  EXPECT_EQ(history_list_items(store).size(), 100u);
}

TEST_F(HistoryStoreTest, DeletingRemovesTheAudioOfItemsThatDoNotKeepItAndOnlyInsideTheRecordingsFolder) {
  testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "user.ogg";
  write_file(outside, "theirs");
  write_file(recording("kept.ogg"), "k");
  write_file(recording("meeting/gone.ogg"), "g");

  HistoryStore store = history_load();
  auto keeps = item("keeps");
  keeps.keep_audio = true;
  keeps.audio_paths = std::vector<std::string>{recording("kept.ogg").string()};
  auto drops = item("drops");
  // The four paths cover a missing file inside the folder, a real one in a subfolder, a file
  // elsewhere, and a path that starts with the recordings folder but leaves it through "..", which
  // a plain prefix comparison would accept. The missing file comes first, so it also shows that
  // one absent file does not stop the rest.
  drops.audio_paths = std::vector<std::string>{recording("missing.ogg").string(), recording("meeting/gone.ogg").string(),
                                               outside.string(), (paths::app_paths().recordings_dir / ".." / "history.json").string()};
  ASSERT_TRUE(history_add_item(store, keeps));
  ASSERT_TRUE(history_add_item(store, drops));

  ASSERT_TRUE(history_delete_item(store, "keeps"));
  EXPECT_TRUE(fs::exists(recording("kept.ogg")));
  ASSERT_TRUE(history_delete_item(store, "drops"));
  EXPECT_FALSE(fs::exists(recording("meeting/gone.ogg")));
  EXPECT_EQ(log_.matching("[History] Deleting associated audio file: " + recording("meeting/gone.ogg").string()).size(), 1u);
  EXPECT_TRUE(fs::exists(outside)) << "a page's path outside the recordings folder is left";
  EXPECT_TRUE(fs::exists(file()));
  // The two lines belong to the outside file and the ".." path. The missing file lies inside the
  // folder and gets no such line.
  EXPECT_EQ(log_.matching("not a file inside the recordings folder").size(), 2u);
  EXPECT_TRUE(history_list_items(store).empty());
}

TEST_F(HistoryStoreTest, AnUnknownIdIsNoErrorDeletingRewritesAndUpdatesDoNotWrite) {
  HistoryStore store = history_load();
  ASSERT_TRUE(history_add_item(store, item("a")));
  const std::string before = read_file(file());
  // With the file gone, a save by any of the next four calls would bring it back, so its absence
  // proves that they wrote nothing.
  fs::remove(file());
  ASSERT_TRUE(history_set_title(store, "x", "t"));
  ASSERT_TRUE(history_update_title(store, "x", std::nullopt));
  ASSERT_TRUE(history_update_audio_paths(store, "x", {}));
  ASSERT_TRUE(history_update_postprocessing(store, "x", records::PostprocessingStatus::failed, "t", std::nullopt));
  EXPECT_FALSE(fs::exists(file()));
  // Deleting saves even when no item matched. The list did not change, so the new file has the
  // same bytes as before.
  ASSERT_TRUE(history_delete_item(store, "x"));
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(HistoryStoreTest, PostProcessingSetsThePreviewByCodePointsAndAppendsArtefactsAsGiven) {
  HistoryStore store = history_load();
  ASSERT_TRUE(history_add_item(store, item("a")));
  struct Case {
    std::string text;
    std::string preview;
  };
  // The e strings use a character of two bytes in UTF-8: e150 is 300 bytes long and its preview
  // keeps 100 characters, which is 200 bytes. A cut at 100 bytes would leave only 50 characters
  // and fail here.
  std::string e100, e150, a150;
  for (int i = 0; i < 150; ++i) {
    e150 += "\xC3\xA9";
    a150 += 'a';
    if (i < 100) e100 += "\xC3\xA9";
  }
  // "five!" shows that the dots are added even when nothing was cut off.
  for (const Case& c : {Case{"five!", "five!..."}, Case{a150, a150.substr(0, 100) + "..."}, Case{e150, e100 + "..."}}) {
    ASSERT_TRUE(history_update_postprocessing(store, "a", records::PostprocessingStatus::completed, c.text,
                                              std::vector<std::string>{"x.summary.md"}));
    const auto got = history_list_items(store).front();
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.preview, c.preview);
  }
  const auto got = history_list_items(store).front();
  EXPECT_EQ(got.postprocessing_status, records::PostprocessingStatus::completed);
  // The same item was updated three times with the same path. Paths are added to the earlier ones
  // and duplicates are kept, hence three entries.
  EXPECT_EQ(got.artifact_paths, (std::vector<std::string>{"x.summary.md", "x.summary.md", "x.summary.md"}));
}

TEST_F(HistoryStoreTest, AfterAFailedSaveTheNextChangeWritesTheWholeList) {
  HistoryStore store = history_load();
  // A folder that is not empty, standing where history.json belongs, makes the save fail while the
  // data folder itself stays usable.
  fs::create_directories(file() / "in-the-way");
  const auto failed = history_add_item(store, item("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::AppErrorKind::Io);
  EXPECT_EQ(history_list_items(store).size(), 1u) << "the change stays in memory";
  fs::remove_all(file());
  // Adding "b" saves the whole list, so "a" reaches the file too although its own save failed.
  ASSERT_TRUE(history_add_item(store, item("b")));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(HistoryStoreTest, ADamagedFileIsMovedAsideAndTheNextSaveWritesAFreshOne) {
  // This is the fixture's clock time in compact form.
  const std::string stamp = ".corrupted.20250102T030405Z";
  // The inputs are valid JSON that is not an array, JSON that breaks off, and an array whose
  // string holds a byte that is not valid UTF-8.
  for (const std::string& damaged : {std::string(R"({"id": "a"})"), std::string("[{"), std::string("[\"\xFF\"]")}) {
    SCOPED_TRACE(damaged);
    write_file(file(), damaged);
    HistoryStore store = history_load();
    EXPECT_TRUE(history_list_items(store).empty());
    // The clock stands still, so each round uses the same name and the newly moved file must
    // replace the one from the round before.
    EXPECT_EQ(read_file(paths::app_data_dir() / ("history.json" + stamp)), damaged);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(history_add_item(store, item("a")));
    EXPECT_EQ(file_ids(), std::vector<std::string>{"a"});
  }
  EXPECT_EQ(log_.matching("Quarantining and starting fresh.").size(), 3u);
}

TEST_F(HistoryStoreTest, ADamagedFileThatCannotBeMovedAsideIsNeverOverwritten) {
  write_file(file(), "{ not history");
  // A folder with something in it where the moved file would go: the move fails.
  write_file(paths::app_data_dir() / "history.json.corrupted.20250102T030405Z" / "x", "");
  HistoryStore store = history_load();
  EXPECT_EQ(log_.matching("[History] Quarantine also failed: ").size(), 1u);
  // Once the move has failed, the store refuses to save, since a save would destroy the only copy
  // of the damaged data. The item is still added in memory.
  const auto saved = history_add_item(store, item("a"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("could not be moved aside"), std::string::npos) << saved.error().display();
  EXPECT_EQ(read_file(file()), "{ not history");
  EXPECT_EQ(history_list_items(store).size(), 1u);
}

TEST_F(HistoryStoreTest, APoisonedItemsLockFailsChangesButStillLists) {
  HistoryStore store = history_load();
  ASSERT_TRUE(history_add_item(store, item("a")));
  try {
    // The exception destroys the guard during unwinding, and a guard released that way marks the
    // lock as poisoned.
    auto guard = store.items->acquire();
    throw 1;
  } catch (int) {
  }
  const auto failed = history_add_item(store, item("b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Internal state lock poisoned: items");
  // Listing recovers the inner value and logs a warning. It shows only "a", so the failed addition
  // did not touch the list.
  EXPECT_EQ(ids(history_list_items(store)), std::vector<std::string>{"a"});
  EXPECT_EQ(log_.matching("[WARN] Mutex 'items' was poisoned, recovering inner value").size(), 1u);
}

TEST_F(HistoryStoreTest, ANewItemIsStampedWithTheFractionAskedForAndThePagesHearOfIt) {
  clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                          std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(250));
  core::Slot<HistoryStore> slot("history_store", history_load());
  testing::RecordingEventSink pages;
  struct Row {
    NewItemOptions options;
    std::string timestamp;
  };
  // The first row leaves the fraction at its default and gets nine digits; the second asks for the
  // shortest form, so 250 ms is written as .250.
  const Row rows[] = {
      {{.pages = &pages}, "2025-01-02T03:04:05.250000000+00:00"},
      {{.fresh_id = false, .stamp_fraction = core::Rfc3339Fraction::shortest, .pages = &pages},
       "2025-01-02T03:04:05.250+00:00"},
  };
  for (const auto& r : rows) {
    HistoryItem made;
    made.id = "job-1";
    made.text = "a text";
    made.type = "file_upload";
    const auto stored = store_new_item(slot, made, r.options);
    ASSERT_TRUE(stored) << stored.error().text;
    // One check serves both rows: the returned id must differ from "job-1" exactly when a fresh
    // one was asked for.
    EXPECT_EQ(*stored != "job-1", r.options.fresh_id);
    const auto listed = history_list_items(*slot.acquire());
    EXPECT_EQ(listed.front().id, *stored);
    EXPECT_EQ(listed.front().timestamp, r.timestamp);
    EXPECT_EQ(listed.front().preview, "a text...");
  }
  // Each of the two rows sends one event.
  EXPECT_EQ(pages.named("history-updated").size(), 2U);
}

}  // namespace
}  // namespace kelvra::state
