// The streaming typer over the recording keyboard: what reaches the keys, in which order and
// with which pauses, and what the typer records as typed.

#include "typing/streaming_typer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/capture_log.hpp"
#include "support/fake_keyboard.hpp"

namespace kelvra {
namespace {

using Lines = std::vector<std::string>;

// Gives each test a typer with an empty record, a keyboard and a clock that write to one shared
// log. Keys and pauses therefore stand in that log in the order they happened, and a test can
// compare them as plain lines without waiting for real time.
class StreamingTyperTest : public ::testing::Test {
 protected:
  // The clock is installed for the whole program, so the one it replaces is kept and put back by
  // the destructor; otherwise later tests would run on this log's clock.
  StreamingTyperTest() : previous_clock(core::install_clock(std::make_shared<testing::KeyLogClock>(log))) {}
  ~StreamingTyperTest() override { core::install_clock(previous_clock); }

  // Types `before` onto an empty record, then clears the log, so that a case sees only its
  // own keys.
  void typed_already(std::string_view before) {
    typing::update_text(typer, before, keyboard);
    log->clear();
    logs.sink().clear();
  }
  // Compares whole lines, so a refused Backspace, logged as "fail bs", is not counted as "bs".
  std::size_t count(std::string_view key) const {
    std::size_t n = 0;
    for (auto& l : log->lines()) n += l == key;
    return n;
  }

