// What a new user meets in the pages between the onboarding and the first jobs: the jobs left
// over from the last run, the pill's text, hands-free listening, the performance setup the
// tray's meeting asks for, and the running state of a page opened in the middle of a session.

#include <functional>

#include "pages_fixture.hpp"

using namespace kelvra::pages_test;

namespace {

using Calls = std::vector<std::string>;
const Calls kQueueCalls{"check_startup_queue", "clear_startup_queue", "start_queue_processing"};

// A fresh run of the program as the page sees it: its once-per-run marks are gone.
void open_main_as_at_a_start() {
  set_first_run_completed(true);
  open_main();
  run("sessionStorage.clear();");
  g_scripted.reset();
  reload("main");
}

void open_toolbar() {
  auto toolbar = g_shell->get_window("toolbar");
  ASSERT_NE(toolbar, nullptr);
  ASSERT_TRUE(toolbar->show());
  reload("toolbar");
}

bool until(const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

void press(const std::string& key) {
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key + "', bubbles: true}));");
}

TEST(PagesJourney, MainPageAsksAboutLeftOverJobsThenStartsTheQueue) {
  // Nothing left over: the queue starts without a question.
  g_scripted.pending_jobs = 0;
  open_main_as_at_a_start();
  ASSERT_TRUE(until([] { return g_scripted.seen(kQueueCalls).size() == 2; }));
  EXPECT_EQ(g_scripted.seen(kQueueCalls), (Calls{"check_startup_queue", "start_queue_processing"}));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('.modal').length", "0"));

  // Two left over: asked once; Enter by habit keeps them.
  g_scripted.pending_jobs = 2;
  open_main_as_at_a_start();
  ASSERT_TRUE(yields("main", "document.querySelector('.modal p') && document.querySelector('.modal p').textContent",
                     "\"2 jobs from the last session are still waiting. Keep them and run them now, or discard them?\""));
  screenshot("startup-queue-question");
  EXPECT_TRUE(yields("main", "document.activeElement.textContent", "\"Keep them\""));
  EXPECT_EQ(g_scripted.seen(kQueueCalls), (Calls{"check_startup_queue"})) << "nothing starts before the answer";
  press("Enter");
  ASSERT_TRUE(until([] { return g_scripted.seen(kQueueCalls).size() == 2; }));
  EXPECT_EQ(g_scripted.seen(kQueueCalls), (Calls{"check_startup_queue", "start_queue_processing"}));
  EXPECT_EQ(g_scripted.pending_jobs.load(), 2);

  // A reload in the same run asks nothing and starts nothing again.
  g_scripted.reset();
  reload("main");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(g_scripted.seen(kQueueCalls).empty());

  // Discarded: cleared, then started.
  open_main_as_at_a_start();
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.modal [data-action=confirm]').length", "1"));
  EXPECT_TRUE(yields("main", "document.querySelector('.modal [data-action=confirm]').textContent", "\"Discard them\""));
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('.modal .primary')).map(b => b.textContent).join('|')",
                     "\"Keep them\""))
      << "keeping is the main choice, discarding is not";
  run("document.querySelector('.modal [data-action=confirm]').click();");
  ASSERT_TRUE(until([] { return g_scripted.seen(kQueueCalls).size() == 3; }));
  EXPECT_EQ(g_scripted.seen(kQueueCalls), kQueueCalls);
  EXPECT_EQ(g_scripted.pending_jobs.load(), 0);
}

TEST(PagesJourney, PillShowsNoMarkerAndNoStaleMessage) {
  open_toolbar();
  // The live line shows the end of the text that fits: whole words, "…" before the rest.
  const auto live_is = [](const std::string& text) {
    return "(t => !t.includes('<') && t.replace(/^…/, '') !== '' && " + nlohmann::json(text).dump() +
           ".endsWith(t.replace(/^…/, '')))(document.querySelector('.pill .live').textContent)";
  };
  ASSERT_TRUE(g_shell->emit_all("typing-toggled", "true"));
  g_dictation.recorder_started();
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"listening\""));
  ASSERT_TRUE(g_shell->emit_all("transcript-update", "\"<ENDPOINT>\""));
  ASSERT_TRUE(g_shell->emit_all("transcript-update", "\"hello world <ENDPOINT>\""));
  EXPECT_TRUE(yields("toolbar", live_is("hello world"), "true"));
  ASSERT_TRUE(g_shell->emit_all("transcript-update", "\"hello world <VAD> again <TURN_END>\""));
  EXPECT_TRUE(yields("toolbar", live_is("hello world again"), "true"));
  EXPECT_TRUE(yields("toolbar", "document.body.textContent.includes('<')", "false"));
  ASSERT_TRUE(g_shell->emit_all("dictation-toggle", "false"));
  ASSERT_TRUE(g_shell->emit_all("typing-toggled", "false"));

  // A refusal's message goes once the state it was about has changed.
  g_dictation.built = false;
  run("document.querySelector('[data-action=toggle-dictation]').click();", "toolbar");
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill .state').dataset.note", "\"true\""));
  g_dictation.built = true;
  ASSERT_TRUE(g_shell->emit_all("subtitles-toggle", "false"));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent", "\"Ready\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').dataset.note === undefined", "true"));
}

