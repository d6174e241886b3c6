// Sentence splitting and paragraph grouping of word timings.

#include "commands/paragraphs.hpp"

#include <gtest/gtest.h>

#include "transcript_fixture.hpp"

namespace kelvra::commands {
namespace {

using Words = std::vector<records::TimestampedWord>;

// Each word carries only a start time, so a pause is the distance between two starts. After one
// sentence 2.5 s begins a new paragraph and 1 s does not; after two sentences 1 s is enough; and a
// paragraph closes after five sentences however short the pauses are. Times are cut, not rounded,
// and minutes do not roll over into hours: 4503.7 s is 75 * 60 + 3.7, shown as 75:03.
TEST(Paragraphs, SentencesAndParagraphs) {
  struct Case {
    const char* what;
    Words words;
    std::string text;
  };
  // Sentence boundaries show as a new paragraph when the next word comes 3 s later.
  const Case cases[] = {
      {"abbreviation", {{"Dr.", 0}, {"Smith", 3}}, "[00:00] Dr. Smith"},
      {"abbreviation in capitals", {{"DR.", 0}, {"Smith", 3}}, "[00:00] DR. Smith"},
      {"filler after the mark", {{"ended.", 0}, {"Um,", 3}, {"yes", 3.5}}, "[00:00] ended. Um, yes"},
      {"capital after the mark", {{"ended.", 0}, {"We", 3}}, "[00:00] ended.\n[00:03] We"},
      {"inverted mark", {{"ended.", 0}, {"\xC2\xBFQu\xC3\xA9", 3}}, "[00:00] ended.\n[00:03] \xC2\xBFQu\xC3\xA9"},
      {"accented capital", {{"ended.", 0}, {"\xC3\x89l", 3}}, "[00:00] ended.\n[00:03] \xC3\x89l"},
      {"lower case", {{"ended.", 0}, {"we", 3}}, "[00:00] ended. we"},
      {"detached point", {{"done", 0}, {".", 0.5}, {"Next", 3}}, "[00:00] done.\n[00:03] Next"},
      {"three points at the end of a word", {{"so...", 0}, {"Then", 3}}, "[00:00] so...\n[00:03] Then"},
      {"three points alone", {{"wait", 0}, {"...", 0.5}, {"Then", 3}}, "[00:00] wait ...\n[00:03] Then"},
      {"mark at the very end", {{"Hi", 0}, {"there.", 0.5}}, "[00:00] Hi there."},
      {"last sentence without a mark", {{"One.", 0}, {"Two", 3}}, "[00:00] One.\n[00:03] Two"},
      {"pause of 2.5 s after one sentence", {{"One.", 0}, {"Two.", 2.5}}, "[00:00] One.\n[00:02] Two."},
      {"pause of 1 s after one sentence", {{"One.", 0}, {"Two.", 1.0}}, "[00:00] One. Two."},
      {"pause of 1 s after two sentences", {{"One.", 0}, {"Two.", 0.5}, {"Three.", 1.5}}, "[00:00] One. Two.\n[00:01] Three."},
      {"short pauses: five sentences a paragraph",
       {{"A.", 0}, {"B.", 0.5}, {"C.", 1}, {"D.", 1.5}, {"E.", 2}, {"F.", 2.5}, {"G.", 3}},
       "[00:00] A. B. C. D. E.\n[00:02] F. G."},
      {"minutes beyond an hour", {{"Hello.", 4503.7}}, "[75:03] Hello."},
      {"blank words only", {{" ", 0}, {"", 1}}, ""},
      {"blank words are left out", {{"  Hi ", 0}, {"\t", 1}, {"you", 2}}, "[00:00] Hi you"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_paragraphs({c.words}), c.text) << c.what;
  // The break between two groups is neither a sentence end nor a pause, so words from both share
  // one paragraph.
  EXPECT_EQ(format_paragraphs({{{"One", 0}}, {{"two.", 1}}}), "[00:00] One two.") << "groups run on";
}

TEST(Paragraphs, Tokens) {
  // A blank token and a mark with spaces around it count as punctuation, but three points do not.
  // That is why a lone "." is joined to the word before it, while "..." keeps its space and gives
  // "wait ...".
  for (const char* p : {".", "?!", "\xC2\xBF", "", " , "}) EXPECT_TRUE(is_punctuation_token(p)) << p;
  for (const char* p : {"...", "a", "\xC2\xBF?", "1"}) EXPECT_FALSE(is_punctuation_token(p)) << p;
  for (const char* w : {"We", "\xC2\xA1Hola", "Zed"}) EXPECT_TRUE(starts_sentence(w)) << w;
  // Fillers are refused in spite of their capital, and so are digits and lower-case letters,
  // accented ones included. After a full stop such a word continues the sentence.
  for (const char* w : {"we", "Um,", "Hmm...", "", "\xC3\xA9t\xC3\xA9", "1st"}) EXPECT_FALSE(starts_sentence(w)) << w;
}

class ParagraphCommand : public fixture::TranscriptFolder {};

TEST_F(ParagraphCommand, AnItemWithOnlyItsRecordingIsFormattedFromTheFileBesideIt) {
  testing::write_file(rec("x.ogg"), "opus");
  // The timings are found through the recording's path, by replacing .ogg with the longer ending.
  // The starts lie 3 s apart, so each sentence gets its own paragraph.
  testing::write_file(rec("x.word-timestamps.json"), R"([[{"text":"Hello.","start":1.0}],[{"text":"Bye.","start":4.0}]])");
  auto item = plain_item("x");
  item.audio_paths = std::vector<std::string>{rec("x.ogg")};
  add(item);
  EXPECT_EQ(format_transcript_paragraphs(*slot_, "x"), std::string("[00:01] Hello.\n[00:04] Bye."));
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Formatting paragraphs for x: 2 word groups, 2 total words").size(), 1u);
  // The count includes the time marks and the line break: 14 + 1 + 12 = 27.
  EXPECT_EQ(log_.matching("[TRANSCRIPT] Formatted result: 27 chars, 2 paragraphs").size(), 1u);

  // A number where the text should be makes the whole file unreadable. The second call sees the
  // new content, so the first result was not kept.
  testing::write_file(rec("x.word-timestamps.json"), "[[{\"text\": 1}]]");
  EXPECT_EQ(format_transcript_paragraphs(*slot_, "x").error().rfind("Failed to parse word timestamps: ", 0), 0u);
  EXPECT_EQ(format_transcript_paragraphs(*slot_, "y").error(), "History item 'y' not found");
}

}  // namespace
}  // namespace kelvra::commands