  // Has to stay the first member: the initialisers of previous_clock and keyboard already use it.
  std::shared_ptr<testing::KeyLog> log = std::make_shared<testing::KeyLog>();
  std::shared_ptr<core::Clock> previous_clock;
  testing::FakeKeyboard keyboard{log};
  testing::ScopedLogCapture logs;
  typing::StreamingTyper typer;
};

// The typer keeps the longest common beginning and replaces the rest. From "hello world" to "hello
// worms" the beginning is "hello wor", so two Backspaces take "ld" and then "m" and "s" are typed.
TEST_F(StreamingTyperTest, TypesOnlyTheChangedTail) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    Lines keys;
  };
  const std::vector<Case> cases{
      {"extension types the added characters", "the cat", "the cat sat", {"open", "type  ", "type s", "type a", "type t"}},
      {"two changed characters at the end", "hello world", "hello worms",
       {"open", "bs", "bs", "type m", "type s"}},
      {"last of eleven characters differs", "abcdefghijk", "abcdefghijX", {"open", "bs", "type X"}},
      {"accented letter is one character", "caf\xC3\xA9", "cafe", {"open", "bs", "type e"}},
      // Characters, not words: "the cat " stays, so "sat" goes and "is" comes.
      {"the cat sat becomes the cat is", "the cat sat", "the cat is", {"open", "bs", "bs", "bs", "type i", "type s"}},
      {"a shorter text only erases", "hello there", "hello", {"open", "bs", "bs", "bs", "bs", "bs", "bs"}},
      {"CJK counts characters", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x96\x87",
       {"open", "bs", "type \xE6\x96\x87"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an empty record, typed_already would type the difference from the previous case
    // instead of the whole text.
    typer = {};
    typed_already(c.before);
    typing::update_text(typer, c.after, keyboard);
    // Only the keys are compared here; the pauses between them are checked in the tests that use
    // lines().
    EXPECT_EQ(log->keys(), c.keys);
    EXPECT_EQ(typer.typed, c.after);
  }
}

// An empty record has no beginning in common with the text either, but there is nothing to erase,
// so this is ordinary typing with the 5 ms pause and not the mismatch path with its 2 ms.
TEST_F(StreamingTyperTest, NothingTypedYetTypesTheWholeTextWithoutMismatch) {
  typing::update_text(typer, "hi", keyboard);
  EXPECT_EQ(log->lines(), (Lines{"open", "type h", "sleep 5ms", "type i", "sleep 5ms"}));
  EXPECT_TRUE(logs.sink().matching("state mismatch").empty());
  EXPECT_EQ(logs.sink().matching("DEBUG: Typing text: 'hi'").size(), 1U);
}

// The shared "a" stays, so one Backspace and one character are enough to show both pauses.
TEST_F(StreamingTyperTest, BackspacesPauseTwoAndCharactersFiveMilliseconds) {
  typed_already("ab");
  typing::update_text(typer, "ac", keyboard);
  EXPECT_EQ(log->lines(), (Lines{"open", "bs", "sleep 2ms", "type c", "sleep 5ms"}));
  EXPECT_EQ(logs.sink().matching("DEBUG: Executing 1 backspaces").size(), 1U);
}

// Both calls return before a session is opened, or "open" would be in the log. They differ in what
// they log: nothing for the same text, one line for the empty one.
TEST_F(StreamingTyperTest, SameOrEmptyTextDoesNothing) {
  typed_already("hello");
  typing::update_text(typer, "hello", keyboard);
  EXPECT_TRUE(log->lines().empty());
  EXPECT_TRUE(logs.sink().records().empty()) << "an unchanged transcript costs a comparison, no log";

  typing::update_text(typer, "", keyboard);
  EXPECT_TRUE(log->lines().empty()) << "an empty transcript never erases the screen";
  EXPECT_EQ(typer.typed, "hello");
  EXPECT_EQ(logs.sink().matching("DEBUG: Skipping empty transcript to prevent mass deletion").size(), 1U);
}

// With no common beginning the three recorded characters are not erased, since the record can no
// longer be trusted to match the screen. The new text simply follows, and the record becomes that
// text alone.
TEST_F(StreamingTyperTest, StateMismatchTypesAfterTheScreenWithShortPauses) {
  typed_already("abc");
  typing::update_text(typer, "xy", keyboard);
  EXPECT_EQ(logs.sink()
                .matching("DEBUG: No common prefix (lcp=0) with 3 chars to delete - state mismatch! Resetting and "
                          "typing fresh.")
                .size(),
            1U);
  EXPECT_EQ(log->lines(), (Lines{"open", "type x", "sleep 2ms", "type y", "sleep 2ms"}));
  EXPECT_EQ(count("bs"), 0U);
  EXPECT_EQ(typer.typed, "xy");
  // Shows only "xy" because typed_already cleared the log after typing "abc".
  EXPECT_EQ(log->screen(), "xy");
}

// Two refusals still leave a third attempt, which types the "a". With "x" all three fail, and the
// typer goes on to "z" instead of giving up the rest of the text.
TEST_F(StreamingTyperTest, CharacterIsTriedThreeTimesThenSkipped) {
  keyboard.fail_first_chars = 2;
  typing::update_text(typer, "ab", keyboard);
  EXPECT_EQ(log->lines(), (Lines{"open", "fail a", "sleep 5ms", "fail a", "sleep 5ms", "type a", "sleep 5ms", "type b",
                                 "sleep 5ms"}));

  // A kept record of "ab" shares nothing with "xz" and would lead into the mismatch path.
  typer = {};
  log->clear();
  keyboard.always_failing_char = "x";
  typing::update_text(typer, "xz", keyboard);
  // The two pauses in a row are the one after the third failed attempt and the one that follows
  // every character, typed or skipped.
  EXPECT_EQ(log->lines(), (Lines{"open", "fail x", "sleep 5ms", "fail x", "sleep 5ms", "fail x", "sleep 5ms",
                                 "sleep 5ms", "type z", "sleep 5ms"}));
  EXPECT_EQ(logs.sink().matching("ERROR: Failed to type char 'x' after retries").size(), 1U);
  // The record holds the transcript, not what reached the screen, so the skipped "x" is in it.
  EXPECT_EQ(typer.typed, "xz");
}

// A character skipped after its attempts never reached the screen: the erase that reaches it
// takes one Backspace less, or it would take the character before the erased ones too. Every
// way of typing through the typer counts, across resets (which forget the transcript, not the
// screen); "x" cannot be typed.
TEST_F(StreamingTyperTest, AnEraseThatReachesASkippedCharacterLeavesTheCharacterBeforeIt) {
  // An empty update marks the step as an edit, which then uses backspaces and text.
  struct Step {
    std::string update;  // a transcript for update_text, else an edit task:
    std::size_t backspaces;
    std::string text;
    bool reset;  // before the step
  };
  const auto update = [](std::string text) { return Step{std::move(text), 0, "", false}; };
  const auto edit = [](std::size_t backspaces, std::string text) { return Step{"", backspaces, std::move(text), false}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string screen;
    std::size_t clicks;
  };
  // In the second case "axbc" to "axb" takes one click. Going on to "ab" erases "x" and "b", but
  // "x" never arrived, so one more click is enough and the total is 2. In the last case five
  // erases over "xa" give four clicks.
  const std::vector<Case> cases{
      {"a correction over the skipped character", {update("axb"), update("a")}, "a", 1},
      {"a correction short of it, then one over it", {update("axbc"), update("axb"), update("ab")}, "ab", 2},
      {"a correction after it", {update("axb"), update("axc")}, "ac", 1},
      {"an edit erasing the word it was in", {edit(0, "hello"), edit(0, " xy"), edit(3, "")}, "hello", 2},
      {"an erase of the skipped character alone", {edit(0, "one"), edit(0, "x"), edit(1, "two")}, "onetwo", 0},
      {"an erase after a reset", {edit(0, "abx"), Step{"", 2, "", true}}, "a", 1},
      {"an erase past everything typed", {edit(0, "xa"), edit(5, "")}, "", 4},
  };
  // Edits and resets work on a shared slot, so the updates go through the same one; a separate
  // typer would not know of characters skipped in an edit.
  auto slot = core::make_shared_slot<typing::StreamingTyper>("streaming_typer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *core::lock_or_recover(slot) = {};
    log->clear();
    keyboard.always_failing_char = "x";
    for (const Step& step : c.steps) {
      if (step.reset) typing::StreamingTyper::reset(slot);
      if (!step.update.empty()) {
        typing::update_text(*core::lock_or_recover(slot), step.update, keyboard);
      } else {
        typing::run_type_edit({.text = step.text, .typer = slot, .separator = "", .backspaces = step.backspaces},
                              keyboard);
      }
    }
    EXPECT_EQ(log->screen(), c.screen);
    // The screen alone would not show a click too many once it is empty, as in the last case.
    EXPECT_EQ(count("bs"), c.clicks);
  }
}

// Going from "abc" to "a" needs two Backspaces. The refused one is not tried again, unlike a
// character, so the log holds two attempts and no third.
TEST_F(StreamingTyperTest, FailedBackspaceIsLoggedAndTheOthersGoOn) {
  typed_already("abc");
  keyboard.fail_first_backspaces = 1;
  typing::update_text(typer, "a", keyboard);
  EXPECT_EQ(log->keys(), (Lines{"open", "fail bs", "bs"}));
  EXPECT_EQ(logs.sink().matching("ERROR: Failed to press Backspace: key refused").size(), 1U);
}

// A session that cannot be opened types nothing; recording the text as typed would make the
// next update erase characters that never reached the screen.
TEST_F(StreamingTyperTest, NoSessionKeepsTheRecordSoTheNextUpdateTypesTheText) {
  typed_already("the");
  keyboard.refuse_sessions = true;
  typing::update_text(typer, "the cat", keyboard);
  EXPECT_EQ(typer.typed, "the");
  EXPECT_EQ(logs.sink().matching("keyboard-input session").size(), 1U);

  keyboard.refuse_sessions = false;
  log->clear();
  typing::update_text(typer, "the cat sat", keyboard);
  // The record still says "the", so all of " cat sat" is typed, including the part that was lost
  // with the refused session.
  EXPECT_EQ(log->keys(), (Lines{"open", "type  ", "type c", "type a", "type t", "type  ", "type s", "type a", "type t"}));

  // The mismatch path: silent, and the record stays too.
  keyboard.refuse_sessions = true;
  // Cleared because the first refusal logged the very message that must not appear here.
  logs.sink().clear();
  typing::update_text(typer, "xyz", keyboard);
  EXPECT_EQ(typer.typed, "the cat sat");
  EXPECT_TRUE(logs.sink().matching("keyboard-input session").empty());
}

// type_edit is not given the typer, so the record stays as it was. Nothing to erase and nothing to
// type opens no session, and the euro sign goes out as one key although it has three bytes.
TEST_F(StreamingTyperTest, TypeEditErasesThenTypesAndLeavesTheRecord) {
  typer.typed = "kept";
  typing::type_edit(keyboard, 0, "");
  EXPECT_TRUE(log->lines().empty());
  typing::type_edit(keyboard, 1, "\xE2\x82\xAC");
  EXPECT_EQ(log->lines(), (Lines{"open", "bs", "sleep 2ms", "type \xE2\x82\xAC", "sleep 5ms"}));
  EXPECT_EQ(typer.typed, "kept");
}

TEST_F(StreamingTyperTest, RunTypeEditTypesTheSeparatorFirstWhileHoldingTheTyper) {
  auto slot = core::make_shared_slot<typing::StreamingTyper>("streaming_typer", typing::StreamingTyper{"record", 0, {}});
  typing::run_type_edit({.text = "Go", .typer = slot, .separator = ". ", .backspaces = 2}, keyboard);
  // The separator goes out in a session of its own, hence the second "open", and the erases come
  // after it, ahead of the text.
  EXPECT_EQ(log->keys(), (Lines{"open", "type .", "type  ", "open", "bs", "bs", "type G", "type o"}));
  EXPECT_EQ(core::lock_or_recover(slot)->typed, "record");

  log->clear();
  // An empty separator opens no session, so only one "open" is left.
  typing::run_type_edit({.text = "x", .typer = slot, .separator = "", .backspaces = 0}, keyboard);
  EXPECT_EQ(log->keys(), (Lines{"open", "type x"}));
}

// Text and counter go back to their empty values, but no key is sent: what was typed stays on the
// screen.
TEST_F(StreamingTyperTest, ResetForgetsWithoutErasing) {
  auto slot = core::make_shared_slot<typing::StreamingTyper>("streaming_typer", typing::StreamingTyper{"typed", 3, {}});
  typing::StreamingTyper::reset(slot);
  EXPECT_EQ(core::lock_or_recover(slot)->typed, "");
  EXPECT_EQ(core::lock_or_recover(slot)->counter, 0U);
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
}  // namespace kelvra
