// The meeting view with the real speech engine and a private PulseAudio server
// (tests/env/with_pulseaudio.sh around tests/env/with_display.sh): festival's speech played
// into the virtual microphone reaches the live transcript, and the stopped meeting opens in
// the transcript view. Without that server these tests are skipped; the ctest entry
// pages_meetings runs them under it.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "diarization/diarization_stream.hpp"
#include "live/meeting.hpp"
#include "pages_speech.hpp"

using namespace kelvra::pages_test;

namespace {

bool have_pulseaudio() { return std::getenv("KELVRA_TEST_TMP") && std::getenv("PULSE_SERVER"); }

// The machine's diarizer is left out: a meeting here never downloads anything.
void without_diarizer() {
  kelvra::live::MeetingEnvironment env;
  env.available_parallelism = []() -> std::optional<unsigned> { return 4; };
  (void)g_shell->state().try_manage(std::make_shared<kelvra::live::MeetingEnvironment>(env));
}

void prepare_meeting() {
  ASSERT_TRUE(select_speech_model());
  without_diarizer();
  g_state->prefs_vad->acquire()->vad_enabled = false;
  g_state->prefs_models->acquire()->mixed_mode_enabled = false;
}

// One sentence of the festival recording played to a sink of the private server.
void play(std::size_t sentence, const std::string& sink) {
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());
  ASSERT_TRUE(kelvra::testing::play_sentence(rec, sentence, sink));
}

const std::string kBar = "document.querySelector('.meeting-bar').dataset.state";
const std::string kToggle = "document.querySelector('[data-action=meeting-toggle]')";
std::string lines_of(const std::string& side, bool partial) {
  return "Array.from(document.querySelectorAll('.live-line" + std::string(partial ? ".partial" : ":not(.partial)") +
         "[data-side=" + side + "] .text')).map(e => e.textContent).join(' | ')";
}

// The meeting items of the history, for clean-up.
void delete_meetings() {
  for (const auto& item : kelvra::state::history_list_items(*g_state->history_store->acquire()))
    if (item.type == "meeting") (void)commands::delete_history_item(*g_state->history_store, item.id);
}

TEST(PagesMeeting, SpeechIntoTheMicrophoneIsALiveLineAndTheStoppedMeetingOpens) {
  if (!have_pulseaudio()) GTEST_SKIP() << "needs tests/env/with_pulseaudio.sh";
  set_first_run_completed(true);
  ASSERT_NO_FATAL_FAILURE(prepare_meeting());
  open_main();
  run("document.querySelector('[data-nav=meetings]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"meetings\""));
  EXPECT_TRUE(yields("main", kBar, "\"idle\""));
  EXPECT_TRUE(yields("main", kToggle + ".textContent", "\"Start meeting\""));

  run(kToggle + ".click();");
  ASSERT_TRUE(yields("main", kBar, "\"recording\"", 60s)) << eval("main", "document.querySelector('[role=alert]').textContent");
  EXPECT_TRUE(yields("main", kToggle + ".textContent", "\"Stop meeting\""));
  std::this_thread::sleep_for(500ms);

  // "the meeting starts at ten thirty" into the microphone; the words still being recognised
  // show apart from the final line while it is spoken.
  std::atomic<bool> partial_seen{false};
  std::thread speaker([] { play(0, "kelvra_mic_feed"); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  const std::string you = lines_of("you", false);
  std::string final_text;
  while (std::chrono::steady_clock::now() < until) {
    if (eval("main", lines_of("you", true)) != "\"\"") partial_seen = true;
    final_text = eval("main", you);
    if (final_text.find("thirty") != std::string::npos) break;
    std::this_thread::sleep_for(40ms);
  }
  speaker.join();
  EXPECT_TRUE(partial_seen) << "no partial line while speaking";
  EXPECT_NE(final_text.find("meeting"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("thirty"), std::string::npos) << final_text;
  EXPECT_TRUE(yields("main", lines_of("you", true), "\"\"")) << "the final line replaces the partial one";

  // The other side as the core sends it.
  ASSERT_TRUE(g_shell->emit_all("meeting-remote-partial", "\"the weather is\""));
  EXPECT_TRUE(yields("main", lines_of("them", true), "\"the weather is\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.live-line.partial .who').textContent", "\"Other side\""));
  EXPECT_TRUE(yields("main", "getComputedStyle(document.querySelector('.live-line.partial .text')).fontStyle", "\"italic\""))
      << "partial text is styled apart";
  EXPECT_TRUE(yields("main", "document.querySelector('.meeting-timer').textContent !== '0:00'", "true"));
  screenshot("meeting-live");
  ASSERT_TRUE(g_shell->emit_all("meeting-remote-transcript",
                                R"({"text":"the weather is nice today","start_time":4.0,"end_time":5.5,"source":"Remote"})"));
  EXPECT_TRUE(yields("main", lines_of("them", false), "\"the weather is nice today\""));
  EXPECT_TRUE(yields("main", lines_of("them", true), "\"\""));

  // What the core says of the microphone during the meeting stands in the view, its last word
  // replacing the one before.
  const std::string mic = "document.querySelector('[data-state=meeting-microphone]')";
  const std::string mic_line = mic + ".hidden + ':' + " + mic + ".textContent";
  EXPECT_TRUE(yields("main", mic + ".hidden", "true")) << "nothing to say of a working microphone";
  ASSERT_TRUE(g_shell->emit_all("microphone-state",
                                R"({"state":"suspended","message":"The microphone was suspended. The meeting goes on with the other side until the microphone is back."})"));
  EXPECT_TRUE(yields("main", mic_line,
                     "\"false:The microphone was suspended. The meeting goes on with the other side until the microphone is back.\""));
  ASSERT_TRUE(g_shell->emit_all("microphone-state",
                                R"({"state":"back","message":"The microphone is back. The meeting hears you again."})"));
  EXPECT_TRUE(yields("main", mic_line, "\"false:The microphone is back. The meeting hears you again.\""));

  // Stopping: the stopping state, then the saved meeting in the transcript view.
  run(kToggle + ".click();");
  EXPECT_TRUE(yields("main", kBar + " === 'stopping' || document.body.dataset.view === 'transcript'", "true"));
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 60s))
      << eval("main", "document.querySelector('[data-state=meeting-note]') && "
                      "document.querySelector('[data-state=meeting-note]').textContent");
  const std::string transcript = "document.querySelector('.transcript').textContent";
  EXPECT_TRUE(yields("main", transcript + ".includes('thirty')", "true")) << eval("main", transcript);
  screenshot("meeting-transcript");
  delete_meetings();
}

