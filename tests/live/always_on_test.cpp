// The always-on listening logic: the trigger accumulator, the state switches with their
// events and toasts, and the listening time-out.

#include "live/always_on.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "live/voice_commands.hpp"
#include "records/settings_file.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_event_sink.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra {
namespace {

using live::AlwaysOnState;
using namespace std::chrono_literals;

// Each append may insert one space between the old text and the new. Whitespace or punctuation at
// the seam suppresses it, so "end." and "Next" become "end.Next", whereas two words that meet at
// an é still get their space.
TEST(VoiceTriggerAccumulator, JoinsAndKeepsTheTail) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // The last two cases fix the trimming: 100 letters stay whole, but 101 are cut to 50, not to
  // 100. The cut therefore leaves room for further appends before the next one.
  const std::vector<Case> cases{
      {{"please stop", "dictation mode"}, "please stop dictation mode"},
      {{"please stop", " dictation"}, "please stop dictation"},
      {{"end.", "Next"}, "end.Next"},
      {{"word", ", more"}, "word, more"},
      {{"caf\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {{std::string(101, 'a')}, std::string(50, 'a')},
      {{std::string(100, 'b')}, std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    live::VoiceTriggerAccumulator acc;
    for (const auto& t : c.texts) acc.append(t);
    EXPECT_EQ(acc.text(), c.want);
  }
}

class AlwaysOn : public ::testing::Test {
 protected:
  // Starts with typed text present, so that a trigger's reset of the typer can be told apart from
  // a typer that was empty all along.
  AlwaysOn() { core::lock_or_recover(state->streaming_typer)->typed = "typed so far"; }
  // True means that this segment completed a trigger. The accumulator and previous_segment are
  // passed in from the fixture and carry over between calls, which is what lets a phrase span two
  // steps.
  bool step(std::string_view text) {
    return live::voice_trigger_step(*state, events, accumulator, previous_segment, text).has_value();
  }
  // Copies the value while the temporary lock is held; the lock is released at the end of the full
  // expression.
  AlwaysOnState phase() { return *core::lock_or_recover(state->always_on_state); }
  // Flattens each event to "label:event payload", leaving out the label part for events without
  // one. Order is kept, so comparing the result also checks the sequence of events.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& e : events.events()) out.push_back((e.label ? *e.label + ":" : "") + e.event + " " + e.payload);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the fake clock is in place before
  // the state is created and goes away after it.
  testing::ScopedFakeClock clock;
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  testing::RecordingEventSink events;
  live::VoiceTriggerAccumulator accumulator;
  // Not empty, for the same reason as the typed text: clearing it has to be visible.
  std::string previous_segment = "previous";
  testing::ScopedLogCapture logs;
};

// Only the two dictation triggers change the state, show a toast and reset the typer with the
// previous segment. The meeting and scratchpad triggers just emit their event and leave the state
// Disabled. All five empty the accumulator.
TEST_F(AlwaysOn, TriggersSwitchTheStateAndTellThePages) {
  struct Case {
    const char* name;
    std::string text;
    AlwaysOnState want;
    std::vector<std::string> events;
    bool resets_typer;
  };
  const std::vector<Case> cases{
      {"stop dictation", "OK. Please stop dictation mode.", AlwaysOnState::Listening,
       {"always-on-state-changed \"listening\"",
        R"(toast:show-dictation-toast {"type":"listening","message":"Dictation paused. Say 'please start dictation mode' to resume."})"},
       true},
      {"start dictation", "please start dictation mode", AlwaysOnState::Dictating,
       {"always-on-state-changed \"dictating\"",
        R"(toast:show-dictation-toast {"type":"dictating","message":"Dictation started. Speaking now..."})"},
       true},
      {"meeting start", "please start the meeting recording", AlwaysOnState::Disabled,
       {"voice-trigger-meeting-start null"}, false},
      {"meeting stop", "please stop the meeting recording", AlwaysOnState::Disabled, {"voice-trigger-meeting-stop null"},
       false},
      {"scratchpad", "please open the scratchpad", AlwaysOnState::Disabled, {"voice-trigger-scratchpad null"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *core::lock_or_recover(state->always_on_state) = AlwaysOnState::Disabled;
    // The typer and the previous segment are refilled because the preceding case may have cleared
    // them. The accumulator is deliberately not reset: emptying it is the trigger's own job,
    // checked at the end of each round.
    core::lock_or_recover(state->streaming_typer)->typed = "typed so far";
    previous_segment = "previous";
    events.clear();
    EXPECT_TRUE(step(c.text));
    EXPECT_EQ(phase(), c.want);
    EXPECT_EQ(lines(), c.events);
    EXPECT_EQ(core::lock_or_recover(state->streaming_typer)->typed.empty(), c.resets_typer);
    EXPECT_EQ(previous_segment.empty(), c.resets_typer);
    EXPECT_TRUE(accumulator.text().empty());
  }
  // The log capture spans all five cases, so a count of one shows that the other triggers do not
  // log this line.
  EXPECT_EQ(logs.sink().matching("[VOICE-TRIGGER] Detected: StopDictation").size(), 1U);
}

TEST_F(AlwaysOn, PhraseSplitOverTwoFinalsIsFoundAndFoundAgainAfterwards) {
  // Half a phrase triggers nothing and emits nothing, but its words stay in the accumulator. The
  // next step is matched against the joined "please stop dictation mode".
  EXPECT_FALSE(step("please stop"));
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(step("dictation mode"));
  EXPECT_EQ(phase(), AlwaysOnState::Listening);
  EXPECT_TRUE(step("please stop dictation mode")) << "the accumulator was emptied, the phrase triggers again";
}

TEST_F(AlwaysOn, ShortPhrasesNeedAnEmptyWakeWordList) {
  // With the default wake words the short phrase does not match. The failed step leaves its words
  // behind, so without the clear the second attempt would be matched against "start dictation
  // start dictation".
  EXPECT_FALSE(step("start dictation"));
  accumulator.clear();
  core::lock_or_recover(state->prefs_general)->wake_words = "[]";
  EXPECT_TRUE(step("start dictation"));
  EXPECT_EQ(phase(), AlwaysOnState::Dictating);
}

// The toasts name phrases that the same wake words make work, whatever the list holds.
TEST(AlwaysOnToasts, NameThePhrasesTheWakeWordsMakeWork) {
  struct Case {
    const char* name;
    std::string wake_words;
    std::string start, stop;
  };
  // A list that does not parse behaves like an empty one, and both fall back to the short phrases.
  // In the last case the entry with an empty trigger is passed over, so the toast names "go
  // ahead".
  const std::vector<Case> cases{
      {"defaults", std::string(records::kDefaultWakeWords), "please start dictation mode", "please stop dictation mode"},
      {"empty list", "[]", "start dictation", "stop dictation"},
      {"not JSON", "{", "start dictation", "stop dictation"},
      {"own words", R"([{"trigger":"","action":"startDictation"},{"trigger":"go ahead","action":"startDictation"},)"
                    R"({"trigger":"hold on","action":"stopDictation"}])",
       "go ahead", "hold on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live::always_on_started_text(c.wake_words),
              "Always-on mode active. Say '" + c.start + "' to begin typing, '" + c.stop + "' to pause.");
    EXPECT_EQ(live::dictation_paused_text(c.wake_words), "Dictation paused. Say '" + c.start + "' to resume.");
    // Feeds the advertised phrases back into the matcher with the same list, so the toast text and
    // the recognition cannot drift apart unnoticed.
    EXPECT_EQ(live::match_voice_command(c.start, c.wake_words), live::VoiceTrigger::StartDictation);
    EXPECT_EQ(live::match_voice_command(c.stop, c.wake_words), live::VoiceTrigger::StopDictation);
  }
}

TEST_F(AlwaysOn, ListeningTimesOutAfterThreeHundredSeconds) {
  // The stop trigger enters Listening and sets the start time that the time-out is measured from.
  // The clock then reaches 299, 300 and 301 seconds after it, and only the last of these ends the
  // mode.
  ASSERT_TRUE(step("please stop dictation mode"));
  events.clear();
  clock->advance(299s);
  live::listening_timeout_step(*state, events);
  EXPECT_EQ(phase(), AlwaysOnState::Listening);
  clock->advance(1s);
  live::listening_timeout_step(*state, events);
  EXPECT_EQ(phase(), AlwaysOnState::Listening) << "300 s exactly is not more than 300 s";
  EXPECT_TRUE(events.events().empty());
  clock->advance(1s);
  live::listening_timeout_step(*state, events);
  EXPECT_EQ(phase(), AlwaysOnState::Disabled);
  // The start time has to be cleared along with the state; the final step below depends on it to
  // stay silent.
  EXPECT_EQ(*core::lock_or_recover(state->always_on_listen_start), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{"always-on-state-changed \"disabled\"", "always-on-timeout null"}));
  EXPECT_EQ(logs.sink().matching("[VOICE-TRIGGER] Listening timeout reached, disabling always-on").size(), 1U);

  events.clear();
  // Far past the limit again, yet a second time-out must not be announced.
  clock->advance(1000s);
  live::listening_timeout_step(*state, events);
  EXPECT_TRUE(events.events().empty()) << "no listening start: nothing to time out";
}

// These names are also the payloads of always-on-state-changed, as the event expectations above
// show, so renaming one changes what the pages receive.
TEST(AlwaysOnStateText, Names) {
  EXPECT_EQ(live::always_on_state_text(AlwaysOnState::Disabled), "disabled");
  EXPECT_EQ(live::always_on_state_text(AlwaysOnState::Listening), "listening");
  EXPECT_EQ(live::always_on_state_text(AlwaysOnState::Dictating), "dictating");
}

}  // namespace
}  // namespace kelvra
