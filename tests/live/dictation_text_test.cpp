// Joining dictated pieces: the separator, the word-by-word segment edit and the partial tail.

#include "live/dictation_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra {
namespace {

TEST(SessionSeparator, Table) {
  struct Case {
    std::string session;
    std::string piece;
    std::string separator;
  };
  const std::vector<Case> cases{
      {"", "anything", ""},
      {"Hello.", "world", " "},
      {"Hello.", "World", " "},
      {"Hello", " World", ". "},
      {"Hello", " world", " "},
      {"Hello", " I think", " "},
      {"Hello", " I'm here", " "},
      {"Hello", ", world", ""},
      {"Hello", "  , world", ""},
      {"Hello", "\xE2\x80\xA6 then", ""},
      {"Hello!", "\"quoted\"", " "},
      {"Hello (", "x", ""},
      // Two words meeting at the join are never glued together.
      {"hello world", "How", ". "},
      {"hello world", "how", " "},
      {"caf\xC3\xA9", "ol\xC3\xA9", " "},
      // A space that ends the session text gets no second one, nor ". " after it.
      {"hello ", "How", ""},
      {"Hello ", "World", ""},
      {"hello ", " world", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live::session_separator(c.session, c.piece), c.separator) << "'" << c.session << "' + '" << c.piece << "'";
  }
}

TEST(StartsWithPunctuation, ClosingPunctuationOnly) {
  for (const char* yes : {"  , word", "\xE2\x80\xA6", ".", "!x", "%", "'s", ")", ":", ";", "?", "]", "}",
                          "\xE2\x80\x99", "\xE2\x80\x9D", "\t,"})
    EXPECT_TRUE(live::starts_with_punctuation(yes)) << yes;
  for (const char* no : {"", "   ", "\"quoted", "-dash", "word", "(", "\xE2\x80\x9C"})
    EXPECT_FALSE(live::starts_with_punctuation(no)) << no;
}

TEST(SegmentEdit, Table) {
  struct Case {
    std::string screen;
    std::string next;
    std::string type;
    std::size_t backspaces;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"the cat sat", "the cat sat on", " on", 0, "the cat sat on"},
      {"the cat sat", "the cat is", " is", 4, "the cat is"},
      {"", "hello world", "hello world", 0, "hello world"},
      {"Hello, world", "hello world", "", 0, "Hello, world"},
      {"... hello", "... hello", "... hello", 9, "... hello"},
      {"the cat sat ", "the cat", "", 5, "the cat"},
      {"the  cat", "the dog", " dog", 5, "the dog"},
      {"caf\xC3\xA9 ol\xC3\xA9", "caf\xC3\xA9 ole", " ole", 4, "caf\xC3\xA9 ole"},
      {"hello", "", "", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen + " -> " + c.next);
    const auto e = live::segment_edit(c.screen, c.next);
    EXPECT_EQ(e.text_to_type, c.type);
    EXPECT_EQ(e.backspaces, c.backspaces);
    EXPECT_EQ(e.new_screen_text, c.shown);
  }
}

TEST(TrimPartialTail, Table) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"we need to buy more milk", "we need to buy more"},
      {"send it to the", ""},
      {"hello", ""},
      {"", ""},
      {"buy milk for the", "buy"},
      {"buy milk, and", "buy"},
      {"stop HOW", ""},
      {"it's \xC3\xA9t\xC3\xA9 ok", "it's"},
  };
  for (const auto& [text, kept] : cases) EXPECT_EQ(live::trim_partial_tail(text), kept) << text;
}

TEST(SplitWords, OnlySingleSpacesSplit) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(live::split_words("  a  b "), (W{"a", "b"}));
  EXPECT_EQ(live::split_words("a\tb\nc\xC2\xA0" "d"), (W{"a\tb\nc\xC2\xA0" "d"}));
  EXPECT_EQ(live::split_words(""), W{});
}

TEST(WordKey, LettersAndDigitsLowerCased) {
  EXPECT_EQ(live::word_key("Hello,"), "hello");
  EXPECT_EQ(live::word_key("R2-D2!"), "r2d2");
  EXPECT_EQ(live::word_key("..."), "");
  EXPECT_EQ(live::word_key("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

// The separator typed before a segment's first word lives in the segment's screen record, so
// that an edit that takes the words away takes it too and none is typed twice.
TEST(ScreenEdit, TheSeparatorGoesAndComesWithTheWords) {
  const std::string with_space = live::screen_record_text(" ", "the cat");
  EXPECT_EQ(live::screen_record_chars(with_space), 8u);
  EXPECT_EQ(live::read_screen_record(with_space).words, "the cat");
  EXPECT_EQ(live::read_screen_record(with_space).separator, " ");
  EXPECT_EQ(live::screen_record_text(" ", ""), "") << "no separator is recorded without words";
  struct Case {
    std::string record, separator, text;
    std::string typed_separator;
    std::size_t backspaces;
    std::string typed, new_record;
  };
  const std::vector<Case> cases{
      // The first words of a segment: the separator first.
      {"", " ", "the cat", " ", 0, "the cat", with_space},
      // More words: only they are typed.
      {with_space, " ", "the cat sat", "", 0, " sat", live::screen_record_text(" ", "the cat sat")},
      // A changed word: its tail only.
      {with_space, " ", "the dog", "", 4, " dog", live::screen_record_text(" ", "the dog")},
      // No words left: the separator is erased with them.
      {with_space, " ", "", "", 8, "", ""},
      {with_space, " ", "  ", "", 8, "", ""},
      // The text now takes another separator: both go and the new one comes with the words.
      {with_space, ". ", "The cat", "", 8, ". The cat", live::screen_record_text(". ", "The cat")},
      // Without a separator on either side.
      {"the", "", "then", "", 3, "then", "then"},
      {"", "", "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + "|" + c.separator + "|" + c.text);
    const live::ScreenEdit edit = live::screen_edit(c.record, c.separator, c.text);
    EXPECT_EQ(edit.separator, c.typed_separator);
    EXPECT_EQ(edit.backspaces, c.backspaces);
    EXPECT_EQ(edit.text_to_type, c.typed);
    EXPECT_EQ(edit.new_record, c.new_record);
  }
}

}  // namespace
}  // namespace kelvra
