// The dictation toggle on the headless shell with fake recording modes: the events of a
// start, a failed start and a stop, the refusals, the history item of a session, the
// single-entry guard, and a stop that fails.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/mode_ui.hpp"
#include "app/tray.hpp"
#include "app_state/mode_arbiter.hpp"
#include "typing/streaming_typer.hpp"
#include "live/dictation_toggle.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "support/shell_fixture.hpp"
#include "support/tiny_png.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::live {
namespace {

using testing::eventually;
using Strings = std::vector<std::string>;

// Passed to event_lines as the names to report. The tests compare the whole result, so a missing,
// extra or reordered event among these four fails them.
const Strings kToggleEvents{"show-dictation-toast", "typing-toggled", "dictation-toggle", "history-updated"};

// Works on the shell, state, clock and fake modes of AppShellTest. The helpers take each lock only
// for their own duration, so a test can look at the state between toggles without holding up the
// task that runs them.
class DictationTest : public testing::AppShellTest {
 protected:
  DictationTest() { app::register_mode_ui(*shell); }
  std::expected<void, std::string> toggle() {
    auto r = run_task([app = shell] { return toggle_dictation_logic(app); });
    // There are two layers of result here: the outer one says whether the task finished, the inner
    // one is the toggle's own answer. A task that never finished becomes the error "task failed",
    // so callers check one value only.
    EXPECT_TRUE(r.has_value()) << "the toggle task did not finish";
    return r ? *r : std::unexpected(std::string("task failed"));
  }
  bool typing() { return *core::lock_or_recover(state->typing_active); }
  void set_typing(bool on) { *core::lock_or_recover(state->typing_active) = on; }
  std::vector<records::HistoryItem> history() {
    auto store = core::lock_or_recover(state->history_store);
    // The list is built while the store's lock is still held, and the caller gets its own vector.
    // The newest item comes first, which the stop test relies on when it reads items.front().
    return state::history_list_items(*store);
  }
  void add_tray() {
    shell::TrayConfig config;
    config.id = std::string(app::kTrayId);
    config.icon_png = testing::tiny_png();
    // An ASSERT in a helper leaves only the helper, so the calling test would go on after a
    // failure here.
    ASSERT_TRUE(shell->create_tray(std::move(config), {}, {}));
  }
  std::size_t menu_installs() {
    std::size_t n = 0;
    // The comparison adds 1 for a "set_menu" and 0 for other operations, so n is the number of
    // times the tray menu was installed.
    for (const auto& op : shell->ops(app::kTrayId)) n += op == "set_menu";
    return n;
  }
};

TEST_F(DictationTest, StartShowsTheToastFlipsTypingAndStartsTheRecording) {
  {
    // Leftovers of an earlier session are planted to prove that a start resets them. The block
    // releases the typer before the toggle, which has to change the same object.
    auto typer = core::lock_or_recover(state->streaming_typer);
    typer->typed = "left over";
    typer->counter = 7;
  }
  ASSERT_TRUE(toggle());
  EXPECT_TRUE(typing());
  EXPECT_EQ(modes->seen(), Strings{"start_recording"});
  // The order matters: the loading toast comes before typing flips, and the ready toast only after
  // both toggle events.
  EXPECT_EQ(event_lines(kToggleEvents), (Strings{R"(toast:show-dictation-toast {"type":"loading"})", "typing-toggled true",
                                                 "dictation-toggle true", R"(toast:show-dictation-toast {"type":"ready"})"}));
  EXPECT_NE(shell->window("toast"), nullptr) << "the toast window is made for the toast";
  auto typer = core::lock_or_recover(state->streaming_typer);
  EXPECT_EQ(typer->typed, "");
  EXPECT_EQ(typer->counter, 0U);
}

TEST_F(DictationTest, FailedStartPutsTypingBackAndAnswersTheFailure) {
  modes->start_answer = std::unexpected(std::string("No model selected. Please select a transcription model first."));
  auto r = toggle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No model selected. Please select a transcription model first.");
  EXPECT_FALSE(typing());
  // Typing is switched on before the recording is tried, so a failure shows as true followed by
  // false, not as an absence of events. The error toast comes after the rollback.
  EXPECT_EQ(event_lines(kToggleEvents),
            (Strings{R"(toast:show-dictation-toast {"type":"loading"})", "typing-toggled true", "typing-toggled false",
                     "dictation-toggle false",
                     R"(toast:show-dictation-toast {"type":"error","message":"No model selected. Please select a transcription model first."})"}))
      << "from the shortcut or the tray, only the toast can say why";
}

TEST_F(DictationTest, StartIsRefusedWhileAMeetingOrSubtitlesRun) {
  struct Case {
    bool meeting, subtitles;
    std::string_view error;
  };
  // The first case has both modes running and expects the meeting's message, so the meeting takes
  // precedence over subtitles.
  for (const Case& c : {Case{true, true, app_state::kDictationRefusedByMeeting},
                        Case{true, false, app_state::kDictationRefusedByMeeting},
                        Case{false, true, app_state::kDictationRefusedBySubtitles}}) {
    *core::lock_or_recover(state->meeting_mode_active) = c.meeting;
    state->subtitles_active = c.subtitles;
    shell->clear_events();
    auto r = toggle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(typing());
    // The error toast stands alone: a refusal comes before typing flips, so there is nothing to
    // put back and no toggle event.
    EXPECT_EQ(event_lines(kToggleEvents),
              (Strings{"toast:show-dictation-toast {\"type\":\"error\",\"message\":\"" + std::string(c.error) + "\"}"}));
  }
  // The fake's record is not cleared between the cases, so this one check covers all three.
  EXPECT_TRUE(modes->seen().empty()) << "nothing was started";
}

TEST_F(DictationTest, StopStoresTheSessionTextAsADictationItem) {
  struct Case {
    std::string session, last, stored;  // stored empty: nothing stored
    std::vector<std::string> audio;
  };
  // The letter takes two bytes in UTF-8, so 600 of them are 1200 bytes. The expected preview of
  // 500 letters is 1000 bytes, which shows that the cut counts characters: a cut at 500 bytes
  // would keep only 250.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  std::string first_500;
  for (int i = 0; i < 500; ++i) first_500 += "é";
  // The stored text is the session text joined with the last piece, without outer blanks: "one"
  // and " two " give "one two". An empty session adds no leading space, and blanks on both sides
  // store nothing.
  for (const Case& c : {Case{"one", " two ", "one two", {"/rec/a.ogg"}}, Case{"", "word", "word", {}},
                        Case{"  ", " \t ", "", {}}, Case{accents, "", accents, {}}}) {
    SCOPED_TRACE(c.stored);
    // With typing already on, the next toggle is a stop.
    set_typing(true);
    *core::lock_or_recover(state->dictation_session_text) = c.session;
    modes->stop_answer = records::RecordingResult{c.last, c.audio};
    shell->clear_events();
    const auto before = history().size();
    ASSERT_TRUE(toggle());
    EXPECT_FALSE(typing());
    // The session text is emptied even when it was blank and nothing was stored, so it can't run
    // into the next session.
    EXPECT_EQ(*core::lock_or_recover(state->dictation_session_text), "");
    Strings expected{"typing-toggled false", "dictation-toggle false"};
    if (!c.stored.empty()) expected.push_back("history-updated null");
    EXPECT_EQ(event_lines(kToggleEvents), expected);
    auto items = history();
    if (c.stored.empty()) {
      EXPECT_EQ(items.size(), before);
      continue;
    }
    ASSERT_EQ(items.size(), before + 1);
    const auto& item = items.front();
    EXPECT_EQ(item.text, c.stored);
    EXPECT_EQ(item.type, "dictation");
    EXPECT_EQ(item.preview, c.stored == accents ? first_500 : c.stored);
    // A recording without audio files is stored as no value, not as an empty list.
    EXPECT_EQ(item.audio_paths, c.audio.empty() ? std::nullopt : std::optional(c.audio));
    EXPECT_EQ(item.id.size(), 36U);
    // The time itself varies from run to run, so only the length is compared: nine fraction digits
    // and a numeric offset make 35 characters.
    EXPECT_EQ(item.timestamp.size(), std::string("2024-01-31T23:59:59.123456789+00:00").size()) << item.timestamp;
  }
}

TEST_F(DictationTest, FailedStopAnswersTheErrorAndFollowsTheRecorder) {
  for (bool still_recording : {true, false}) {
    SCOPED_TRACE(still_recording);
    set_typing(true);
    modes->recording = still_recording;
    *core::lock_or_recover(state->dictation_session_text) = "kept";
    modes->stop_answer = std::unexpected(std::string("device lost"));
    shell->clear_events();
    auto r = toggle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "device lost");
    EXPECT_EQ(typing(), still_recording);
    // Typing ends only with the capture: while the recorder still runs, nothing changes.
    const Strings expected = still_recording ? Strings{} : Strings{"typing-toggled false", "dictation-toggle false"};
    EXPECT_EQ(event_lines(kToggleEvents), expected);
    // A failed stop leaves the session text alone in both cases, whether or not typing ended.
    EXPECT_EQ(*core::lock_or_recover(state->dictation_session_text), "kept");
  }
}

