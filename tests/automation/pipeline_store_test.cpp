// The pipeline store over a temporary data folder: the built-ins on a first start, the
// refresh of stored built-ins, damaged files, and what save and delete do to the list.

#include "automation/pipeline_store.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::automation {
namespace {

namespace fs = std::filesystem;
using records::Pipeline;
using records::PipelineStepType;

std::vector<std::string> ids(const std::vector<Pipeline>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// Goes to the disk rather than the store, so a test can tell what was written from what is only in
// memory. Text that does not parse fails the test and gives an empty list.
std::vector<Pipeline> read_back(const fs::path& path) {
  auto parsed = json::from_text<std::vector<Pipeline>>(testing::read_file(path));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed.value_or(std::vector<Pipeline>{});
}

// Everything not passed in is fixed, so two calls with the same arguments compare equal.
// is_builtin keeps its default, which is what lets these pipelines be deleted.
Pipeline user_pipeline(std::string id, std::string name = "Mine") {
  Pipeline p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.steps.push_back({"s1", PipelineStepType::export_, true, nlohmann::json::object()});
  p.created_at = "2024-01-01T00:00:00+00:00";
  p.updated_at = p.created_at;
  return p;
}

// The order matters: it is the order the defaults are written in, and the tests below index by it,
// so on_disk[2] is the full meeting.
const std::vector<std::string> kBuiltinIds = {"builtin-transcription-only", "builtin-transcribe-diarize",
                                              "builtin-full-meeting", "builtin-translate"};

// load_pipeline_store takes no path, so the temporary root has to be in place before a test loads
// anything.
class PipelineStoreTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  fs::path path() const { return pipelines_path(); }
  // Makes the folder first, since a test may write its file before any load has created it.
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    testing::write_file(path(), text);
  }
};

TEST_F(PipelineStoreTest, FirstStartWritesTheFourBuiltinsWithOneTimestampAndFreshStepIds) {
  PipelineStore store = load_pipeline_store();
  const auto on_disk = read_back(path());
  EXPECT_EQ(ids(on_disk), kBuiltinIds);
  // Equal down to step ids and times, so the list in memory is the very one written, not a second
  // set built alongside it.
  EXPECT_EQ(on_disk, list_pipelines(store));
  EXPECT_EQ(log.matching("[PipelineStore] No pipelines.json found, creating default pipelines.").size(), 1u);

  std::set<std::string> step_ids;
  std::size_t steps = 0;
  for (const auto& p : on_disk) {
    EXPECT_TRUE(p.is_builtin);
    EXPECT_EQ(p.is_default, p.id == "builtin-transcription-only");
    EXPECT_EQ(p.created_at, on_disk[0].created_at);
    EXPECT_EQ(p.updated_at, p.created_at);
    for (const auto& s : p.steps) {
      EXPECT_TRUE(s.enabled);
      EXPECT_EQ(s.config, nlohmann::json::object());
      EXPECT_EQ(s.id.size(), 36u);
      step_ids.insert(s.id);
      ++steps;
    }
  }
  // The set drops duplicates, so equal counts mean that no two steps share an id, even across
  // different pipelines.
  EXPECT_EQ(step_ids.size(), steps);
  using T = PipelineStepType;
  EXPECT_EQ(on_disk[2].name, "Full Meeting");
  EXPECT_EQ(on_disk[2].description,
            "Complete meeting processing: diarization, speaker stats, summary, and chapters.");
  std::vector<T> full;
  for (const auto& s : on_disk[2].steps) full.push_back(s.type);
  EXPECT_EQ(full, (std::vector<T>{T::transcribe, T::diarize, T::speaker_statistics, T::summarize, T::topic_chapters}));
  // The file is the indented form, keys in record order.
  const std::string text = testing::read_file(path());
  // rfind limited to position 0 can match only at the start of the text, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"builtin-transcription-only\",\n    \"name\"", 0), 0u) << text;

  // Two calls never share a step id.
  std::set<std::string> again;
  for (const auto& p : builtin_pipelines())
    for (const auto& s : p.steps) again.insert(s.id);
  // Ids are made anew on each call, so a step id from an earlier build cannot be used to find the
  // same step in a later one.
  for (const auto& id : again) EXPECT_FALSE(step_ids.contains(id));
}

