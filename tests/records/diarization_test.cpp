/*
 * Checks how diarization records are read from JSON, written back, and reduced to samples per
 * speaker. Golden files fix the exact bytes of the transcript and the debug report, while tables
 * and small literals cover reader errors and edge values. The writers treat numbers that are not
 * finite in two ways: the debug report turns them into null, whereas the transcript and word
 * timestamp writers fail and name the place.
 */
#include "records/diarization.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "records_test_helpers.hpp"

namespace kelvra::records {
namespace {

using test::golden;

// An empty string means that the text was read. Dropping the record gives every instantiation the
// same signature, so readers of different types fit in one table.
template <class T>
std::string error_of(const char* text) {
  auto read = json::from_text<T>(text);
  return read ? std::string() : read.error();
}

TEST(Diarization, DiarizedFileRoundTripsByteForByteWithoutTurnWords) {
  const std::string file = golden("diarization_transcript.json");
  auto t = json::from_text<DiarizedTranscript>(file);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->transcript_by_speaker.at(99), "ok");
  EXPECT_FALSE(t->words[1].speaker);
  EXPECT_FALSE(t->words[0].overlap_details);
  EXPECT_TRUE(t->turn_words.empty());
  // The file was read without turn words. Setting some before writing proves that the writer
  // leaves them out, since the output must still equal the file.
  t->turn_words = {{{"hi", 0.5F}}, {{"ok", 2.0F}}};
  auto written = serialize_diarized_transcript(*t);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, file);

  auto empty = json::from_text<DiarizedTranscript>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->audio_file, "");
  EXPECT_EQ(empty->duration_sec, 0.0F);
  EXPECT_TRUE(empty->words.empty());
  EXPECT_TRUE(empty->transcript_by_speaker.empty());
  // The array form may stop early here: two elements fill the audio file and the duration, and the
  // rest keep their defaults. The integer 3 is accepted for a float field.
  auto short_array = json::from_text<DiarizedTranscript>(R"(["/a.wav", 3])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->duration_sec, 3.0F);
}

TEST(Diarization, RecordReaders) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the record type is already fixed in the
    // instantiation it points to.
    std::string (*read)(const char*);  // the reader's error, empty when it reads
    const char* text;
    const char* error;  // empty: reads
  };
  const auto segment = &error_of<SpeakerSegment>;
  const auto word = &error_of<SpeakerWord>;
  const auto turn = &error_of<SpeakerTurn>;
  const auto info = &error_of<SpeakerInfo>;
  const auto whole = &error_of<DiarizedTranscript>;
  // Columns count from 1 and point at the last character read. In the row with 1.0 the number
  // fills columns 40 to 42, so the error is at 42; with -1 it ends at 41. An object may leave out
  // a word's optional fields, but the array form needs all five elements.
  const Case cases[] = {
      {"segment", segment, R"({"start": 2, "end": 3.5, "speaker_id": 1})", ""},
      {"segment", segment, R"({"start": 2, "end": 3.5, "speaker_id": 1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
      {"segment", segment, R"({"start": 2, "end": 3.5, "speaker_id": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {"word", word, R"({"text": "hi", "start": 0.5, "reason": "anything"})", ""},
      {"word", word, R"({"text": "hi", "start": 0.5, "speaker": 2})", "missing field `reason` at line 1 column 42"},
      {"word", word, R"(["hi", 0.5, null, "none", null])", ""},
      {"word", word, R"(["hi", 0.5, null, "none"])",
       "invalid length 4, expected struct SpeakerWord with 5 elements at line 1 column 25"},
      {"turn", turn, R"([1, 0, 1])", "invalid length 3, expected struct SpeakerTurn with 4 elements at line 1 column 9"},
      {"info", info, R"(true)", "invalid type: boolean `true`, expected struct SpeakerInfo at line 1 column 4"},
      {"transcript", whole, R"({"transcript_by_speaker": {"99": "ok"}})", ""},
      {"transcript", whole, R"({"transcript_by_speaker": {"SPEAKER_1": "ok"}})",
       "invalid value: expected key to be a number in quotes at line 1 column 28"},
      {"transcript", whole, R"({"transcript_by_speaker": {"1.5": "ok"}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.text);
    EXPECT_EQ(c.read(c.text), c.error);
  }
  EXPECT_EQ(json::from_text<SpeakerSegment>(R"({"start": 2, "end": 3, "speaker_id": 1})")->start, 2.0F);
  // Optional fields that were left out when reading are still written, as null.
  auto bare = *json::from_text<SpeakerWord>(R"({"text": "hi", "start": 0.5, "reason": "none"})");
  EXPECT_FALSE(bare.speaker);
  EXPECT_EQ(json::to_compact(bare), R"({"text":"hi","start":0.5,"speaker":null,"reason":"none","overlap_details":null})");
  // Index 9 is the row with key "99", so a row added above it must move this index. The quoted key
  // becomes the number 99.
  EXPECT_EQ(json::from_text<DiarizedTranscript>(cases[9].text)->transcript_by_speaker.at(99), "ok");
}

// Whole floats keep their fraction when written, 1.0 and not 1, while the integer speaker id has
// none.
TEST(Diarization, CompactSegmentLine) {
  EXPECT_EQ(json::to_compact(std::vector<SpeakerSegment>{{1.0F, 2.5F, 3}}), R"([{"start":1.0,"end":2.5,"speaker_id":3}])");
}

TEST(Diarization, DebugReportWritesNullForEveryValueThatIsNotFinite) {
  const std::string file = golden("diarization_debug_report.json");
  // The unchanged report must first write back to the same bytes; otherwise the edited comparison
  // below would prove nothing.
  auto report = json::from_text<DiarizationDebugReport>(file);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(serialize_diarization_debug_report(*report), file);

  // Nothing reads the report back, so one odd value anywhere must not cost the whole report.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  report->speaker_stats[0].total_time_sec = kInf;
  report->nearest_fallback_words[1].time = -kInf;
  report->multi_overlap_words[0].time = kNaN;
  report->multi_overlap_words[0].overlaps[1].second = kNaN;
  report->timing_offset_sec = kInf;
  // The expected text is the golden file with five values swapped for null, one for each field set
  // above. Everything else must stay as it was.
  std::string expected = file;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"total_time_sec\": 3.2", "\"total_time_sec\": null"},
           {"\"time\": 5.0", "\"time\": null"},
           {"\"time\": 6.25", "\"time\": null"},
           {"1,\n          0.1\n", "1,\n          null\n"},
           {"\"timing_offset_sec\": 0.04", "\"timing_offset_sec\": null"},
       }) {
    // The first match is replaced, so each pattern includes its value: "time" occurs with both 5.0
    // and 6.25. The check must come before replace, which throws when given npos.
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  }
  EXPECT_EQ(serialize_diarization_debug_report(*report), expected);
}

