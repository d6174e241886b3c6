/*
 * Covers a history item from its making to its stored form. Reader and writer tests fix the
 * defaults, the error texts, and the exact bytes in both pretty and compact form, including repair
 * of text that is not UTF-8. Preview tests fix how much text each kind of item shows. The last
 * tests check which fields the makers for meetings, files and jobs fill in and which they leave at
 * their defaults.
 */
#include "records/history_item.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/files.hpp"

namespace kelvra::records {
namespace {

// Holds just the five required fields. Dropping one, as the refusal test does with "preview",
// makes the read fail.
constexpr std::string_view kMinimal = R"({"id":"a","timestamp":"t","text":"x","preview":"p","type":"dictation"})";
// The same item once written: all twelve keys in order, with defaults for the seven that the input
// left out.
constexpr std::string_view kMinimalWritten =
    R"({"id":"a","timestamp":"t","text":"x","preview":"p","type":"dictation","source_app":null,"title":null,)"
    R"("audio_paths":null,"duration_sec":null,"keep_audio":false,"postprocessing_status":"none","artifact_paths":null})";

// Cuts the closing brace and appends the members as raw text, so they must be valid JSON members.
// A key that is already there is repeated and not replaced, which the duplicate "id" row relies
// on.
std::string minimal_with(std::string_view members) {
  return std::string(kMinimal.substr(0, kMinimal.size() - 1)) + "," + std::string(members) + "}";
}

// The text in from must occur in kMinimalWritten exactly as written there, since replace throws
// when find gives npos. Neighbouring keys changed together must be passed as one piece in their
// written order.
std::string written_with(std::string_view from, std::string_view to) {
  std::string s(kMinimalWritten);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Searches from the end, so the same words inside a quoted value earlier in the message would not
// cut it short. An error without a position comes back whole.
std::string strip_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

TEST(HistoryItem, HistoryFileRoundTripsByteForByteInBothForms) {
  const std::string file = testing::read_file(std::string(KELVRA_RECORDS_GOLDEN) + "/history_item_history.json");
  auto items = json::from_text<std::vector<HistoryItem>>(file);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3U);
  EXPECT_EQ(json::to_pretty(*items), file);

  // Absent and empty lists stay apart; so do an absent title and an empty one.
  EXPECT_EQ((*items)[1].audio_paths, std::vector<std::string>{});
  EXPECT_EQ((*items)[2].audio_paths, std::nullopt);
  EXPECT_EQ((*items)[2].title, std::nullopt);
  EXPECT_EQ((*items)[0].duration_sec, 1234.5F);

  // The message form is the file without its indentation (no string in the golden file
  // holds a raw line break or a colon followed by a blank).
  std::string unindented;
  // Copies the file while dropping line breaks with the blanks after them, and the blank after a
  // key's colon. For example, a break, two blanks and "id": "a" become "id":"a".
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n') {
      while (i + 1 < file.size() && file[i + 1] == ' ') ++i;
    } else if (file.compare(i, 3, "\": ") == 0) {
      unindented.append("\":");
      // Three characters were matched; the loop's own step passes the third.
      i += 2;
    } else {
      unindented.push_back(file[i]);
    }
  }
  const std::string compact = json::to_compact(*items);
  EXPECT_EQ(compact, unindented);
  auto back = json::from_text<std::vector<HistoryItem>>(compact);
  ASSERT_TRUE(back) << back.error();
  // Equal text alone would not show that the compact form keeps every value, so the items are
  // compared too.
  EXPECT_EQ(*back, *items);
}