// Keys typed into the main window as the X server delivers them: the page gets them the way
// it gets a user's, and a focused button answers Enter itself.
void meeting_keys(const std::string& keys) {
  const std::string id = output_of("xdotool search --onlyvisible --name '^Nuvrel Kelvra$' | head -n1");
  ASSERT_FALSE(id.empty());
  const std::string command = "xdotool windowfocus --sync " + id.substr(0, id.find('\n')) + " key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(PagesMeeting, AMeetingStartsAndStopsFromTheKeyboardAlone) {
  if (!have_pulseaudio()) GTEST_SKIP() << "needs tests/env/with_pulseaudio.sh";
  set_first_run_completed(true);
  ASSERT_NO_FATAL_FAILURE(prepare_meeting());
  open_main();
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\""));
  const std::string focused = "document.activeElement ? (document.activeElement.dataset.nav || "
                              "document.activeElement.dataset.action || document.activeElement.tagName) : ''";
  // Tab through the header to the meetings tab: it shows that it has the focus.
  bool reached = false;
  for (int i = 0; i < 12 && !reached; ++i) {
    meeting_keys("Tab");
    std::this_thread::sleep_for(100ms);
    reached = eval("main", focused) == "\"meetings\"";
  }
  ASSERT_TRUE(reached) << eval("main", focused);
  EXPECT_TRUE(yields("main", "getComputedStyle(document.activeElement).outlineStyle", "\"solid\"")) << "visible focus";
  meeting_keys("Return");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"meetings\""));
  EXPECT_TRUE(yields("main", focused, "\"meeting-toggle\"")) << "the view starts on its button";

  meeting_keys("Return");
  ASSERT_TRUE(yields("main", kBar, "\"recording\"", 60s)) << eval("main", "document.querySelector('[role=alert]').textContent");
  EXPECT_TRUE(yields("main", focused, "\"meeting-toggle\"")) << "the button keeps the focus while the meeting starts";
  std::this_thread::sleep_for(500ms);
  play(3, "kelvra_mic_feed");  // "i will call you back in an hour"
  EXPECT_TRUE(yields("main", "(" + lines_of("you", false) + ").includes('hour')", "true", 30s)) << eval("main", lines_of("you", false));
  screenshot("meeting-keyboard");
  meeting_keys("Return");
  // The saved meeting opens, its transcript's first control focused.
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 60s));
  EXPECT_TRUE(yields("main", focused, "\"back\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.transcript').textContent.includes('hour')", "true"));
  delete_meetings();
}

// One segment of the first speaker over every block: the meeting has a diarizer, so it runs
// mixed, without a model on this machine.
struct OneSpeaker : kelvra::diarization::Diarizer {
  kelvra::core::Result<std::vector<kelvra::records::SpeakerSegment>> process_chunk(std::span<const float>,
                                                                                 std::uint32_t) override {
    return std::vector<kelvra::records::SpeakerSegment>{{0.0F, 9.9F, 0}};
  }
  std::vector<kelvra::diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {}; }
};

