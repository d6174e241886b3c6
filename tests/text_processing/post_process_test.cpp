/*
 * Checks the text post-processing first as a whole, results and log lines together, then piece by
 * piece: tokens, number words, sentence breaks, joining and character counts. The whole pass takes
 * a text, a switch for number conversion and a language code. Where it runs, a scoped log capture
 * takes up the records, and one test compares them line by line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.hpp"
#include "text_processing/text_processing.hpp"

namespace tp = kelvra::text_processing;

namespace {

// One call of post_process and its result. The code is handed over as written, so capitals, an
// empty code and unknown ones also test how the language is picked.
struct Case {
  const char* text;
  bool convert;
  const char* code;
  const char* expected;
};

// A one standing alone stays a word, and so does a lone "first", while other lone numbers convert:
// "two dogs" gives "2 dogs". English words convert under "ja", "fr-ca" and "", so a code that is
// not known falls back to English instead of turning conversion off.
TEST(PostProcess, ConvertsNumberRunsAndLeavesALoneOne) {
  const kelvra::testing::ScopedLogCapture quiet;
  const Case cases[] = {
      {"twenty five", false, "en", "twenty five"},
      {"", true, "en", ""},
      {"I have one dog", true, "en", "I have one dog"},
      {"I have two dogs", true, "en", "I have 2 dogs"},
      {"the first time", true, "en", "the first time"},
      {"twenty five people", true, "en", "25 people"},
      {"twenty-five", true, "en", "25"},
      // "and" is no number word: it ends the run.
      {"one hundred and five", true, "en", "100 and 5"},
      {"five.", true, "en", "5."},
      {"five, six and seven", true, "en", "5, 6 and 7"},
      // The lone forms of one in French and Dutch.
      {"un chat", true, "fr", "un chat"},
      {"le premier", true, "fr", "le premier"},
      {"de eerste", true, "nl", "de eerste"},
      // The code is compared in lower case; a longer code is not French.
      {"vingt-deux", true, "FR", "22"},
      {"vingt-deux", true, "fr-ca", "vingt-deux"},
      {"twenty two", true, "fr-ca", "22"},
      {"twenty two", true, "", "22"},
      {"twenty two", true, "ja", "22"},
      {"zweiundzwanzig", true, "De", "22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tp::post_process(c.text, c.convert, c.code), c.expected)
        << "'" << c.text << "' convert=" << c.convert << " lang=" << c.code;
  }
}

// The leading "one" gets no line of its own because it is left as it is. The input is logged
// first, then the conversions in text order, and the language appears as given, "EN", although it
// is matched without regard to case.
TEST(PostProcess, LogsTheInputAndEveryConversion) {
  kelvra::testing::ScopedLogCapture log;
  EXPECT_EQ(tp::post_process("one dog, twenty-five cats and two", true, "EN"), "one dog, 25 cats and 2");
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, "nuvrel_kelvra::text_processing");
    EXPECT_EQ(r.level, kelvra::core::LogLevel::Info);
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[TEXT_PROC] post_process with smart detection (lang=EN) input: 'one dog, twenty-five cats and two'",
                       "[TEXT_PROC] Converted sequence 'twenty-five' -> '25'",
                       "[TEXT_PROC] Converted sequence 'two' -> '2'",
                   }));

  // Emptied so that the check below sees only the second call, which with conversion off must not
  // even log its input.
  log.sink().clear();
  EXPECT_EQ(tp::post_process("twenty five", false, "en"), "twenty five");
  EXPECT_TRUE(log.records().empty());
}

// Text without number words has to come back byte for byte, broken UTF-8 and separate combining
// marks included. Figures already in it, such as the 3 in the first text, stay too.
TEST(PostProcess, OtherScriptsPassThroughUnchanged) {
  const kelvra::testing::ScopedLogCapture quiet;
  const char* texts[] = {
      "Great job 👍🏽 see you at 3 🎉",
      "👨‍👩‍👧 family",
      "cafe\xCC\x81 na\xCC\x88ive",                    // combining marks
      "שלום עולם, מה שלומך?",                          // Hebrew
      "مرحبا بالعالم ١٢٣",                             // Arabic, with Arabic-Indic digits
      "\xE2\x80\x8F" "right-to-left mark",             // U+200F
      "日本語のテキスト",
      "bad \xFF\xC3 bytes",                            // not UTF-8
  };
  for (const char* text : texts) {
    // Each text goes through the whole pass and through the converter alone, so a failure shows
    // which of the two changed it.
    for (const char* code : {"en", "fr", "de", "it", "es", "nl", "pt"}) {
      EXPECT_EQ(tp::post_process(text, true, code), text) << code;
      EXPECT_EQ(tp::replace_spoken_numbers(text, tp::number_language_for(code)), text) << code;
    }
  }
  // Numbers next to them still convert.
  EXPECT_EQ(tp::post_process("👍 two dogs 🐕", true, "en"), "👍 2 dogs 🐕");
}

TEST(Tokens, WordsFollowUnicodeClassesAndGiveTheTextBack) {
  const std::string text = "Ça va? twenty-five l'été ١٢٣ 👍🏽 \xFF x";
  const auto tokens = tp::tokenize(text);
  std::string joined;
  std::vector<std::string> words;
  for (const auto& t : tokens) {
    joined += t.text;
    if (t.is_word) words.emplace_back(t.text);
  }
  // Spaces, the emoji and the stray byte are in the tokens too; a tokenizer that dropped one would
  // lose it from the user's text.
  EXPECT_EQ(joined, text);
  // Hyphen and apostrophe end a word, so "l'été" gives "l" and "été", while Arabic-Indic digits
  // count as word characters.
  EXPECT_EQ(words, (std::vector<std::string>{"Ça", "va", "twenty", "five", "l", "été", "١٢٣", "x"}));
  // Word and non-word tokens alternate: whatever stands between two words is one token, so the
  // emoji, the stray byte and the spaces around them come as a single piece.
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_NE(tokens[i].is_word, tokens[i - 1].is_word);

  const auto classified = tp::classify_number_words(tokens, tp::NumberLanguage::English);
  // Classifying keeps the tokens one for one, the gaps between words among them.
  ASSERT_EQ(classified.size(), tokens.size());
  std::vector<std::string> numbers;
  for (const auto& t : classified)
    if (t.is_number) numbers.emplace_back(t.text);
  EXPECT_EQ(numbers, (std::vector<std::string>{"twenty", "five"}));
}

// This asks about a single word without its surroundings, so "one" and "first" count here although
// post_process leaves them alone when they stand by themselves.
TEST(ConvertsToNumber, NeedsAChangeThatHoldsADigit) {
  using tp::NumberLanguage;
  EXPECT_TRUE(tp::converts_to_number("one", NumberLanguage::English));
  EXPECT_TRUE(tp::converts_to_number("Hundred", NumberLanguage::English));
  EXPECT_TRUE(tp::converts_to_number("first", NumberLanguage::English));
  EXPECT_FALSE(tp::converts_to_number("and", NumberLanguage::English));
  EXPECT_FALSE(tp::converts_to_number("5", NumberLanguage::English));  // already digits: unchanged
  EXPECT_FALSE(tp::converts_to_number("second", NumberLanguage::English));
  EXPECT_FALSE(tp::converts_to_number("one", NumberLanguage::German));
  EXPECT_TRUE(tp::converts_to_number("vingts", NumberLanguage::French));
}

// The first text, its trailing blanks aside, has to end in a word character and the second to
// start with a capital. The pronoun "I" and its contractions are capitals in mid-sentence too, so
// they bring no break, while "It" and "Ivan" do.
TEST(Sentences, BreakOnlyBeforeACapitalAfterAWord) {
  struct B {
    const char* before;
    const char* after;
    bool expected;
  };
  const B cases[] = {
      {"hello world", "This works", true},
      {"hello world  \t", "  This works", true},
      {"done.", "Next", false},
      {"ok", "I'm here", false},
      {"ok", "I", false},
      {"ok", "I, too", false},
      {"ok", "I'd", false},
      {"ok", "I'll go", false},
      {"ok", "I've", false},
      {"ok", "It is", true},
      {"ok", "Ivan", true},
      {"ok", "lower", false},
      {"ok", "Élan", true},
      {"ok", "Ωmega", true},
      {"ok", "×", false},  // U+00D7 is no letter
      {"", "This", false},
      {"   ", "This", false},
      {"ok", "   ", false},
      {"ok", "", false},
      {"été", "Next", true},
      {"١٢٣", "Next", true},
      {"ok 👍", "Next", false},
  };
  for (const B& c : cases)
    EXPECT_EQ(tp::needs_sentence_break(c.before, c.after), c.expected) << "'" << c.before << "' | '" << c.after << "'";
}

// Blank parts are dropped before neighbours are compared, so "one" meets "two" directly and gets
// just a space, while the capital of "Three" brings the full stop.
TEST(Sentences, JoinTrimsSkipsBlanksAndPunctuates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tp::join_sentences(V{"hello world", "This works"}), "hello world. This works");
  EXPECT_EQ(tp::join_sentences(V{"done.", "Next"}), "done. Next");
  EXPECT_EQ(tp::join_sentences(V{"ok", "I'm here"}), "ok I'm here");
  EXPECT_EQ(tp::join_sentences(V{"  ", " one ", "", "\t", "two  ", " Three"}), "one two. Three");
  EXPECT_EQ(tp::join_sentences(V{" \n "}), "");
  EXPECT_EQ(tp::join_sentences(V{}), "");
}

TEST(Chars, CountCharactersNotBytes) {
  const std::string text = "aé€😀b";  // 1, 2, 3, 4 and 1 bytes
  // Entry n is the result for n characters. The last one is repeated because 6 is more than the
  // text's five characters, and the whole text comes back.
  const char* firsts[] = {"", "a", "aé", "aé€", "aé€😀", "aé€😀b", "aé€😀b"};
  const char* lasts[] = {"", "b", "😀b", "€😀b", "é€😀b", "aé€😀b", "aé€😀b"};
  for (std::size_t n = 0; n <= 6; ++n) {
    EXPECT_EQ(tp::first_chars(text, n), firsts[n]) << n;
    EXPECT_EQ(tp::last_chars(text, n), lasts[n]) << n;
  }
  EXPECT_EQ(tp::first_chars("", 3), "");
  EXPECT_EQ(tp::last_chars("", 3), "");
  // Bytes that are not UTF-8 count one by one, and the characters around them stay whole.
  EXPECT_EQ(tp::last_chars("é\xFF", 1), "\xFF");
  // The stray byte is one character and "é" the other, so a count of two takes all three bytes.
  EXPECT_EQ(tp::last_chars("é\xFF", 2), "é\xFF");
  EXPECT_EQ(tp::first_chars("\xFF" "é", 2), "\xFF" "é");
}

}  // namespace
