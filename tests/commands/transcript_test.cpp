// The transcript commands over a small recording folder.

#include "commands/transcript.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "transcript_fixture.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using fixture::TranscriptFolder;
using testing::read_file;
using testing::write_file;

// The result is compared with to_compact output as it is, with no newline added.
std::string golden(const std::string& name) { return read_file(std::string(KELVRA_COMMANDS_GOLDEN) + "/" + name); }

// Exists for its name: TEST_F uses the class name as the name of the test suite.
class Transcript : public TranscriptFolder {};

TEST_F(Transcript, TheBundleOfADiarizedItemMatchesTheGoldenResult) {
  add(full_item("m"));
  const auto data = get_transcript_data(*slot_, "m");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(json::to_compact(*data), golden("transcript_data.json"));
  // Fewer groups than turns is accepted: the fourth turn has no word timings and the bundle still
  // loads.
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Loaded 3 word groups for 4 turns").size(), 1u);
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Applying timing offset correction: 0.500s").size(), 1u);

  // The word timings as stored, without the offset.
  const auto words = get_word_timestamps(*slot_, "m");
  ASSERT_TRUE(words) << words.error();
  ASSERT_EQ(words->size(), 3u);
  // 8.25 is the number in the file. The 0.5 s offset belongs to the bundle and is not applied by
  // this command.
  EXPECT_EQ((*words)[1][0].start, 8.25);
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Loaded word timestamps for m: 3 groups, 4 words").size(), 1u);
}

TEST_F(Transcript, AnItemWithoutDiarizationAndTheSummaryFallBacks) {
  write_file(rec("x.summary.md"), "markdown");
  write_file(rec("x.summary.txt"), "plain");
  write_file(rec("y.summary.json"), "[1, 2]");
  struct Case {
    std::optional<std::vector<std::string>> artifacts;
    std::optional<std::string> summary;
    std::string status;
  };
  const std::string all_false = R"({"chapters":false,"diarized":false,"speaker_corrected":false,"summarized":false,"transcribed":true})";
  const std::string summarized = R"({"chapters":false,"diarized":false,"speaker_corrected":false,"summarized":true,"transcribed":true})";
  // An unset artifact list reports only "transcribed", an empty one reports all five flags. For
  // the summary, json comes before md and md before txt, whatever the order in the list:
  // x.summary.txt stands first in the fourth row and "markdown" still wins. A listed file that is
  // gone is passed over, as in the third row. A summary.json that holds an array instead of an
  // object is returned as its raw text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"transcribed":true})"},
      {std::vector<std::string>{}, std::nullopt, all_false},
      {std::vector<std::string>{rec("gone.summary.json"), rec("x.summary.md")}, "markdown", summarized},
      {std::vector<std::string>{rec("x.summary.txt"), rec("x.summary.md")}, "markdown", summarized},
      {std::vector<std::string>{rec("x.summary.txt")}, "plain", summarized},
      {std::vector<std::string>{rec("y.summary.json"), rec("x.summary.md")}, "[1, 2]", summarized},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids run from "0" to "5". As n is raised here, the number in a failure message below is
    // one higher than the id of its item.
    auto item = plain_item(std::to_string(n++));
    item.artifact_paths = c.artifacts;
    item.duration_sec = 3.5f;
    add(item);
    const auto data = get_transcript_data(*slot_, item.id);
    ASSERT_TRUE(data) << data.error();
    EXPECT_FALSE(data->has_diarization);
    EXPECT_EQ(data->audio_file, "");
    // Without a diarized transcript the duration comes from the history item, while the audio file
    // name stays empty.
    EXPECT_EQ(data->duration_sec, 3.5f);
    EXPECT_TRUE(data->speakers.empty() && data->turns.empty());
    EXPECT_EQ(data->summary_text, c.summary) << n;
    EXPECT_EQ(data->chapters_json, std::nullopt);
    EXPECT_EQ(json::write_compact(json::to_value(data->pipeline_status)), c.status) << n;
  }
  // The fields of the record come in a fixed order that is not alphabetical, unlike the keys of
  // the pipeline status. Only the start is compared, since the loop has checked the values.
  const std::string start = R"({"has_diarization":false,"audio_file":"","duration_sec":3.5,"speakers":[],"turns":[],)";
  EXPECT_EQ(json::to_compact(*get_transcript_data(*slot_, "0")).substr(0, start.size()), start);
}