// Each row gives an accepted input and the one text it must be written as. A whole number such as
// 42 comes out as 42.0, and a status given as {"failed":null} comes out as the plain text
// "failed".
TEST(HistoryItem, ReadingFillsDefaultsAndWritesEveryKey) {
  struct Case {
    std::string input;
    std::string written;
  } cases[] = {
      {std::string(kMinimal), std::string(kMinimalWritten)},
      // Keys the record does not know are skipped and not written back.
      {minimal_with(R"("favourite":true,"tags":["a",{"b":null}])"), std::string(kMinimalWritten)},
      // Null in the optional fields means absent.
      {minimal_with(R"("source_app":null,"title":null,"audio_paths":null,"duration_sec":null,"artifact_paths":null)"),
       std::string(kMinimalWritten)},
      {minimal_with(R"("duration_sec":42)"), written_with(R"("duration_sec":null)", R"("duration_sec":42.0)")},
      {minimal_with(R"("duration_sec":0.1)"), written_with(R"("duration_sec":null)", R"("duration_sec":0.1)")},
      {minimal_with(R"("audio_paths":[],"title":"")"),
       written_with(R"("title":null,"audio_paths":null)", R"("title":"","audio_paths":[])")},
      {minimal_with(R"("postprocessing_status":{"failed":null})"),
       written_with(R"("postprocessing_status":"none")", R"("postprocessing_status":"failed")")},
      {minimal_with(R"("postprocessing_status":"skipped","keep_audio":true)"),
       written_with(R"("keep_audio":false,"postprocessing_status":"none")",
                    R"("keep_audio":true,"postprocessing_status":"skipped")")},
      // The array form: five texts, every later field at its default.
      {R"(["a","t","x","p","dictation"])", std::string(kMinimalWritten)},
      {R"(["a","t","x","p","dictation",null,"T",null,1.5,true])",
       written_with(R"("title":null,"audio_paths":null,"duration_sec":null,"keep_audio":false)",
                    R"("title":"T","audio_paths":null,"duration_sec":1.5,"keep_audio":true)")},
  };
  for (const auto& c : cases) {
    auto from_text = json::from_text<HistoryItem>(c.input);
    ASSERT_TRUE(from_text) << c.input << ": " << from_text.error();
    EXPECT_EQ(json::to_compact(*from_text), c.written) << c.input;
    // The same input also goes through a parsed value. Both routes must give equal items, so a
    // change to one reader has to be matched in the other.
    auto from_value = json::from_value<HistoryItem>(kelvra::json::parse(c.input).value());
    ASSERT_TRUE(from_value) << c.input << ": " << from_value.error();
    EXPECT_EQ(*from_value, *from_text) << c.input;
  }
}