// A stop phrase pauses typing while the recording goes on: the pill then says it waits for
// the start phrase, and goes back to its typing word when the start phrase is heard.
TEST(PagesJourney, PillTellsTypingFromWaitingForTheStartPhrase) {
  open_toolbar();
  const std::string text = "document.querySelector('.pill .state').textContent";
  const std::string waiting = "document.querySelector('.pill').dataset.waiting === 'true'";
  ASSERT_TRUE(g_shell->emit_all("typing-toggled", "true"));
  g_dictation.recorder_started();
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"listening\""));
  EXPECT_TRUE(yields("toolbar", text, "\"Listening\""));
  EXPECT_TRUE(yields("toolbar", waiting, "false"));
  ASSERT_TRUE(g_shell->emit_all("always-on-state-changed", "\"listening\""));
  EXPECT_TRUE(yields("toolbar", text, "\"Listening for the start phrase\""));
  EXPECT_TRUE(yields("toolbar", waiting, "true"));
  ASSERT_TRUE(g_shell->emit_all("always-on-state-changed", "\"dictating\""));
  EXPECT_TRUE(yields("toolbar", text, "\"Listening\""));
  EXPECT_TRUE(yields("toolbar", waiting, "false"));
  ASSERT_TRUE(g_shell->emit_all("always-on-state-changed", "\"disabled\""));
  ASSERT_TRUE(g_shell->emit_all("dictation-toggle", "false"));
  ASSERT_TRUE(g_shell->emit_all("typing-toggled", "false"));
  EXPECT_TRUE(yields("toolbar", text, "\"Ready\""));
}

TEST(PagesJourney, AlwaysOnIsSwitchedFromThePillAndTheSettings) {
  open_toolbar();
  const std::string pressed = "document.querySelector('[data-action=toggle-always-on]').getAttribute('aria-pressed')";
  EXPECT_TRUE(yields("toolbar", pressed, "\"false\""));
  run("document.querySelector('[data-action=toggle-always-on]').click();", "toolbar");
  EXPECT_TRUE(yields("toolbar", pressed, "\"true\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent",
                     "\"Hands-free: say the start phrase\""));
  EXPECT_EQ(g_scripted.always_on_state(), "listening");

  // The settings view shows the same state and switches it off; the pill follows.
  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=settings]').click();");
  ASSERT_TRUE(yields("main", "!!document.getElementById('setting-alwaysOn')", "true"));
  EXPECT_TRUE(yields("main", "document.getElementById('setting-alwaysOn').checked", "true"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=always-on]').textContent",
                     "\"Listening for the start phrase\""));
  run("document.getElementById('setting-alwaysOn').click();");
  EXPECT_TRUE(yields("main", "document.getElementById('setting-alwaysOn').checked", "false"));
  EXPECT_EQ(g_scripted.always_on_state(), "disabled");
  EXPECT_TRUE(yields("toolbar", pressed, "\"false\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent", "\"Ready\""));
  run("document.querySelector('[data-nav=dashboard]').click();");
}

TEST(PagesJourney, PerformanceSetupThenTheMeetingTheTrayAskedFor) {
  set_first_run_completed(true);
  // With "Show the meeting window" on, the meeting the tray asked for opens that window too.
  for (const bool own_window : {false, true}) {
    SCOPED_TRACE(own_window ? "with the meeting window" : "in the main window");
    if (auto w = g_shell->get_window("meeting")) {
      ASSERT_TRUE(w->destroy());
    }
    g_state->prefs_general->acquire()->show_conference_window = own_window;
    open_main();
    g_scripted.reset();
    g_scripted.take_meeting_toggle = true;
    // What the tray does when the setup was never done.
    ASSERT_TRUE(g_shell->emit_all("show-performance-setup", "null"));
    ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"performance\""));
    if (!own_window) screenshot("performance-setup");
    EXPECT_TRUE(yields("main", "document.querySelectorAll('input[name=performance-profile]').length", "9"));
    EXPECT_TRUE(yields("main", "document.activeElement.value", "\"off\"")) << "the choice is reachable by keyboard";
    run("document.getElementById('profile-cloud').click();"
        "document.querySelector('[data-action=finish-performance-setup]').click();");
    ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"meetings\""));
    ASSERT_TRUE(until([] { return g_scripted.seen({"toggle_meeting_recording"}).size() == 1; }));
    g_scripted.take_meeting_toggle = false;
    if (own_window) {
      ASSERT_TRUE(yields("meeting", "document.documentElement.dataset.ready === 'true' && document.body.dataset.view",
                         "\"meetings\"", 30s));
      ASSERT_TRUE(g_shell->get_window("meeting")->destroy());
    } else {
      EXPECT_FALSE(g_shell->get_window("meeting")) << "the setting is off: no meeting window";
    }
    const auto general = settings_file();
    EXPECT_EQ(general["performance_profile"], "cloud");
    EXPECT_EQ(general["has_completed_performance_setup"], true);
    run("document.querySelector('[data-nav=dashboard]').click();");
  }
  g_state->prefs_general->acquire()->show_conference_window = false;
}

TEST(PagesJourney, PagesAskForTheRunningStateAtLoad) {
  *kelvra::core::lock_or_recover(g_state->typing_active) = true;
  *kelvra::core::lock_or_recover(g_state->meeting_mode_active) = true;
  open_toolbar();
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"listening\""));

  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=meetings]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=meeting-toggle]') && "
                             "document.querySelector('[data-action=meeting-toggle]').textContent",
                     "\"Stop meeting\""));

  *kelvra::core::lock_or_recover(g_state->typing_active) = false;
  *kelvra::core::lock_or_recover(g_state->meeting_mode_active) = false;
  reload("toolbar");
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"idle\""));
  // The meetings view keeps what it was shown for the life of the page.
  reload("main");
}

}  // namespace