// Mixed mode: one recogniser hears both sides, so what either side says shows as "Both
// sides", and nothing the far side says is ever under "You".
TEST(PagesMeeting, AMixedMeetingShowsBothSidesAndNeverTheFarSideUnderYou) {
  if (!have_pulseaudio()) GTEST_SKIP() << "needs tests/env/with_pulseaudio.sh";
  set_first_run_completed(true);
  ASSERT_NO_FATAL_FAILURE(prepare_meeting());
  auto env = g_shell->state().try_get<kelvra::live::MeetingEnvironment>();
  ASSERT_TRUE(env);
  const kelvra::live::MeetingEnvironment saved = *env;
  const auto restore = std::unique_ptr<kelvra::live::MeetingEnvironment, std::function<void(kelvra::live::MeetingEnvironment*)>>(
      env.get(), [saved](kelvra::live::MeetingEnvironment* e) {
        *e = saved;
        g_state->prefs_models->acquire()->mixed_mode_enabled = false;
      });
  env->available_parallelism = []() -> std::optional<unsigned> { return 8; };
  env->ensure_runtime = [](kelvra::core::EventSink&, const std::filesystem::path& f) -> kelvra::core::Result<std::filesystem::path> { return f; };
  env->ensure_model = [](kelvra::core::EventSink&, const std::filesystem::path& f) -> kelvra::core::Result<std::filesystem::path> { return f; };
  env->start_stream = [](std::shared_ptr<kelvra::core::EventSink> app, const std::filesystem::path&, const std::filesystem::path& out) {
    return kelvra::diarization::DiarizationStream::start_with(std::move(app), [] {
      return kelvra::core::Result<std::unique_ptr<kelvra::diarization::Diarizer>>(std::make_unique<OneSpeaker>());
    }, out);
  };
  g_state->prefs_models->acquire()->mixed_mode_enabled = true;

  open_main();
  run("document.querySelector('[data-nav=meetings]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"meetings\""));
  run(kToggle + ".click();");
  ASSERT_TRUE(yields("main", kBar, "\"recording\"", 60s)) << eval("main", "document.querySelector('[role=alert]').textContent");
  EXPECT_TRUE(yields("main", "document.querySelector('.meeting-hint').textContent.includes('“Both sides”')", "true"))
      << eval("main", "document.querySelector('.meeting-hint').textContent");
  std::this_thread::sleep_for(500ms);

  // "the meeting starts at ten thirty" into the microphone, "the weather is nice today" from
  // the far end of the call.
  play(0, "kelvra_mic_feed");
  std::this_thread::sleep_for(1s);
  play(2, "kelvra_speakers");
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string both;
  bool far_under_you = false;
  while (std::chrono::steady_clock::now() < until) {
    const std::string you = eval("main", lines_of("you", false) + " + ' ' + " + lines_of("you", true));
    far_under_you = far_under_you || you.find("weather") != std::string::npos || you.find("today") != std::string::npos;
    both = eval("main", lines_of("both", false));
    if (both.find("today") != std::string::npos) break;
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_NE(both.find("today"), std::string::npos) << both;
  EXPECT_FALSE(far_under_you) << "the far side's words were shown as the user's";
  EXPECT_TRUE(yields("main", lines_of("you", false), "\"\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.live-line[data-side=both] .who').textContent", "\"Both sides\""));
  screenshot("meeting-mixed");

  run(kToggle + ".click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 60s));
  delete_meetings();
}

TEST(PagesMeeting, SubtitlesStartAndStopFromTheMeetingsView) {
  if (!have_pulseaudio()) GTEST_SKIP() << "needs tests/env/with_pulseaudio.sh";
  set_first_run_completed(true);
  ASSERT_NO_FATAL_FAILURE(prepare_meeting());
  open_main();
  run("document.querySelector('[data-nav=meetings]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"meetings\""));
  const std::string button = "document.querySelector('[data-action=subtitles-toggle]')";
  ASSERT_TRUE(yields("main", button + ".textContent", "\"Start subtitles\""));

  run(button + ".click();");
  ASSERT_TRUE(yields("main", button + ".textContent", "\"Stop subtitles\"", 60s))
      << eval("main", "document.querySelector('[data-state=subtitles-error]').textContent");
  EXPECT_TRUE(g_state->subtitles_active.load());
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    if (auto w = g_shell->get_window("subtitles")) {
      auto visible = w->is_visible();
      shown = visible && *visible;
    }
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << "the subtitle bar is shown";
  EXPECT_TRUE(yields("main", button + ".getAttribute('aria-pressed')", "\"true\""));

  run(button + ".click();");
  ASSERT_TRUE(yields("main", button + ".textContent", "\"Start subtitles\"", 60s))
      << eval("main", "document.querySelector('[data-state=subtitles-error]').textContent");
  EXPECT_FALSE(g_state->subtitles_active.load());
}

}  // namespace