// Null counts as absent only for the optional fields. "keep_audio" and "postprocessing_status" may
// be left out, but an explicit null in them is refused. Four array elements are too few because
// "type", the fifth, has no default.
TEST(HistoryItem, ReadingRefusesWithTheReaderTexts) {
  struct Case {
    std::string input;
    std::string_view error;
  } cases[] = {
      {R"({"id":"a","timestamp":"t","text":"x","type":"dictation"})", "missing field `preview`"},
      {R"({"id":"a","timestamp":"t","text":null,"preview":"p","type":"dictation"})",
       "invalid type: null, expected a string"},
      {minimal_with(R"("keep_audio":null)"), "invalid type: null, expected a boolean"},
      {minimal_with(R"("postprocessing_status":"done")"),
       "unknown variant `done`, expected one of `none`, `pending`, `processing`, `completed`, `failed`, `skipped`"},
      {minimal_with(R"("postprocessing_status":null)"), "invalid type: null, expected enum PostprocessingStatus"},
      {minimal_with(R"("audio_paths":["a",3])"), "invalid type: integer `3`, expected a string"},
      {minimal_with(R"("duration_sec":"1")"), R"(invalid type: string "1", expected f32)"},
      {minimal_with(R"("id":"b")"), "duplicate field `id`"},
      {R"(["a","t","x","p"])", "invalid length 4, expected struct HistoryItem with 12 elements"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<HistoryItem>(c.input);
    ASSERT_FALSE(read) << c.input;
    // The message is compared without its position, so rows need no column. The next check still
    // requires that a position was given.
    EXPECT_EQ(strip_position(read.error()), c.error) << c.input;
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

// Neither writer fails on such a value, so one odd duration cannot stop a history from being
// saved. The second search text has a blank after the colon because the pretty form writes one.
TEST(HistoryItem, ADurationThatIsNotFiniteIsWrittenAsNull) {
  HistoryItem item;
  item.duration_sec = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_compact(item).find(R"("duration_sec":null)"), std::string::npos);
  item.duration_sec = std::numeric_limits<float>::infinity();
  EXPECT_NE(json::to_pretty(item).find(R"("duration_sec": null)"), std::string::npos);
}

TEST(HistoryItem, TextThatIsNotUtf8IsWrittenSoThatItReadsBack) {
  // Recognisers and pasted text can hand over bytes that are not UTF-8: a Latin-1 "é", a
  // lone 0xFF, an overlong "/", a surrogate encoded in UTF-8, a character cut short.
  HistoryItem item;
  item.id = "a";
  item.text = "caf\xE9 ok\xFF";
  item.preview = "\xC0\xAF|\xED\xA0\x80|\xE2\x82";
  item.type = std::string(kHistoryTypeDictation);
  item.audio_paths = std::vector<std::string>{"/rec/\xF4\x90\x80\x80.ogg"};
  // Starts as a copy, so only the three fields with broken bytes differ. A byte that cannot belong
  // to any character gives one U+FFFD each: two for the overlong form, three for the surrogate,
  // four for the value above U+10FFFF. The cut-off \xE2\x82 is a proper beginning of a character
  // and gives one for both bytes.
  HistoryItem repaired = item;
  repaired.text = "caf\uFFFD ok\uFFFD";
  repaired.preview = "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD";
  repaired.audio_paths = std::vector<std::string>{"/rec/\uFFFD\uFFFD\uFFFD\uFFFD.ogg"};

  const std::vector<HistoryItem> history{item};
  for (const std::string& written : {json::to_pretty(history), json::to_compact(history)}) {
    auto back = json::from_text<std::vector<HistoryItem>>(written);
    ASSERT_TRUE(back) << back.error();
    // Compared with the repaired item and not the original: the broken bytes are lost for good,
    // but the history stays readable.
    EXPECT_EQ(*back, std::vector<HistoryItem>{repaired});
  }
}

// Appends whole copies of s, so characters of several bytes stay intact; n of 0 gives an empty
// string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Dictations show up to 500 characters and get no dots. The other kinds show up to 100 and always
// end in "...", even when nothing was cut or the text is empty. In the last row "a" and 99 times
// "ü" make 100 characters in 199 bytes; a cut at 100 bytes would split a "ü".
TEST(HistoryItem, PreviewsCountCodePointsNotBytes) {
  struct Case {
    std::string_view type;
    std::string text;
    std::string preview;
  } cases[] = {
      {kHistoryTypeDictation, repeat("a", 600), repeat("a", 500)},
      {kHistoryTypeDictation, repeat("é", 600), repeat("é", 500)},
      {kHistoryTypeDictation, repeat("€", 500), repeat("€", 500)},
      {kHistoryTypeDictation, "", ""},
      {kHistoryTypeMeeting, "ab", "ab..."},
      {kHistoryTypeFileUpload, "", "..."},
      {kHistoryTypeAutomation, repeat("x", 100), repeat("x", 100) + "..."},
      {kHistoryTypeMeeting, repeat("x", 150), repeat("x", 100) + "..."},
      // Four-byte characters are never cut.
      {kHistoryTypeMeeting, repeat("\U0001F600", 101), repeat("\U0001F600", 100) + "..."},
      {kHistoryTypeMeeting, "a" + repeat("ü", 120), "a" + repeat("ü", 99) + "..."},
  };
  for (const auto& c : cases) {
    // The size in the failure message is in bytes, so 600 times "é" shows as 1200.
    EXPECT_EQ(preview_for(c.type, c.text), c.preview) << c.type << " " << c.text.size() << " bytes";
  }
  // Text that post-processing puts in place always gets the short form.
  EXPECT_EQ(short_preview(repeat("a", 600)), repeat("a", 100) + "...");
  EXPECT_EQ(dictation_preview("ab"), "ab");
}

TEST(NewHistoryItems, EachMakerGivesItsKindItsKeepingAndStatus) {
  const HistoryItem meeting = meeting_item({.id = "m-1",
                                            .text = "hello",
                                            .source_app = "Call",
                                            .audio_paths = {"/r/mic.opus", "/r/sys.opus"},
                                            .postprocessing_status = PostprocessingStatus::pending,
                                            .artifact_paths = std::vector<std::string>{"/r/a.speaker-turns.txt"}});
  // Built up from a default item and compared as a whole, so a field that meeting_item fills
  // unexpectedly, such as the preview or the timestamp, also fails the test.
  HistoryItem expected;
  expected.id = "m-1";
  expected.text = "hello";
  expected.type = "meeting";
  expected.source_app = "Call";
  expected.audio_paths = std::vector<std::string>{"/r/mic.opus", "/r/sys.opus"};
  expected.keep_audio = true;
  expected.postprocessing_status = PostprocessingStatus::pending;
  expected.artifact_paths = std::vector<std::string>{"/r/a.speaker-turns.txt"};
  EXPECT_EQ(meeting, expected);

  // A meeting without a recording still lists its (empty) recordings rather than none.
  const HistoryItem bare = meeting_item({});
  EXPECT_EQ(bare.audio_paths, std::vector<std::string>{});
  // A meeting given no status counts as skipped, whereas a job's item without one counts as
  // completed, as the last test shows.
  EXPECT_EQ(bare.postprocessing_status, PostprocessingStatus::skipped);
  EXPECT_TRUE(bare.id.empty() && bare.timestamp.empty() && bare.preview.empty());

  const HistoryItem file = file_item("words", "/r/copy.opus", 2.5F);
  // Reset so that no meeting values, such as the source app or keep_audio, carry over. file_item
  // sets neither an id nor a status of its own.
  expected = HistoryItem{};
  expected.text = "words";
  expected.type = "file_upload";
  expected.audio_paths = std::vector<std::string>{"/r/copy.opus"};
  expected.duration_sec = 2.5F;
  EXPECT_EQ(file, expected);
}

// The id, the audio path and the type come from the job; the text, title, duration, status and
// artifacts come from the second argument. Only a manual source gives "file_upload"; the watcher
// and a reprocess both give "automation".
TEST(NewHistoryItems, AJobsItemKeepsItsFileUnderTheJobsIdAndKindOfSource) {
  struct Row {
    SourceType source;
    std::string_view type;
  };
  const Row rows[] = {{SourceType::manual, "file_upload"},
                      {SourceType::watcher, "automation"},
                      {SourceType::reprocess, "automation"}};
  for (const auto& r : rows) {
    const Job job = new_job(r.source, "job-7", "/in/talk.wav");
    const HistoryItem item = job_item(job, {.text = "said",
                                            .title = "Talk",
                                            .duration_sec = 4.0F,
                                            .postprocessing_status = PostprocessingStatus::skipped,
                                            .artifact_paths = {"/in/talk.summary.json"}});
    EXPECT_EQ(item.id, "job-7");
    EXPECT_EQ(item.type, r.type);
    EXPECT_EQ(item.text, "said");
    EXPECT_EQ(item.title, "Talk");
    EXPECT_EQ(item.audio_paths, std::vector<std::string>{"/in/talk.wav"});
    EXPECT_EQ(item.duration_sec, 4.0F);
    // Kept for every kind of source, unlike the item from file_item, which leaves this flag at its
    // default.
    EXPECT_TRUE(item.keep_audio);
    EXPECT_EQ(item.postprocessing_status, PostprocessingStatus::skipped);
    EXPECT_EQ(item.artifact_paths, std::vector<std::string>{"/in/talk.summary.json"});
  }
  // No files: the item lists none (null), not an empty list.
  const HistoryItem plain = job_item(new_job(SourceType::manual, "j", "/f.wav"), {.text = "t"});
  EXPECT_EQ(plain.artifact_paths, std::nullopt);
  EXPECT_EQ(plain.duration_sec, std::nullopt);
  EXPECT_EQ(plain.postprocessing_status, PostprocessingStatus::completed);
}

}  // namespace
}  // namespace kelvra::records