TEST_F(Transcript, ReadFailures) {
  auto item = plain_item("d");
  // The second path exists once full_item has written its files, yet the command stops at the
  // first. A missing diarized file is an error, whereas a missing summary falls through to the
  // next one.
  item.artifact_paths = std::vector<std::string>{rec("missing.diarized.json"), rec("talk.diarized.json")};
  // Called for the files it writes; the returned item is dropped and never listed.
  full_item("unused");
  add(item);
  EXPECT_EQ(get_transcript_data(*slot_, "d").error(),
            "Failed to read diarized transcript at " + rec("missing.diarized.json") + ": No such file or directory (os error 2)");
  write_file(rec("bad.diarized.json"), "{");
  item.artifact_paths = std::vector<std::string>{rec("bad.diarized.json")};
  add(item);
  // rfind with position 0 matches only at the start of the string, so this is a prefix check that
  // leaves the parser's own words open.
  EXPECT_EQ(get_transcript_data(*slot_, "d").error().rfind("Failed to parse diarized transcript: ", 0), 0u);
  EXPECT_EQ(get_transcript_data(*slot_, "zz").error(), "History item 'zz' not found");
  // The broken diarized file does not matter here: this command reports the missing timings file
  // and no parse error.
  EXPECT_EQ(get_word_timestamps(*slot_, "d").error(),
            "No word-timestamps.json found for this history item. This recording may not have word-level timestamp data.");
}

TEST_F(Transcript, SpeakerEditsWriteTheCorrectedTranscriptAndTheCorrectionsFile) {
  auto item = full_item("m");
  add(item);
  std::vector<records::SpeakerNameChange> changes(3);
  changes[0].speaker_id = 0;
  changes[0].new_name = "Alice";
  changes[1].speaker_id = 1;
  changes[1].new_name = "Al";
  // The merge outweighs the name in the same change, so "Al" is kept in the corrections file but
  // does not appear in the transcript.
  changes[1].merge_into = 0;
  changes[2].speaker_id = 2;
  changes[2].new_name = "Bob";
  changes[2].role = "Host";
  ASSERT_TRUE(update_speaker_names(*slot_, "m", changes));

  // Speaker 1 is merged into 0, so the first two turns form one block under Alice and the second
  // line has only its time. A blank line separates blocks of different speakers. Times are cut to
  // whole seconds: 5.5 gives 00:05 and 10.5 gives 00:10.
  const std::string corrected = "[00:05] Alice: Hello there.\n[00:08] Yes.\n\n[00:10] Bob: Hi Bob here.\n\n[00:12] Alice: Bye.\n";
  EXPECT_EQ(read_file(rec("talk.corrected-transcript.txt")), corrected);
  // Replaces the corrections file of the fixture as a whole. Keys are sorted, unset fields such as
  // role are left out, and the file ends without a newline.
  EXPECT_EQ(read_file(rec("talk.speaker-corrections.json")),
            "{\n  \"changes\": [\n    {\n      \"new_name\": \"Alice\",\n      \"speaker_id\": 0\n    },\n"
            "    {\n      \"merge_into\": 0,\n      \"new_name\": \"Al\",\n      \"speaker_id\": 1\n    },\n"
            "    {\n      \"new_name\": \"Bob\",\n      \"role\": \"Host\",\n      \"speaker_id\": 2\n    }\n  ]\n}");
  const auto after = stored("m");
  EXPECT_EQ(after.text, corrected);
  EXPECT_EQ(after.preview, records::short_preview(corrected));
  EXPECT_EQ(after.postprocessing_status, records::PostprocessingStatus::completed);
  auto expected_paths = *item.artifact_paths;
  expected_paths.push_back(rec("talk.corrected-transcript.txt"));
  // full_item has already listed the corrections file, so its path is in the list twice after the
  // edit: new paths are appended without looking for an earlier entry.
  expected_paths.push_back(rec("talk.speaker-corrections.json"));
  EXPECT_EQ(after.artifact_paths, expected_paths);

  // The bundle now reads the edits back.
  EXPECT_EQ(get_transcript_data(*slot_, "m")->pipeline_status.at("speaker_corrected"), true);

  auto bare = plain_item("bare");
  add(bare);
  EXPECT_EQ(update_speaker_names(*slot_, "bare", changes).error(), "No diarized transcript found for this item");
}