TEST_F(PipelineStoreTest, StoredBuiltinsAreRefreshedInPlaceAndUserPipelinesKeepTheirPlaces) {
  auto builtins = builtin_pipelines();
  builtins[0].steps[0].enabled = false;  // a built-in the user changed in the file
  builtins[0].created_at = "2020-01-01T00:00:00+00:00";
  Pipeline taken = user_pipeline("builtin-full-meeting", "My meeting");  // took a built-in's id, not built-in
  // Four of the five entries carry a built-in's id, counting the user's own; builtin-translate is
  // left out to see it added.
  std::vector<Pipeline> stored = {builtins[0], user_pipeline("u1"), builtins[1], taken, user_pipeline("u2")};
  write(json::to_pretty(stored));

  PipelineStore store = load_pipeline_store();
  const auto list = list_pipelines(store);
  // The first and third entries are replaced where they stand, u1 and u2 do not move, and the
  // missing builtin-translate goes to the end. The taken id counts as present, so no second
  // builtin-full-meeting is added.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"builtin-transcription-only", "u1", "builtin-transcribe-diarize",
                                                 "builtin-full-meeting", "u2", "builtin-translate"}));
  // Nothing of the stored built-in survives the refresh: the switched-off step is on again, and
  // the time and step ids are new.
  EXPECT_TRUE(list[0].steps[0].enabled);
  EXPECT_NE(list[0].created_at, "2020-01-01T00:00:00+00:00");
  EXPECT_NE(list[0].steps[0].id, builtins[0].steps[0].id);
  // An entry that is not flagged built-in is left whole, even under a built-in's id.
  EXPECT_EQ(list[3], taken);
  EXPECT_EQ(list[1], user_pipeline("u1"));
  EXPECT_EQ(read_back(path()), list);
  // The count is of the entries read from the file, before the missing built-in makes them six.
  EXPECT_EQ(log.matching("[PipelineStore] Loaded 5 pipelines from ").size(), 1u);
}

TEST_F(PipelineStoreTest, DamagedFilesAreSetAsideAndTheDefaultsWritten) {
  // An object where a list belongs, a text cut short, and well-formed JSON whose entry lacks
  // fields: one bad entry is enough to set the whole file aside.
  for (const std::string text : {"{}", "[{\"id\": \"x\", \"name\": ", "[{\"id\":\"x\"}]"}) {
    SCOPED_TRACE(text);
    write(text);
    // Removes the copy set aside in the previous round, which would otherwise make the count below
    // two.
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path() != path()) fs::remove_all(e.path());
    log.sink().clear();
    PipelineStore store = load_pipeline_store();
    EXPECT_EQ(ids(list_pipelines(store)), kBuiltinIds);
    EXPECT_EQ(ids(read_back(path())), kBuiltinIds);
    auto lines = log.matching("[PipelineStore] Failed to load pipelines: Failed to parse pipelines JSON: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::LogLevel::Error);
    EXPECT_NE(lines[0].message.find(". Quarantining and creating defaults."), std::string::npos);
    std::size_t quarantined = 0;
    for (const auto& e : fs::directory_iterator(path().parent_path())) {
      // Only the start of the name is compared, as this test does not fix the clock.
      if (e.path().filename().string().starts_with("pipelines.json.corrupted.")) {
        ++quarantined;
        EXPECT_EQ(testing::read_file(e.path()), text);
      }
    }
    EXPECT_EQ(quarantined, 1u);
  }
}

