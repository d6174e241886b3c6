// Voice triggers, shortcuts and spoken editing commands.

#include "live/voice_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "records/settings_file.hpp"
#include "support/capture_log.hpp"
#include "support/fake_keyboard.hpp"

namespace kelvra {
namespace {

using live::VoiceTrigger;
using Trigger = std::optional<VoiceTrigger>;

// Unwanted characters are dropped, not replaced by a space, so "e-mail" becomes one word. Spaces
// inside the text stay as they are, while those at the ends go after the dropping: in the fifth
// case the euro sign is dropped first, and the space before it is then at the end and goes too.
TEST(NormalizeCommandText, LowerCasesAndKeepsLettersDigitsAndSpace) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  Command, Start Over!  ", "command start over"},
      {"e-mail", "email"},
      {"it's 5 o'clock", "its 5 oclock"},
      {"two  spaces", "two  spaces"},
      {"\xC3\x89T\xC3\x89 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
      {"...", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(live::normalize_command_text(in), out) << in;
}

// A trigger matches when its normalised form occurs somewhere in the normalised text. The built-in
// phrases serve for an empty list or invalid JSON; a list with entries takes their place, which is
// why "start dictation" alone gives nothing with the defaults.
TEST(MatchVoiceCommand, Table) {
  const std::string defaults(records::kDefaultWakeWords);
  struct Case {
    const char* name;
    std::string text;
    std::string wake_words;
    Trigger want;
  };
  // The first entry whose trigger is contained decides, even when its action is unknown: for "go
  // now" the entry "go" matches, "launchRockets" names no action, and the later "go now" is not
  // tried. The trigger "!!" normalises to an empty text, which any text contains, so without the
  // skip it would win over "Begin".
  const std::vector<Case> cases{
      {"default wake word in any case and punctuation", "Well, PLEASE start dictation mode!", defaults,
       VoiceTrigger::StartDictation},
      {"default list disables the built-in short phrases", "start dictation", defaults, std::nullopt},
      {"empty list uses the built-in phrases", "ok start dictation now", "[]", VoiceTrigger::StartDictation},
      {"invalid JSON uses the built-in phrases", "stop meeting recording", "{not json",
       VoiceTrigger::StopMeetingRecording},
      {"built-in phrases in table order", "please open the scratchpad", "[]", VoiceTrigger::StartScratchpad},
      {"nothing contained", "hello world", "[]", std::nullopt},
      {"unknown action stops the search",
       "go now",
       R"([{"trigger":"go","action":"launchRockets"},{"trigger":"go now","action":"startDictation"}])", std::nullopt},
      {"empty trigger is skipped", "begin",
       R"([{"trigger":"!!","action":"stopDictation"},{"trigger":"Begin","action":"startDictation"}])",
       VoiceTrigger::StartDictation},
      {"meeting stop by wake word", "please stop the meeting recording.", defaults,
       VoiceTrigger::StopMeetingRecording},
  };
  for (const auto& c : cases) EXPECT_EQ(live::match_voice_command(c.text, c.wake_words), c.want) << c.name;
}

TEST(MatchShortcutTrigger, Table) {
  using S = std::vector<records::Shortcut>;
  struct Case {
    const char* name;
    std::string text;
    S shortcuts;
    std::string want;
  };
  // Each shortcut replaces the first place where its trigger occurs, even inside a word, and the
  // next one searches the result: "sig and sig" becomes "Best, A and sig", then "Cheers, A and
  // sig". Text outside the match keeps its case, as the capital À shows. A text that is nothing
  // but the trigger gives the replacement alone, so the full stop of "My address." goes.
  const std::vector<Case> cases{
      {"no shortcuts", "my ADDR here", {}, "my ADDR here"},
      {"upper case inside a sentence", "send it to MY ADDRESS please", {{"my address", "1 Main St"}},
       "send it to 1 Main St please"},
      {"whole text is the trigger", "My address.", {{"my address", "1 Main St"}}, "1 Main St"},
      {"list order, each on the changed text", "sig and sig", {{"sig", "Best, A"}, {"best", "Cheers"}},
       "Cheers, A and sig"},
      {"empty trigger skipped", "abc", {{"", "x"}, {"b", "B!"}}, "aB!c"},
      {"non-ASCII case folding", "voil\xC3\x80 \xC3\x89T\xC3\x89", {{"\xC3\xA9t\xC3\xA9", "summer"}},
       "voil\xC3\x80 summer"},
  };
  for (const auto& c : cases) EXPECT_EQ(live::match_shortcut_trigger(c.text, c.shortcuts), c.want) << c.name;
}

TEST(MatchSpokenCommand, Table) {
  using C = live::SpokenCommand;
  struct Case {
    std::string segment;
    std::string previous;
    std::optional<C> want;
  };
  // The normalised segment has to be the whole command, so a leading "please" prevents a match.
  // The previous segment helps with a start over split into "Command start" and "over"; an insert
  // command split the same way gives nothing.
  const std::vector<Case> cases{
      {"Command start over.", "", C::StartOver},
      {"command copy text", "", C::CopyText},
      {"Command, insert date!", "", C::InsertDate},
      {"command insert time", "earlier", C::InsertTime},
      {"over", "Command start", C::StartOverCombined},
      {"date", "command insert", std::nullopt},
      {"please command start over", "", std::nullopt},
      {"over", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live::match_spoken_command(c.segment, c.previous), c.want) << c.segment;
}

// The settings' switches: each command has its own, a missing switch or a text that is no
// object of switches leaves the command on.
TEST(SpokenCommandEnabled, Table) {
  using C = live::SpokenCommand;
  struct Case {
    C command;
    std::string json;
    bool want;
  };
  // StartOverCombined has no switch of its own and obeys startOver. A value that is no boolean,
  // such as "no", does not turn a command off.
  const std::vector<Case> cases{
      {C::InsertDate, std::string(records::kDefaultVoiceCommands), true},
      {C::InsertDate, R"({"insertDate":false,"insertTime":true})", false},
      {C::InsertTime, R"({"insertDate":false,"insertTime":true})", true},
      {C::StartOver, R"({"startOver":false})", false},
      {C::StartOverCombined, R"({"startOver":false})", false},
      {C::CopyText, R"({"copyText":false})", false},
      {C::InsertTime, R"({"insertDate":false})", true},
      {C::InsertDate, "not json", true},
      {C::InsertDate, "[]", true},
      {C::InsertDate, R"({"insertDate":"no"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(live::spoken_command_enabled(c.command, c.json), c.want) << c.json;
}

// Runs commands against a fake keyboard and clock that share one log, with the time zone fixed to
// UTC. The zone and the installed clock would outlast the fixture, so the destructor puts the
// earlier ones back.
class SpokenCommands : public ::testing::Test {
 protected:
  SpokenCommands() {
    const char* tz = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (tz != nullptr) saved_tz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    previous_clock = core::install_clock(clock);
  }
  ~SpokenCommands() override {
    core::install_clock(previous_clock);
    // A TZ that was not set is removed again instead of being set to an empty text, which is a
    // different state.
    if (saved_tz) {
      ::setenv("TZ", saved_tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void run(std::vector<std::move_only_function<void()>> tasks) {
    for (auto& t : tasks) t();
  }

  std::optional<std::string> saved_tz;
  // Stands before the clock and the keyboard, whose initialisers use it; members are initialised
  // in order of declaration.
  std::shared_ptr<testing::KeyLog> log = std::make_shared<testing::KeyLog>();
  std::shared_ptr<testing::KeyLogClock> clock = std::make_shared<testing::KeyLogClock>(log);
  std::shared_ptr<core::Clock> previous_clock;
  std::shared_ptr<testing::FakeKeyboard> keyboard = std::make_shared<testing::FakeKeyboard>(log);
  core::SharedSlot<typing::StreamingTyper> typer = core::make_shared_slot<typing::StreamingTyper>("streaming_typer");
  testing::ScopedLogCapture logs;
};

// 5 March 2025, 14:07:09 UTC.
constexpr std::time_t kMarchFifth = 1741183629;

TEST_F(SpokenCommands, DateAndTimeTexts) {
  const auto when = std::chrono::system_clock::from_time_t(kMarchFifth);
  EXPECT_EQ(live::local_date_text(when), "03/05/25");
  EXPECT_EQ(live::local_time_text(when), "14:07:09");
}

TEST_F(SpokenCommands, InsertDateTypesTheDateOnceThroughTheTyper) {
  // Sleeping that many seconds puts the fake clock at kMarchFifth, on which the expected texts
  // depend. The log is cleared afterwards so that it starts with the command's own keys.
  clock->sleep(std::chrono::seconds(kMarchFifth));
  log->clear();
  std::string screen;
  run(live::spoken_command_tasks(live::SpokenCommand::InsertDate, screen, typer, keyboard));
  EXPECT_EQ(log->screen(), "03/05/25");
  EXPECT_EQ(logs.sink().matching("[COMMAND] Insert Date: 03/05/25").size(), 1U);
  // Recognised again when the same text comes as final: the date is typed already.
  log->clear();
  run(live::spoken_command_tasks(live::SpokenCommand::InsertDate, screen, typer, keyboard));
  EXPECT_TRUE(log->keys().empty());

  run(live::spoken_command_tasks(live::SpokenCommand::InsertTime, screen, typer, keyboard));
  EXPECT_EQ(logs.sink().matching("[COMMAND] Insert Time: 14:07:09").size(), 1U);
}

// Partial results of the command's own segment put "command insert" on screen: the command
// erases it and empties the segment's record before its action, so that neither the words
// stay in the document nor the next segment erases by their length.
TEST_F(SpokenCommands, CommandErasesWhatItsSegmentPutOnScreen) {
  clock->sleep(std::chrono::seconds(kMarchFifth));
  std::string screen = "command insert";
  // Types the partial result through the same typer, so that the screen and the typer's record
  // agree before the command runs. The 14 characters of "command insert" then have to be gone for
  // the screen to show the date alone.
  typing::run_type_edit({.text = screen, .typer = typer, .separator = "", .backspaces = 0}, *keyboard);
  run(live::spoken_command_tasks(live::SpokenCommand::InsertDate, screen, typer, keyboard));
  EXPECT_EQ(log->screen(), "03/05/25");
  EXPECT_EQ(screen, "");
}

TEST_F(SpokenCommands, StartOverForgetsWithoutErasingAndCopyTextOnlyLogs) {
  // The lock is a temporary that ends with this statement, so the tasks can take the same slot
  // later.
  core::lock_or_recover(typer)->typed = "typed before";
  std::string screen;
  run(live::spoken_command_tasks(live::SpokenCommand::StartOver, screen, typer, keyboard));
  EXPECT_EQ(core::lock_or_recover(typer)->typed, "");
  // Counted before the combined command runs, because that one's log text starts with the same
  // words.
  EXPECT_EQ(logs.sink().matching("[COMMAND] Start Over").size(), 1U);
  run(live::spoken_command_tasks(live::SpokenCommand::StartOverCombined, screen, typer, keyboard));
  EXPECT_EQ(logs.sink().matching("[COMMAND] Start Over (Combined)").size(), 1U);
  // No tasks come back, so the log line has to be written by the call itself.
  EXPECT_TRUE(live::spoken_command_tasks(live::SpokenCommand::CopyText, screen, typer, keyboard).empty());
  EXPECT_EQ(logs.sink().matching("[COMMAND] Copy Text (Not fully implemented in global backend)").size(), 1U);
  EXPECT_TRUE(log->keys().empty());
}

}  // namespace
}  // namespace kelvra