// The meeting of the page tests: turns with their text, no word timings. Renaming a speaker
// rebuilds the text from the turns instead of emptying it.
TEST_F(Transcript, SpeakerEditsOfATranscriptWithoutWordTimingsKeepItsText) {
  // There is no "words" key, so the text of the turns is the only source for the rebuilt
  // transcript.
  testing::write_file(rec("standup.diarized.json"), R"({
    "audio_file": "standup.ogg", "duration_sec": 75.0,
    "speakers": [{"id": 0, "total_speaking_time_sec": 40.0}, {"id": 1, "total_speaking_time_sec": 20.0}],
    "turns": [{"speaker": 0, "start_time": 1.0, "end_time": 30.0, "text": "Good morning, the release is on track."},
              {"speaker": 1, "start_time": 31.0, "end_time": 50.0, "text": "The tests pass on every machine."},
              {"speaker": 0, "start_time": 62.0, "end_time": 74.0, "text": "Then we ship on Monday."}]})");
  auto item = plain_item("meeting-standup");
  item.text = "Good morning, the release is on track.";
  item.artifact_paths = std::vector<std::string>{rec("standup.diarized.json")};
  add(item);
  std::vector<records::SpeakerNameChange> changes(1);
  changes[0].speaker_id = 0;
  changes[0].new_name = "Dana";
  ASSERT_TRUE(update_speaker_names(*slot_, "meeting-standup", changes));

  const std::string corrected = read_file(rec("standup.corrected-transcript.txt"));
  // Only speaker 0 is renamed. Speaker 1 has no name to show and appears under the label made from
  // its id, SPEAKER_1.
  for (const char* part : {"Dana: Good morning, the release is on track.", "SPEAKER_1: The tests pass on every machine.",
                           "Dana: Then we ship on Monday."}) {
    EXPECT_NE(corrected.find(part), std::string::npos) << corrected;
  }
  const auto after = stored("meeting-standup");
  EXPECT_EQ(after.text, corrected);
  // A preview of only "..." would mean that it was made from an empty text.
  EXPECT_NE(after.preview, "...");

  // Nothing at all to rebuild from: the item keeps the text it had.
  testing::write_file(rec("empty.diarized.json"), R"({"audio_file": "empty.ogg", "duration_sec": 1.0})");
  auto bare = plain_item("empty");
  bare.artifact_paths = std::vector<std::string>{rec("empty.diarized.json")};
  add(bare);
  ASSERT_TRUE(update_speaker_names(*slot_, "empty", changes));
  EXPECT_EQ(stored("empty").text, "text");
}

