// The commands answered inside their handler, through the dispatcher: the state queries follow
// the state, the fixed answers stay fixed, the typer reset forgets without erasing, the logging
// commands log their message as given, and the access check only opens for the exact code.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatcher_fixture.hpp"
#include "records/settings_file.hpp"
#include "support/poisoned_slot.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::app {
namespace {

// Commands go in by name with their arguments as JSON text, and the reply comes back as JSON text
// that is compared character for character. The tests also reach into the shared state directly,
// so a query is checked against a value that no command wrote.
class InPlaceCommands : public DispatcherFixture {
 protected:
  // Meant for calls that must succeed. It expects rather than asserts, because a fatal assertion
  // cannot be used in a function that returns a value; after a failure the error text is returned
  // and the caller's comparison fails as well. Refusals are tested with call instead.
  std::string answer(const std::string& command, const std::string& args = "{}") {
    auto r = call(command, args);
    EXPECT_TRUE(r.ok) << command << " -> " << r.json;
    return r.json;
  }
};

TEST_F(InPlaceCommands, StateQueriesFollowTheState) {
  EXPECT_EQ(answer("get_dictation_state"), "false");
  EXPECT_EQ(answer("is_meeting_mode_active"), "false");
  EXPECT_EQ(answer("is_subtitles_active"), "false");
  EXPECT_EQ(answer("is_model_ready"), "false");

  *core::lock_or_recover(state_->typing_active) = true;
  *core::lock_or_recover(state_->meeting_mode_active) = true;
  state_->subtitles_active.store(true);
  EXPECT_EQ(answer("get_dictation_state"), "true");
  EXPECT_EQ(answer("is_meeting_mode_active"), "true");
  EXPECT_EQ(answer("is_subtitles_active"), "true");

  // The lenient queries answer from a poisoned lock too.
  testing::poison(state_->typing_active);
  // Poisoning leaves the stored value alone, so the true set above must still come back.
  EXPECT_EQ(answer("get_dictation_state"), "true");

  // The guard is a temporary that is released at the end of this statement, before the next
  // command runs.
  core::lock_or_recover(state_->prefs_general)->current_shortcut = "";
  EXPECT_EQ(answer("get_current_shortcut"), R"("")");
  core::lock_or_recover(state_->prefs_general)->current_shortcut = "Ctrl+Alt+D";
  // The expected text includes the quotes of the JSON string.
  EXPECT_EQ(answer("get_current_shortcut"), R"("Ctrl+Alt+D")");
}

TEST_F(InPlaceCommands, FixedAnswersAreTheSameAtEveryCall) {
  // The second round would show an answer that the first call had altered.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer("check_permissions"), R"({"microphone":true,"accessibility":true,"screen_recording":true})");
    EXPECT_EQ(answer("is_system_audio_supported"), "true");
    EXPECT_EQ(answer("get_apple_locales"), "[]");
    EXPECT_EQ(answer("apply_toolbar_shape"), "null");
  }
}

TEST_F(InPlaceCommands, VoiceCommandSwitchesAreStoredAndReadBack) {
  // The switches are themselves JSON kept as plain text, so the answer is a JSON string with its
  // inner quotes escaped, which is what dump produces.
  EXPECT_EQ(answer("get_voice_commands"), nlohmann::json(std::string(records::kDefaultVoiceCommands)).dump());
  auto r = call("set_voice_commands", R"({"commands": "{\"startOver\":false}"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(answer("get_voice_commands"), R"("{\"startOver\":false}")");
  EXPECT_FALSE(call("set_voice_commands", "{}").ok) << "the switches are required";
}

TEST_F(InPlaceCommands, ResetTyperForgetsWhatWasTypedAndFailsOnAPoisonedLock) {
  // Resetting before anything was typed succeeds too.
  EXPECT_EQ(answer("reset_typer"), "null");
  {
    // The block releases the guard before reset_typer takes the same lock; holding it across the
    // call would block the test.
    auto typer = core::lock_or_recover(state_->streaming_typer);
    typer->typed = "hello world";
    typer->counter = 7;
  }
  EXPECT_EQ(answer("reset_typer"), "null");
  {
    auto typer = core::lock_or_recover(state_->streaming_typer);
    EXPECT_EQ(typer->typed, "");
    EXPECT_EQ(typer->counter, 0U);
  }
  // Unlike the lenient queries, this command refuses a poisoned lock, and its error names the
  // lock.
  testing::poison(state_->streaming_typer);
  auto r = call("reset_typer");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, error_text("Internal state lock poisoned: " + state_->streaming_typer->name()));
}

TEST_F(InPlaceCommands, LoggingCommandsLogTheMessageUnchanged) {
  EXPECT_EQ(answer("system_log", R"({"message": "  page \"loaded\"  "})"), "null");
  EXPECT_EQ(answer("log_to_terminal", R"({"message": "hello"})"), "null");
  // Three spaces follow the tag: one belongs to the prefix and two to the message, which shows
  // that nothing is trimmed.
  EXPECT_EQ(log_.matching("[GUI]   page \"loaded\"  ").size(), 1U);
  EXPECT_EQ(log_.matching("[UI] hello").size(), 1U);
  EXPECT_FALSE(call("system_log", "{}").ok);
}

TEST_F(InPlaceCommands, AccessCheckOpensOnlyForTheExactCode) {
  // No code set: nothing opens, not even an empty text.
  EXPECT_EQ(answer("check_experimental_password", R"({"password": ""})"), "false");
  core::lock_or_recover(state_->prefs_general)->experimental_access_code = "Kx7-q2Lm9";
  struct Case {
    const char* password;
    const char* expected;
  };
  // Besides the exact text: nothing, a trailing space, swapped letter case, one character too few,
  // and the right length with a different last character.
  const std::vector<Case> cases = {
      {"Kx7-q2Lm9", "true"},  {"", "false"},          {"Kx7-q2Lm9 ", "false"},
      {"kx7-Q2lM9", "false"}, {"Kx7-q2Lm", "false"}, {"Kx7-q2Lm0", "false"},
  };
  for (const auto& c : cases) {
    // The text is pasted into the JSON without escaping, so a case must not contain a quote or a
    // backslash.
    EXPECT_EQ(answer("check_experimental_password", std::string(R"({"password": )") + "\"" + c.password + "\"}"),
              c.expected)
        << c.password;
  }
  // A code of the wrong length opens nothing, even typed exactly.
  core::lock_or_recover(state_->prefs_general)->experimental_access_code = "short";
  EXPECT_EQ(answer("check_experimental_password", R"({"password": "short"})"), "false");
  // The search also catches the attempt with the trailing space, since it contains the whole code.
  for (const auto& line : log_.records()) {
    EXPECT_EQ(line.message.find("Kx7-q2Lm9"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace kelvra::app