TEST_F(DictationTest, ASecondToggleWhileOneRunsIsIgnored) {
  add_tray();
  modes->hold = std::chrono::seconds(1);
  auto first = core::spawn([app = shell] { return toggle_dictation_logic(app); });
  // The first toggle must be asleep inside start_recording before the second is made, or the
  // second could get in first and the test would prove nothing.
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the first toggle did not reach start_recording";
  // Pending shell work is run before the count is taken, so a late menu install can't be blamed on
  // the ignored call.
  shell->drain();
  const auto installs = menu_installs();

  ASSERT_TRUE(toggle()) << "the second call answers success";
  shell->drain();
  EXPECT_EQ(menu_installs(), installs) << "the ignored call refreshes nothing";
  EXPECT_EQ(modes->seen(), Strings{"start_recording"});

  // The hold runs on the test clock, so the first toggle stays parked until this step, however
  // long the checks above take.
  clock->advance(std::chrono::seconds(1));
  auto r = first.wait();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(typing());
  // The refresh may land after the task has ended, so the count is polled.
  EXPECT_TRUE(eventually([&] { return menu_installs() > installs; })) << "the finished run refreshes the tray";
  // The flag is shared by the whole process. Left set, it would make later toggles be ignored,
  // those of other tests included.
  EXPECT_FALSE(app_state::DICTATION_TOGGLE_IN_PROGRESS.load());
}

TEST_F(DictationTest, TheCommandAnswersTheToggleOutcome) {
  shell->set_invoke_handler(app::make_invoke_handler(shell));
  modes->start_answer = std::unexpected(std::string("No model selected. Please select a transcription model first."));
  auto reply = shell->invoke("main", "toggle_dictation").get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "\"No model selected. Please select a transcription model first.\"");
  // The failed start put typing back to off, so this second call is a start again and not a stop.
  modes->start_answer = std::string("Recording started");
  reply = shell->invoke("main", "toggle_dictation").get();
  EXPECT_TRUE(reply.ok) << reply.json;
  // A success carries no value and is answered as null, while the error above is a JSON string
  // with its own quotes.
  EXPECT_EQ(reply.json, "null");
}

}  // namespace
}  // namespace kelvra::live