TEST(Diarization, CheckedWritersNameTheValueThatIsNotFinite) {
  DiarizedTranscript t;
  // Only the second turn's end is odd, so the error must carry both the index and the field name.
  t.turns = {{0, 1.0F, 2.0F, "a"}, {1, 3.0F, std::numeric_limits<float>::quiet_NaN(), "b"}};
  EXPECT_EQ(serialize_diarized_transcript(t).error(), "number that is not finite at `turns[1].end_time`");
  // The turn words are not part of the diarized file, so they are not looked at there.
  t.turns.pop_back();
  t.turn_words = {{{"a", std::numeric_limits<float>::infinity()}}};
  EXPECT_TRUE(serialize_diarized_transcript(t));
  // The first index is the turn and the second the word within it.
  EXPECT_EQ(serialize_word_timestamps(t.turn_words).error(), "number that is not finite at `[0][0].start`");
  EXPECT_EQ(*serialize_word_timestamps({}), "[]");
  // A turn without words stays in the list as [], so later turns would keep their index.
  EXPECT_EQ(*serialize_word_timestamps({{{"a", 1.1F}, {"b", 2.0F}}, {}}),
            R"([[{"text":"a","start":1.1},{"text":"b","start":2.0}],[]])");
}

TEST(Diarization, SpeakerSamplesKeepTheFiveLongestTurnsInStableOrder) {
  DiarizedTranscript t;
  float at = 0;
  int n = 0;
  // Turn k starts at 10 * k, so a start identifies its turn: the one of 9 seconds is turn 5 and
  // starts at 50. Seven turns are two more than are kept, and those of 1 and 2 seconds drop out.
  for (float length : {1.0F, 5.0F, 3.0F, 5.0F, 2.0F, 9.0F, 4.0F}) {
    t.turns.push_back({7, at, at + length, std::to_string(n++)});
    at += 10;
  }
  // Speaker 2 is added last yet expected first, so samples are ordered by speaker id and not by
  // first appearance.
  t.turns.push_back({2, 100, 101, "other"});
  const auto samples = speaker_samples(t);
  ASSERT_EQ(samples.size(), 2U);
  EXPECT_EQ(samples[0].speaker_id, 2U);
  ASSERT_EQ(samples[1].segments.size(), 5U);
  // Lengths 9, 5, 5, 4, 3; the two of 5 seconds in their turn order (turns 1 and 3).
  const float starts[] = {50, 10, 30, 60, 20};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(samples[1].segments[i].start, starts[i]) << i;
  EXPECT_EQ(json::to_compact(samples[0]), R"({"speaker_id":2,"segments":[{"start":100.0,"end":101.0}]})");
  EXPECT_EQ(json::to_compact(speaker_samples(DiarizedTranscript{})), "[]");
}

}  // namespace
}  // namespace kelvra::records
