/*
 * Writes the JSON constants below into the recordings folder and builds history items that point
 * at them. A test takes an item from full_item or plain_item, changes it as needed, passes it to
 * add and then runs a command on slot_. Writing the files does not list the item: until add is
 * called, the history knows nothing of it. Afterwards stored fetches what the command left in the
 * history, while log_ and events_ hold what it reported.
 */
#pragma once
// A small recording folder for the transcript commands: talk.ogg in the recordings folder with
// its diarized transcript (three speakers, four turns), word timings for the first three turns,
// the user's corrections (1 merged into 0; 0 named Alice, 2 Bob), a summary and chapters.

#include <memory>
#include <string>
#include <vector>

#include "commands/history.hpp"
#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands::fixture {

// The word "lost" lies inside the second turn (8.0 to 10.0) but has no speaker, and it is absent
// from the corrected text that the speaker edits produce. The speaking times are independent of
// the turns: speaker 0 has 10.0 s, although its turns last 2.5 + 2.0 = 4.5 s.
inline constexpr const char* kDiarized = R"({
  "audio_file": "talk.ogg", "duration_sec": 14.5, "timing_offset_sec": 0.5,
  "speakers": [{"id": 0, "total_speaking_time_sec": 10.0}, {"id": 1, "total_speaking_time_sec": 4.0},
               {"id": 2, "total_speaking_time_sec": 3.0}],
  "turns": [{"speaker": 0, "start_time": 5.5, "end_time": 8.0, "text": "Hello there."},
            {"speaker": 1, "start_time": 8.0, "end_time": 10.0, "text": "Yes."},
            {"speaker": 2, "start_time": 10.5, "end_time": 12.0, "text": "Hi Bob here."},
            {"speaker": 0, "start_time": 12.0, "end_time": 14.0, "text": "Bye."}],
  "words": [{"text": "Hello", "start": 5.5, "speaker": 0, "reason": "overlap"},
            {"text": "there.", "start": 6.0, "speaker": 0, "reason": "overlap"},
            {"text": "Yes.", "start": 8.25, "speaker": 1, "reason": "overlap"},
            {"text": "lost", "start": 9.0, "reason": "none"},
            {"text": "Hi", "start": 10.75, "speaker": 2, "reason": "overlap"},
            {"text": "Bob", "start": 11.0, "speaker": 2, "reason": "overlap"},
            {"text": "here.", "start": 11.25, "speaker": 2, "reason": "overlap"},
            {"text": "Bye.", "start": 12.5, "speaker": 0, "reason": "overlap"}]
})";

// Groups match turns by position: three groups holding 2 + 1 + 1 = 4 words, and none for the
// fourth turn. The third group has only the first word of its turn.
inline constexpr const char* kWordTimestamps =
    R"([[{"text":"Hello","start":5.5},{"text":"there.","start":6.0}],[{"text":"Yes.","start":8.25}],[{"text":"Hi","start":10.75}]])";

// The last three entries are malformed: 1.5 and -1 are no speaker ids, and the last merge_into is
// a string. None of them counts among the corrections listed at the top.
inline constexpr const char* kCorrections = R"({"changes": [
  {"speaker_id": 0, "new_name": "Alice"}, {"speaker_id": 1, "new_name": "Al", "merge_into": 0},
  {"speaker_id": 2, "new_name": "Bob"}, {"speaker_id": 1.5, "new_name": "X"}, {"speaker_id": -1, "new_name": "Y"},
  {"speaker_id": 2, "merge_into": "0"}]})";

class TranscriptFolder : public ::testing::Test {
 protected:
  void SetUp() override { slot_ = std::make_unique<HistorySlot>("history_store", state::history_load()); }

  std::filesystem::path recordings() const { return paths::app_paths().recordings_dir; }
  // Gives a string because history items keep their paths as strings.
  std::string rec(const std::string& name) const { return (recordings() / name).string(); }

  // Writes the whole fixture for the base name and returns the item listing it.
  records::HistoryItem full_item(const std::string& id, const std::string& base = "talk") {
    testing::write_file(rec(base + ".ogg"), "opus");
    testing::write_file(rec(base + ".diarized.json"), kDiarized);
    testing::write_file(rec(base + ".word-timestamps.json"), kWordTimestamps);
    testing::write_file(rec(base + ".speaker-corrections.json"), kCorrections);
    testing::write_file(rec(base + ".summary.json"), R"({"title": "Weekly", "topics": "budget, hiring, ,roadmap"})");
    // Ranks below summary.json, so this text must not appear as the summary while both are listed.
    testing::write_file(rec(base + ".summary.md"), "# not this one");
    testing::write_file(rec(base + ".chapters.json"), R"([{"title": "Intro", "description": null, "time": "01:30"}])");
    auto item = plain_item(id);
    item.audio_paths = std::vector<std::string>{rec(base + ".ogg")};
    // The word timings are left out of this list although the file exists. The commands find them
    // all the same, so they do not depend on an entry here.
    item.artifact_paths = std::vector<std::string>{rec(base + ".diarized.json"), rec(base + ".speaker-corrections.json"),
                                                   rec(base + ".summary.json"), rec(base + ".summary.md"),
                                                   rec(base + ".chapters.json")};
    return item;
  }
  // Leaves audio_paths and artifact_paths unset, which is not the same as an empty list: the
  // pipeline status differs between the two.
  static records::HistoryItem plain_item(const std::string& id) {
    records::HistoryItem item;
    item.id = id;
    item.timestamp = "2025-01-02T03:04:05Z";
    item.text = "text";
    item.preview = "text...";
    item.type = "meeting";
    return item;
  }
  // Adding an item with a known id makes later lookups see the new version, which tests use to
  // change an item. A failed assertion leaves only this function, not the test that called it.
  void add(const records::HistoryItem& item) { ASSERT_TRUE(state::history_add_item(*slot_->acquire(), item)); }
  records::HistoryItem stored(const std::string& id) {
    for (auto& i : state::history_list_items(*slot_->acquire()))
      if (i.id == id) return i;
    // An unknown id gives a default item, so it shows as empty fields in the checks of the caller.
    return {};
  }

  // Members are destroyed from the last to the first, so the history slot goes before the sink,
  // the log capture and the data root.
  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  testing::RecordingEventSink events_;
  std::unique_ptr<HistorySlot> slot_;
};

}  // namespace kelvra::commands::fixture