TEST_F(Transcript, SuggestionsAreReadKeyByKeyFromAFencedAnswer) {
  auto item = plain_item("s");
  add(item);
  // An item with no suggestions file gets an empty result, not an error.
  EXPECT_TRUE(get_speaker_suggestions(*slot_, "s")->merges.empty());

  // The JSON sits between prose and a code fence and has to be cut out first. Two parts have the
  // wrong type: a speaker_map entry that is a string and companies that is no list. Those come out
  // empty, while merges and mentioned_names are still read.
  write_file(rec("talk.core-speaker-correction.json"),
             "Sure, here you go:\n```json\n"
             R"({"speaker_map": {"SPEAKER_0": "not an object"}, "merges": [{"from": "SPEAKER_1", "to": "SPEAKER_0", "reason": "same voice"}],)"
             R"( "mentioned_names": ["Ann"], "companies": "Acme"})"
             "\n```\nAnything else?");
  item.artifact_paths = std::vector<std::string>{rec("talk.core-speaker-correction.json")};
  add(item);
  const auto got = get_speaker_suggestions(*slot_, "s");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->merges.size(), 1u);
  EXPECT_EQ(got->merges[0].reason, "same voice");
  EXPECT_TRUE(got->speaker_map.empty());
  EXPECT_EQ(got->mentioned_names, std::vector<std::string>{"Ann"});
  EXPECT_TRUE(got->companies.empty());

  write_file(rec("talk.core-speaker-correction.json"), "no json at all");
  EXPECT_TRUE(get_speaker_suggestions(*slot_, "s")->merges.empty());
  // An unreadable answer is logged but still gives an empty result. The count of 1 also shows that
  // the fenced answer above caused no such message.
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Failed to parse speaker suggestions: ").size(), 1u);
}

TEST_F(Transcript, SpeakerSamplesUseTheDiarizersOwnSpeakers) {
  add(full_item("m"));
  const auto samples = get_speaker_samples(*slot_, "m");
  ASSERT_TRUE(samples) << samples.error();
  // The corrections of the fixture merge speaker 1 into 0, yet three speakers come back, so the
  // samples ignore the corrections.
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0].speaker_id, 0u);
  ASSERT_EQ((*samples)[0].segments.size(), 2u);
  // Speaker 0 speaks from 5.5 to 8.0 and from 12.0 to 14.0. The start is the stored one, without
  // the 0.5 s offset.
  EXPECT_EQ((*samples)[0].segments[0].start, 5.5f) << "2.5 s before 2 s";
  EXPECT_EQ((*samples)[1].speaker_id, 1u) << "no merges";
}

// Only the last extension is taken off the audio name: talk.part1.ogg gives talk.part1. Cutting at
// the first dot would give both recordings the base "talk", and the second save would overwrite
// the first.
TEST_F(Transcript, ManualArtefactsOfDottedRecordingsStayApart) {
  for (const char* id : {"1", "2"}) {
    auto item = plain_item(std::string("p") + id);
    item.audio_paths = std::vector<std::string>{rec(std::string("talk.part") + id + ".ogg")};
    write_file(item.audio_paths->front(), "opus");
    // Starts as failed so that the change to completed made by the save can be seen.
    item.postprocessing_status = records::PostprocessingStatus::failed;
    add(item);
  }
  const auto saved = save_transcript_artifact(*slot_, events_, "p1", "summary", "one");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(save_transcript_artifact(*slot_, events_, "p2", "summary", "two"));
  EXPECT_EQ(read_file(rec("talk.part1.summary.md")), "one");
  EXPECT_EQ(read_file(rec("talk.part2.summary.md")), "two");
  EXPECT_FALSE(fs::exists(rec("talk.summary.md")));
  ASSERT_TRUE(save_transcript_artifact(*slot_, events_, "p1", "summary", "one again"));
  const auto p1 = stored("p1");
  // Saving twice overwrites the one file but adds its path a second time.
  EXPECT_EQ(p1.artifact_paths, (std::vector<std::string>{rec("talk.part1.summary.md"), rec("talk.part1.summary.md")}));
  EXPECT_EQ(p1.postprocessing_status, records::PostprocessingStatus::completed);
  EXPECT_EQ(p1.text, "text");
  const auto sent = events_.named("history-updated");
  // Three successful saves give three events, two for p1 and one for p2. They carry no data, so a
  // listener has to fetch the history itself.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, "null");
  EXPECT_FALSE(sent[0].label.has_value());
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Saved manual summary artifact to " + rec("talk.part1.summary.md")).size(), 2u);

  // Read back by the bundle of the same recording only.
  EXPECT_EQ(get_transcript_data(*slot_, "p2")->summary_text, std::optional<std::string>("two"));
}

