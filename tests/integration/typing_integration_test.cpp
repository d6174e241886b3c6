// The keyboard facility and the streaming typer against a real X server (run under
// tests/env/with_display.sh): a GTK window of the test's own with a focused text entry takes
// the keys, and the entry's text is read back after each case.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard.hpp"
#include "typing/streaming_typer.hpp"
#include "support/gtk_entry_window.hpp"

namespace kelvra {
namespace {

using namespace std::chrono_literals;

class TypingWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(field.open()) << "no display"; }
  void SetUp() override { field.clear(); }
  static std::string typed_by(const std::function<void()>& typing) { return field.typed_by(typing); }

  static inline testing::GtkEntryWindow field;
  std::shared_ptr<platform::Keyboard> keyboard = platform::make_keyboard();
};

TEST_F(TypingWindow, TextsOfEveryKindArriveAsTyped) {
  const std::vector<std::string> texts{
      "hello world",
      "Hello, World! 42?",
      "caf\xC3\xA9",                                           // café
      "na\xC3\xAFve",                                          // naïve
      "Gr\xC3\xBC\xC3\x9F" "e",                                // Grüße
      "10 \xE2\x82\xAC",                                       // 10 €
      "\xE6\x97\xA5\xE6\x9C\xAC",                              // 日本
      "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x94 ok\xE2\x80\xA6",  // “quoted” — ok…
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    SetUp();
    typing::StreamingTyper typer;
    EXPECT_EQ(typed_by([&] { typing::update_text(typer, text, *keyboard); }), text);
  }
}

TEST_F(TypingWindow, CorrectionErasesOnlyTheChangedTail) {
  typing::StreamingTyper typer;
  EXPECT_EQ(typed_by([&] { typing::update_text(typer, "the cat sat", *keyboard); }), "the cat sat");
  EXPECT_EQ(typed_by([&] { typing::update_text(typer, "the cat is", *keyboard); }), "the cat is");
  EXPECT_EQ(typed_by([&] { typing::update_text(typer, "the cat is caf\xC3\xA9", *keyboard); }), "the cat is caf\xC3\xA9");
  EXPECT_EQ(typed_by([&] { typing::update_text(typer, "the cat is cafe", *keyboard); }), "the cat is cafe");
}

TEST_F(TypingWindow, EditTaskTypesSeparatorBackspacesAndText) {
  auto slot = core::make_shared_slot<typing::StreamingTyper>("streaming_typer");
  EXPECT_EQ(typed_by([&] { typing::type_edit(*keyboard, 0, "Hello worl"); }), "Hello worl");
  EXPECT_EQ(typed_by([&] {
              typing::run_type_edit({.text = "d", .typer = slot, .separator = "", .backspaces = 0}, *keyboard);
              typing::run_type_edit({.text = "Next \xC3\xA9tape", .typer = slot, .separator = ". ", .backspaces = 0},
                                  *keyboard);
            }),
            "Hello world. Next \xC3\xA9tape");
}

// Not a pass/fail measure: the pace the typer reaches through XTest, written to the test's
// output (characters per second; time from update_text to its last key for a correction of
// 40 characters, 40 erased and 40 typed).
TEST_F(TypingWindow, PaceIsReported) {
  using Clock = std::chrono::steady_clock;
  const std::string plain(80, 'a');
  typing::StreamingTyper typer;
  double seconds = 0;
  EXPECT_EQ(typed_by([&] {
              const auto start = Clock::now();
              typing::update_text(typer, plain, *keyboard);
              seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }),
            plain);
  const double cps = static_cast<double>(plain.size()) / seconds;

  const std::string before = std::string(20, 'k') + std::string(40, 'x');
  const std::string after = std::string(20, 'k') + std::string(40, 'y');
  SetUp();
  typing::StreamingTyper fixer;
  (void)typed_by([&] { typing::update_text(fixer, before, *keyboard); });
  double correction_ms = 0;
  EXPECT_EQ(typed_by([&] {
              const auto start = Clock::now();
              typing::update_text(fixer, after, *keyboard);
              correction_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }),
            after);
  RecordProperty("chars_per_second", std::to_string(cps));
  RecordProperty("correction_40_ms", std::to_string(correction_ms));
  std::printf("typing pace: %.1f characters/s; 40-character correction: %.1f ms\n", cps, correction_ms);
}

}  // namespace
}  // namespace kelvra
