// Joining dictated pieces: the separator, the word-by-word segment edit, the partial tail and
// the words of a partial held back while the engine revises them.

#include "live/dictation_text.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// Batch by batch: the partial after it, what the segment shows, and what goes on screen.
TEST(PartialHold, AWordGoesOnScreenOnceItAndThoseBeforeItStoodTwoBatches) {
  struct Batch {
    std::string partial, shown;
    std::optional<std::string> show;
  };
  struct Case {
    const char* name;
    std::size_t hold;
    std::vector<Batch> batches;
  };
  const auto none = std::nullopt;
  const std::vector<Case> cases{
      {"a word that stands", 2, {{"hello", "", none}, {"hello", "", none}, {"hello", "", "hello"}, {"hello", "hello", none}}},
      {"a word revised before it stood is never typed",
       2,
       {{"called", "", none}, {"cold", "", none}, {"cold", "", none}, {"cold", "", "cold"}}},
      {"the words before a revised one go while it waits",
       2,
       {{"the cat sat", "", none},
        {"the cat sat", "", none},
        {"the cat sad", "", "the cat"},
        {"the cat sad", "the cat", none},
        {"the cat sad", "the cat", "the cat sad"}}},
      {"a word on screen stays until the word replacing it stood",
       2,
       {{"the cat sad", "the cat sat", none},
        {"the cat sad", "the cat sat", none},
        {"the cat sad", "the cat sat", "the cat sad"}}},
      {"a new word after the shown ones waits",
       2,
       {{"the cat", "the", none}, {"the cat", "the", none}, {"the cat", "the", "the cat"}}},
      {"a word the engine dropped goes once the rest stood",
       2,
       {{"a b", "a b c", none}, {"a b", "a b c", none}, {"a b", "a b c", "a b"}}},
      {"the screen's spelling of a word counts as the word", 2, {{"Hello", "hello,", none}, {"Hello", "hello,", none}, {"Hello", "hello,", none}}},
      {"without a hold every partial goes whole", 0, {{"hel", "", "hel"}, {"hello wor", "hel", "hello wor"}, {"hello wor", "hello wor", none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live::PartialHold hold(c.hold);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(hold.settle(c.batches[i].partial, c.batches[i].shown), c.batches[i].show);
    }
  }
}

TEST(PartialHold, HoldsUntilEveryWordIsOnScreenAndStartsAfreshWhenCleared) {
  live::PartialHold hold(2);
  EXPECT_FALSE(hold.holding());
  (void)hold.settle("one two", "");
  EXPECT_TRUE(hold.holding());
  (void)hold.settle("one two", "");
  EXPECT_EQ(hold.settle("one two", ""), std::optional<std::string>("one two"));
  EXPECT_FALSE(hold.holding());
  hold.clear();
  EXPECT_EQ(hold.settle("one two", ""), std::nullopt) << "a new segment's words stand from its first batch";
  EXPECT_TRUE(hold.holding());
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
