/*
 * Carries transcript segments and word records through their JSON readers and writers. A stored
 * file must come back unchanged byte for byte, and a table of single segments fixes what the
 * reader takes and the exact error for what it refuses. The checked writers return an error in
 * place of output when a time is not finite, while word records and whole transcripts go through
 * the plain compact writer.
 */
#include "records/transcript.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "records_test_helpers.hpp"

#include "json/writer.hpp"

namespace kelvra::records {
namespace {

using test::golden;

// Comparing with the file's own bytes catches a change in key order, spacing or number format that
// a comparison of the read values would miss.
TEST(Transcript, SegmentsFileRoundTripsByteForByte) {
  const std::string file = golden("transcript_segments.json");
  auto segments = json::from_text<std::vector<TranscriptSegment>>(file);
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 2U);
  EXPECT_EQ((*segments)[0].word_timestamps[1], WordPair("world", 1.9));
  EXPECT_EQ((*segments)[1].source, TranscriptSource::Remote);
  EXPECT_FALSE((*segments)[1].source_app);
  EXPECT_EQ((*segments)[1].start_time, 3.0);
  auto written = serialize_transcript_segments(*segments);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, file);
}

TEST(Transcript, SegmentReader) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // A source may be plain text or an object with one key and null inside; any other content fails.
  // A word pair that is too short is reported at its closing bracket, column 92, and one too long
  // at the extra item, column 97. The array form may drop the word list but not the source app, so
  // five values read and four fail, though the message speaks of 6.
  const Case cases[] = {
      {R"({"text": "hi", "start_time": 3, "end_time": 4, "source": "Local"})", ""},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": {"Remote": null}, "x": null})", ""},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": "Local", "word_timestamps": [["hi", 0.5]]})", ""},
      {R"(["hi", 0, 1, "Local", null])", ""},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": "local"})",
       "unknown variant `local`, expected `Local` or `Remote` at line 1 column 64"},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": {"Remote": 1}})",
       "invalid type: integer `1`, expected unit at line 1 column 69"},
      {R"({"text": "hi", "start_time": null, "end_time": 1, "source": "Local"})",
       "invalid type: null, expected f64 at line 1 column 33"},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": "Local", "word_timestamps": null})",
       "invalid type: null, expected a sequence at line 1 column 89"},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": "Local", "word_timestamps": [["hi"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 92"},
      {R"({"text": "hi", "start_time": 0, "end_time": 1, "source": "Local", "word_timestamps": [["hi", 1, 2]]})",
       "trailing characters at line 1 column 97"},
      {R"(["hi", 0, 1, "Local"])", "invalid length 4, expected struct TranscriptSegment with 6 elements at line 1 column 21"},
      {R"("hi")", "invalid type: string \"hi\", expected struct TranscriptSegment at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<TranscriptSegment>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Whole numbers are accepted as times. The absent source app stays unset and the absent word
  // list becomes empty.
  auto bare = *json::from_text<TranscriptSegment>(R"({"text": "hi", "start_time": 3, "end_time": 4, "source": "Local"})");
  EXPECT_EQ(bare.start_time, 3.0);
  EXPECT_FALSE(bare.source_app);
  EXPECT_TRUE(bare.word_timestamps.empty());
  // Takes row 1 by index, so that row has to keep its place in the table.
  EXPECT_EQ(json::from_text<TranscriptSegment>(cases[1].text)->source, TranscriptSource::Remote);
}

TEST(Transcript, ValueFormSortsKeys) {
  // The fields are filled by position: text, start, end, source, source app, word pairs.
  const std::vector<TranscriptSegment> one = {{"hi", 0.5, 1.0, TranscriptSource::Local, std::nullopt, {{"hi", 0.5}}}};
  auto value = transcript_segments_value(one);
  ASSERT_TRUE(value) << value.error();
  // Keys come out alphabetically, so `end_time` leads. The absent source app is written as null,
  // and 1.0 keeps its decimal point.
  EXPECT_EQ(json::write_compact(*value),
            R"([{"end_time":1.0,"source":"Local","source_app":null,"start_time":0.5,"text":"hi","word_timestamps":[["hi",0.5]]}])");
}

// JSON has no way to write infinity or NaN, so the writers fail and give the path to the value.
TEST(Transcript, CheckedWritersRefuseTimesThatAreNotFinite) {
  std::vector<TranscriptSegment> segments(2);
  // The infinity is the time of the second word in the second segment. Counted from zero, that
  // gives `[1].word_timestamps[1][1]`, where the last index picks the time in the pair.
  segments[1].word_timestamps = {{"a", 1.0}, {"b", std::numeric_limits<double>::infinity()}};
  auto written = serialize_transcript_segments(segments);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "number that is not finite at `[1].word_timestamps[1][1]`");
  // Removes the infinity, so the NaN in the first segment is the one value left to report.
  segments[1].word_timestamps.clear();
  segments[0].end_time = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(transcript_segments_value(segments).error(), "number that is not finite at `[0].end_time`");
}

TEST(Transcript, WordRecords) {
  // The start is a float, whose nearest value to 1.1 is about 1.10000002 as a double. It has to be
  // written in its short form, 1.1.
  const std::vector<std::vector<WordSpan>> groups = {{{"hi", 1.1F}}};
  const std::string text = json::to_compact(groups);
  EXPECT_EQ(text, R"([[{"text":"hi","start":1.1}]])");
  auto wide = json::from_text<std::vector<std::vector<TimestampedWord>>>(text);
  ASSERT_TRUE(wide) << wide.error();
  // Holds because the text said 1.1; a float widened before writing would compare unequal here.
  EXPECT_EQ((*wide)[0][0].start, 1.1);
  EXPECT_EQ(json::to_compact((*wide)[0][0]), R"({"text":"hi","start":1.1})");
  EXPECT_EQ(json::from_text<WordSpan>(R"(["hi"])").error(),
            "invalid length 1, expected struct WordSpan with 2 elements at line 1 column 6");
  EXPECT_EQ(json::from_text<TimestampedWord>("3").error(),
            "invalid type: integer `3`, expected struct TimestampedWord at line 1 column 1");
  // Empty transcripts still write all three keys, with null for the source app.
  EXPECT_EQ(json::to_compact(MeetingTranscripts{}), R"({"local_segments":[],"remote_segments":[],"source_app":null})");
}

}  // namespace
}  // namespace kelvra::records