TEST_F(Transcript, ChaptersAreCutOutOfTheAnswerAndNormalised) {
  auto item = plain_item("c");
  // The item has no audio path, so the base name comes from this artifact: without
  // ".diarized.json" it is meeting_1.
  item.artifact_paths = std::vector<std::string>{rec("meeting_1.diarized.json")};
  write_file(rec("meeting_1.diarized.json"), "{}");
  add(item);
  ASSERT_TRUE(save_transcript_artifact(*slot_, events_, "c", "chapters",
                                       "Here:\n```json\n{\"chapters\": [{\"title\": \"A\", \"time\": \"2:05:10\"}]}\n```"));
  // The array is taken out of its "chapters" wrapper and stored on its own. The time "2:05:10"
  // becomes the number 2 * 60 + 5 = 125.0; the last part does not count.
  EXPECT_EQ(read_file(rec("meeting_1.chapters.json")), "[\n  {\n    \"time\": 125.0,\n    \"title\": \"A\"\n  }\n]");
}

TEST_F(Transcript, ArtefactErrorsComeInTheOrderOfTheChecks) {
  add(plain_item("none"));
  auto item = plain_item("a");
  item.audio_paths = std::vector<std::string>{rec("x.ogg")};
  add(item);
  const std::string no_base = "Cannot determine artifact path: no audio or artifact paths on history item";
  EXPECT_EQ(save_transcript_artifact(*slot_, events_, "none", "summary", "x").error(), no_base);
  // Both the base path and the type are wrong here, and the base path error wins, so that check
  // comes before the one on the type. The type is case-sensitive, as the next call shows.
  EXPECT_EQ(save_transcript_artifact(*slot_, events_, "none", "Summary", "x").error(), no_base);
  EXPECT_EQ(save_transcript_artifact(*slot_, events_, "a", "Summary", "x").error(), "Unknown artifact type: Summary");
  EXPECT_EQ(save_transcript_artifact(*slot_, events_, "zz", "summary", "x").error(), "History item 'zz' not found");
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(Transcript, APagePathOutsideTheRecordingsFolderIsNotWritten) {
  testing::TempDir elsewhere;
  auto item = plain_item("o");
  item.audio_paths = std::vector<std::string>{(elsewhere.path() / "talk.ogg").string()};
  add(item);
  // The target is derived from the item's audio path, so an item that points outside the
  // recordings folder would lead the write there. The write comes first: when it fails, no path is
  // added to the item and no event is sent.
  const auto failed = save_transcript_artifact(*slot_, events_, "o", "summary", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to write artifact: ", 0), 0u);
  EXPECT_TRUE(testing::entry_names(elsewhere.path()).empty());
  EXPECT_FALSE(stored("o").artifact_paths.has_value());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(Transcript, TextFilesGoOnlyWhereASaveDialogPointed) {
  testing::TempDir dir;
  const fs::path chosen = dir.path() / "new-folder" / "notes.txt";
  SaveDialogPathList dialogs;
  const auto refused = write_text_file_at_path(dialogs, chosen.string(), "text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Write failed: ", 0), 0u);
  // The refusal comes before any folder is made, so a refused path leaves nothing on disk.
  EXPECT_FALSE(fs::exists(chosen.parent_path()));

  dialogs.remember(chosen);
  // The extra "." still matches the remembered path, so paths are not compared as plain text. The
  // missing new-folder is created along the way.
  ASSERT_TRUE(write_text_file_at_path(dialogs, (dir.path() / "new-folder" / "." / "notes.txt").string(), "text"));
  EXPECT_EQ(read_file(chosen), "text");
  // Permission is for the one file that was remembered: another name under the same temporary
  // folder is refused.
  EXPECT_FALSE(write_text_file_at_path(dialogs, (dir.path() / "other.txt").string(), "x"));
}

}  // namespace
}  // namespace kelvra::commands