TEST_F(PipelineStoreTest, SaveReplacesInPlaceKeepsIsBuiltinAndFillsCreatedAt) {
  testing::ScopedFakeClock clock;
  PipelineStore store = load_pipeline_store();
  // Set after the load, so the time expected below can come only from the save and not from the
  // creation of the built-ins.
  clock->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(5) +
                                std::chrono::milliseconds(120));

  Pipeline fresh = user_pipeline("new");
  // An empty created_at takes the save time: 5 hours and 120 ms into 4 March gives 05:00:00.120 in
  // both fields. The updated_at sent along is overwritten.
  fresh.created_at.clear();
  fresh.is_builtin = true;  // a new pipeline keeps the flag it was sent with
  ASSERT_TRUE(save_pipeline_to_store(store, fresh));
  auto found = find_pipeline(store, "new");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->updated_at, "2025-03-04T05:00:00.120+00:00");
  EXPECT_EQ(found->created_at, found->updated_at);
  EXPECT_TRUE(found->is_builtin);
  // The flag kept from the caller has effect at once: the new pipeline is refused deletion like
  // the shipped ones.
  EXPECT_EQ(delete_pipeline_from_store(store, "new").error(), "Cannot delete a built-in pipeline.");

  Pipeline changed = *find_pipeline(store, "builtin-translate");
  changed.name = "Renamed";
  changed.is_builtin = false;  // ignored for an existing id
  ASSERT_TRUE(save_pipeline_to_store(store, changed));
  const auto list = read_back(path());
  // The changed pipeline keeps fourth place, while the new id was appended after the built-ins.
  EXPECT_EQ(ids(list), (std::vector<std::string>{kBuiltinIds[0], kBuiltinIds[1], kBuiltinIds[2], kBuiltinIds[3], "new"}));
  EXPECT_EQ(list[3].name, "Renamed");
  // The stored flag wins over the one sent, so saving a built-in with the flag off does not open
  // it to deletion.
  EXPECT_TRUE(list[3].is_builtin);
  EXPECT_EQ(log.matching("[PipelineStore] Pipeline saved successfully.").size(), 2u);
  // Ids are matched with case.
  EXPECT_FALSE(find_pipeline(store, "BUILTIN-TRANSLATE"));
}

TEST_F(PipelineStoreTest, DeleteRemovesUserPipelinesOnly) {
  PipelineStore store = load_pipeline_store();
  ASSERT_TRUE(save_pipeline_to_store(store, user_pipeline("a", "First")));
  ASSERT_TRUE(save_pipeline_to_store(store, user_pipeline("b", "Second")));
  EXPECT_EQ(delete_pipeline_from_store(store, "nope").error(), "Pipeline 'nope' not found.");
  EXPECT_EQ(delete_pipeline_from_store(store, "builtin-translate").error(), "Cannot delete a built-in pipeline.");
  ASSERT_TRUE(delete_pipeline_from_store(store, "a"));
  // The log gives the pipeline's name, although the deletion goes by id.
  EXPECT_EQ(log.matching("[PipelineStore] Deleted pipeline: First").size(), 1u);
  auto expected = kBuiltinIds;
  expected.push_back("b");
  // Also shows that the two refused deletions above took nothing from the file.
  EXPECT_EQ(ids(read_back(path())), expected);
}

TEST_F(PipelineStoreTest, WriteFailuresKeepTheChangeInMemory) {
  PipelineStore store = load_pipeline_store();
  // Redirected only after the load, so the defaults are written normally and just the next save
  // fails.
  store.path = root.root() / "no-such-folder" / "sub" / "pipelines.json";
  fs::create_directories(store.path.parent_path().parent_path());
  // A plain file stands where the parent folder should be, so the write fails whatever rights the
  // user has.
  testing::write_file(store.path.parent_path(), "a file where the folder should be");
  auto saved = save_pipeline_to_store(store, user_pipeline("x"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to write pipelines file: ")) << saved.error();
  // The list is changed before the write and not rolled back, so a caller that gets the error
  // still finds the pipeline in this store. The job queue differs: it refuses a job it cannot
  // save.
  EXPECT_TRUE(find_pipeline(store, "x"));
}

}  // namespace
}  // namespace kelvra::automation
