// The command body that feeds the pages' transcript to the typer.

#include "live/typed_text.hpp"

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "support/capture_log.hpp"
#include "support/fake_keyboard.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra {
namespace {

// The keyboard and the installed clock write to one shared KeyLog, so a test reads what was typed,
// and in what order, from a single place.
class UpdateTypedText : public ::testing::Test {
 protected:
  UpdateTypedText() : previous_clock(core::install_clock(std::make_shared<testing::KeyLogClock>(log))) {}
  // The clock is process-wide, so the earlier one goes back in; otherwise later tests would keep
  // writing to this test's log.
  ~UpdateTypedText() override { core::install_clock(previous_clock); }

  // Must stay the first member: members are built in declaration order, and both the clock
  // installed for previous_clock and the keyboard take this log.
  std::shared_ptr<testing::KeyLog> log = std::make_shared<testing::KeyLog>();
  std::shared_ptr<core::Clock> previous_clock;
  testing::FakeKeyboard keyboard{log};
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  testing::ScopedLogCapture logs;
};

TEST_F(UpdateTypedText, TypesOnlyWhileTypingIsOn) {
  ASSERT_TRUE(live::update_typed_text(*state, keyboard, "hi"));
  EXPECT_TRUE(log->keys().empty());
  EXPECT_EQ(logs.sink().matching("DEBUG: Typing skipped because typing_active is false").size(), 1U);

  *core::lock_or_recover(state->typing_active) = true;
  ASSERT_TRUE(live::update_typed_text(*state, keyboard, "hi"));
  EXPECT_EQ(log->screen(), "hi");
  EXPECT_EQ(core::lock_or_recover(state->streaming_typer)->typed, "hi");
  // Two, because the skipped first call logged its receipt as well; the state line below comes
  // only from the call that went on to type.
  EXPECT_EQ(logs.sink().matching("DEBUG: update_typed_text command received. Text: 'hi'").size(), 2U);
  EXPECT_EQ(logs.sink().matching("DEBUG: typing_active state: true").size(), 1U);
}

TEST_F(UpdateTypedText, PoisonedLockAnswersItsName) {
  *core::lock_or_recover(state->typing_active) = true;
  // Throwing while the guard is held poisons the mutex as the stack unwinds.
  try {
    auto held = core::lock_or_recover(state->streaming_typer);
    throw 1;
  } catch (int) {
  }
  auto r = live::update_typed_text(*state, keyboard, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Internal state lock poisoned: streaming_typer");
  EXPECT_TRUE(log->keys().empty());
}

}  // namespace
}  // namespace kelvra
