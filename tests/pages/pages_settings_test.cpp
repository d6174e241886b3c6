// The settings as a person uses them: the microphone from the device list, refusals told in
// words, lists edited row by row, the shortcut recorded from the keys, the cloud API key
// stored without being shown; the first run done with the keyboard alone; and the pill's
// live text while dictating.

#include "pages_fixture.hpp"

#include "audio/audio_host.hpp"
#include "automation/pipeline_store.hpp"
#include "models/catalogue.hpp"
#include "state/persistence.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_credential_store.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_vendor.hpp"

using namespace kelvra::pages_test;

namespace {

std::string note(const std::string& key) { return "document.querySelector('[data-note-for=\"" + key + "\"]').textContent"; }
std::string error(const std::string& key) { return "document.querySelector('[data-error-for=\"" + key + "\"]').textContent"; }
std::string detail(const std::string& key) { return "document.querySelector('[data-detail-for=\"" + key + "\"]').textContent"; }
std::string control(const std::string& key) { return "document.querySelector('[data-key=\"" + key + "\"] [data-key]')"; }

void open_settings() {
  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=settings]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.setting').length > 40", "true"));
}

TEST(PagesSettings, TheMicrophoneIsChosenFromTheDeviceListAndABadValueIsToldInWords) {
  auto host = std::make_shared<kelvra::testing::FakeAudioHost>();
  host->add_input({"Desk Microphone"});
  host->add_input({"USB Headset"});
  host->set_default_input("Desk Microphone");
  auto previous = kelvra::audio::install_audio_host(host);
  open_settings();

  const std::string mic = control("microphone");
  EXPECT_TRUE(yields("main", "Array.from(" + mic + ".options).map(o => o.value + '=' + o.textContent).join('|')",
                     "\"=System default|Desk Microphone=Desk Microphone|USB Headset=USB Headset\""))
      << "the default first, then the devices";
  run("const c = " + mic + "; c.value = 'USB Headset'; c.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(yields("main", note("microphone"), "\"Saved\""));
  EXPECT_EQ(settings_file().value("selected_microphone", ""), "USB Headset") << settings_file().dump();

  // A fraction of a millisecond: a sentence the user reads, the core's text beneath it.
  const std::string stored = eval("main", control("silenceThreshold") + ".value");
  run("const c = " + control("silenceThreshold") + "; c.value = '1.5'; c.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(yields("main", error("silenceThreshold"), "\"This value is not accepted: a whole number of 0 or more milliseconds.\""));
  EXPECT_TRUE(yields("main", detail("silenceThreshold") + ".startsWith('invalid args `thresholdMs`')", "true"));
  EXPECT_TRUE(yields("main", control("silenceThreshold") + ".getAttribute('aria-invalid')", "\"true\""));
  // Escape puts the stored value back.
  run("const c = " + control("silenceThreshold") + "; c.focus();"
      "c.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", control("silenceThreshold") + ".value", stored));
  EXPECT_TRUE(yields("main", control("silenceThreshold") + ".hasAttribute('aria-invalid') || " + error("silenceThreshold"), "\"\""));

  // Internal flags stay out of sight; every setting has a label and a hint tied to its control.
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-key=firstRunCompleted], [data-key=hasCompletedPerformanceSetup]').length", "0"));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('.settings-section[aria-label=Other]').length", "0"));
  EXPECT_TRUE(yields("main",
                     "Array.from(document.querySelectorAll('.setting')).filter(r => !r.querySelector('.hint') || "
                     "!document.getElementById('label-' + r.dataset.key) && !r.classList.contains('cloud')).map(r => r.dataset.key).join(',')",
                     "\"\""));
  screenshot("settings-microphone");
  kelvra::audio::install_audio_host(previous);
}

// The slider's knob stands where the stored value is, and the meeting's steps are chosen from
// the pipelines by name.
TEST(PagesSettings, TheSliderShowsItsValueAndTheMeetingStepsAreChosenFromThePipelines) {
  kelvra::core::lock_or_recover(g_state->prefs_vad)->vad_sensitivity = 0.5F;
  // The pipelines as the program's start-up loads them: the built-in ones.
  *g_state->pipeline_store->acquire() = kelvra::automation::load_pipeline_store();
  open_settings();
  const std::string slider = control("vadSensitivity");
  EXPECT_TRUE(yields("main", slider + ".value + '|' + " + slider + ".max", "\"0.5|1\""));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-key=vadSensitivity] .slider-value').textContent", "\"0.5\""));

  const std::string steps = control("defaultMeetingPipelineId");
  ASSERT_TRUE(yields("main", steps + ".tagName", "\"SELECT\""));
  EXPECT_TRUE(yields("main", "Array.from(" + steps + ".options).slice(0, 3).map(o => o.value + '=' + o.textContent).join('|')",
                     "\"=None|builtin-transcription-only=Transcription Only|builtin-transcribe-diarize=Transcribe + Diarize\""));
  run("const c = " + steps + "; c.value = 'builtin-full-meeting'; c.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(yields("main", note("defaultMeetingPipelineId"), "\"Saved\""));
  EXPECT_EQ(settings_file().value("default_meeting_pipeline_id", ""), "builtin-full-meeting") << settings_file().dump();
  run("const c = " + steps + "; c.value = ''; c.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(yields("main", note("defaultMeetingPipelineId"), "\"Saved\""));
  EXPECT_TRUE(settings_file()["default_meeting_pipeline_id"].is_null()) << settings_file().dump();
}

TEST(PagesSettings, ListsAreEditedAsListsAndTheShortcutIsRecordedFromTheKeys) {
  open_settings();
  // A voice trigger added as a row: typed phrase, chosen action, saved when the phrase is left.
  const std::string wake = control("wakeWords");
  const std::string rows = wake + ".querySelectorAll('.list-row').length";
  const std::string before = eval("main", rows);
  run(wake + ".querySelector('[data-action=add-row]').click();");
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.column", "\"trigger\"")) << "the new row takes the keyboard";
  run("const row = Array.from(" + wake + ".querySelectorAll('.list-row')).pop();"
      "const a = row.querySelector('[data-column=action]'); a.value = 'startScratchpad';"
      "a.dispatchEvent(new Event('change', {bubbles: true}));"
      "const t = row.querySelector('[data-column=trigger]'); t.value = 'open my notes';"
      "t.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(yields("main", note("wakeWords"), "\"Saved\""));
  EXPECT_TRUE(yields("main", rows, std::to_string(std::stoi(before) + 1)));
  const auto stored = nlohmann::json::parse(settings_file().value("wake_words", std::string("[]")));
  EXPECT_EQ(stored.back(), (nlohmann::json{{"trigger", "open my notes"}, {"action", "startScratchpad"}})) << stored.dump();
  // Removed again with its own button.
  run("Array.from(" + wake + ".querySelectorAll('[data-action=remove-row]')).pop().click();");
  EXPECT_TRUE(yields("main", rows, before));
  EXPECT_TRUE(yields("main", "JSON.parse(" + wake + ".value).some(w => w.trigger === 'open my notes')", "false"));

  // The shortcut field takes the pressed combination, not typed letters.
  const std::string shortcut = control("globalShortcut");
  run("const c = " + shortcut + "; c.focus();"
      "c.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', bubbles: true, cancelable: true}));");
  EXPECT_TRUE(yields("main", shortcut + ".value", "\"Ctrl+Shift+Space\"")) << "a letter alone is no shortcut";
  run("const c = " + shortcut + ";"
      "c.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true, bubbles: true, cancelable: true}));");
  EXPECT_TRUE(yields("main", shortcut + ".value", "\"Ctrl+Alt+K\""));
  ASSERT_TRUE(yields("main", note("globalShortcut") + " || " + error("globalShortcut"), "\"Saved\""))
      << eval("main", detail("globalShortcut"));
  EXPECT_EQ(settings_file().value("current_shortcut", ""), "Ctrl+Alt+K") << settings_file().dump();
  screenshot("settings-lists");
}

TEST(PagesSettings, TheCloudKeyIsStoredThroughItsCommandAndShownOnlyAsSetOrNot) {
  auto store = std::make_shared<kelvra::testing::FakeCredentialStore>();
  auto previous = kelvra::state::install_credential_store(store);
  open_settings();
  const std::string state = "document.querySelector('[data-state=cloud-key]').textContent";
  ASSERT_TRUE(yields("main", state, "\"No key stored\""));
  const std::string secret = "sk-test-4f1d2c";
  run("const p = document.getElementById('setting-cloudProvider'); p.value = 'openai';"
      "p.dispatchEvent(new Event('change', {bubbles: true}));"
      "document.getElementById('setting-cloudModelId').value = 'gpt-small';"
      "document.getElementById('setting-cloudApiKey').value = '" + secret + "';"
      "document.querySelector('[data-action=save-cloud]').click();");
  ASSERT_TRUE(yields("main", note("cloud"), "\"Saved\"")) << eval("main", error("cloud") + " + ' ' + " + detail("cloud"));
  EXPECT_TRUE(yields("main", state, "\"A key is stored\""));
  EXPECT_TRUE(yields("main", "document.getElementById('setting-cloudApiKey').value", "\"\""));
  const auto file = settings_file();
  EXPECT_EQ(file.value("cloud_provider", ""), "openai");
  EXPECT_EQ(file.value("cloud_model_id", ""), "gpt-small");
  EXPECT_EQ(file.dump().find(secret), std::string::npos) << "the key is not in the settings file";

  // A new page knows only that a key is stored; a change without the key again is refused
  // in words rather than wiping the key.
  run("document.querySelector('[data-nav=dashboard]').click(); document.querySelector('[data-nav=settings]').click();");
  ASSERT_TRUE(yields("main", state, "\"A key is stored\""));
  EXPECT_TRUE(yields("main", "document.documentElement.outerHTML.includes('" + secret + "')", "false"));
  run("document.getElementById('setting-cloudModelId').value = 'gpt-large';"
      "document.querySelector('[data-action=save-cloud]').click();");
  EXPECT_TRUE(yields("main", error("cloud"), "\"Type the API key again to save: the stored key is never shown.\""));
  EXPECT_EQ(settings_file().value("cloud_model_id", ""), "gpt-small");
  screenshot("settings-cloud");

  // Removed after a confirmation: the others stay, the key goes from the store.
  run("document.querySelector('[data-action=remove-cloud-key]').click();");
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.action", "\"cancel\""));
  run("document.querySelector('.modal [data-action=confirm]').click();");
  EXPECT_TRUE(yields("main", state, "\"No key stored\""));
  EXPECT_EQ(settings_file().value("cloud_provider", ""), "openai");
  EXPECT_TRUE(store->items.empty());
  kelvra::state::install_credential_store(previous);
}

// ---- keyboard only ----

// Keys pressed on the real keyboard of the display, into the main window.
void keys(const std::string& sequence) {
  const std::string id = output_of("xdotool search --onlyvisible --name '^Nuvrel Kelvra$' 2>/dev/null | head -n1");
  ASSERT_FALSE(id.empty()) << "no main window on screen";
  const std::string window = id.substr(0, id.find('\n'));
  const std::string command = "xdotool windowfocus --sync " + window + " key --delay 60 " + sequence;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(PagesKeyboard, TheFirstRunIsDoneWithTheKeyboardAlone) {
  set_first_run_completed(false);
  open_main();
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"onboarding\""));
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-language\"")) << "the first field has the keyboard";
  keys("Return");
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-source\""));
  keys("Return");
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-shortcut\""));
  // The new combination pressed in the field, then Tab to Finish past Back.
  keys("ctrl+alt+j");
  EXPECT_TRUE(yields("main", "document.activeElement.value", "\"Ctrl+Alt+J\""));
  keys("Tab");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"back\""));
  EXPECT_TRUE(yields("main", "getComputedStyle(document.activeElement).outlineStyle", "\"solid\"")) << "the focus is visible";
  keys("Tab");
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.action", "\"finish\""));
  screenshot("keyboard-onboarding");
  keys("Return");
  // No speech model is installed here: the onboarding ends in the Models view, saying so.
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"models\""))
      << eval("main", "document.activeElement.outerHTML + ' ' + document.querySelector('main').innerText");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=missing-model]') !== null", "true"));
  const auto file = settings_file();
  EXPECT_TRUE(file.value("first_run_completed", false)) << file.dump();
  EXPECT_EQ(file.value("current_shortcut", ""), "Ctrl+Alt+J");
}

// Every control of the main window's views has a name that assistive technology reads.
TEST(PagesKeyboard, EveryControlOfTheViewsHasAName) {
  // The catalogue from a server of the test's own that knows nothing: the view shows the refusal.
  kelvra::testing::LoopbackVendor vendor;
  set_first_run_completed(true);
  open_main();
  const std::string unnamed =
      "Array.from(document.querySelectorAll('button, input, select, textarea')).filter(function (c) {"
      "  if (c.closest('[hidden]') || c.type === 'hidden') return false;"
      "  if (c.getAttribute('aria-label') || c.getAttribute('aria-labelledby') || c.title) return false;"
      "  if (c.labels && c.labels.length) return false;"
      "  return c.tagName !== 'BUTTON' || c.textContent.trim() === '';"
      "}).map(c => c.outerHTML.slice(0, 80)).join(' | ')";
  for (const std::string view : {"dashboard", "models", "settings"}) {
    SCOPED_TRACE(view);
    run("document.querySelector('[data-nav=" + view + "]').click();");
    ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"" + view + "\""));
    // The lists are read in; then every control is in place.
    ASSERT_TRUE(yields("main", "document.querySelectorAll('[role=status]').length > 0 && "
                               "Array.from(document.querySelectorAll('[role=status]')).every(s => !/Loading|Reading/.test(s.textContent))",
                       "true"));
    EXPECT_TRUE(yields("main", unnamed, "\"\""));
    if (view == "models") screenshot("models-catalogue-refused");
  }
}

// ---- the pill ----

TEST(PagesPill, ThePillShowsTheLastWordsOfTheLiveTextAndTheOtherModes) {
  auto toolbar = g_shell->get_window("toolbar");
  ASSERT_NE(toolbar, nullptr);
  ASSERT_TRUE(toolbar->show());
  reload("toolbar");
  const std::string live = "document.querySelector('.pill .live')";
  run("document.querySelector('[data-action=toggle-dictation]').click();", "toolbar");
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"loading\""));
  g_dictation.recorder_started();
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"listening\""));
  ASSERT_TRUE(g_shell->emit_all("vad-state", "true"));
  ASSERT_TRUE(g_shell->emit_all("transcript-update", "\"please send\""));
  EXPECT_TRUE(yields("toolbar", live + ".textContent", "\"please send\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.voice", "\"speech\""));
  const std::string longer = "please send the minutes of the planning meeting to everyone in the team by Friday afternoon";
  ASSERT_TRUE(g_shell->emit_all("transcript-update", "\"" + longer + "\""));
  // The end of the text, whole words, an ellipsis in front, inside the pill.
  EXPECT_TRUE(yields("toolbar", live + ".textContent.startsWith('…') && " + live + ".textContent.endsWith('by Friday afternoon')", "true"))
      << eval("toolbar", live + ".textContent");
  EXPECT_TRUE(yields("toolbar", live + ".scrollWidth <= " + live + ".clientWidth + 1", "true"));
  EXPECT_TRUE(yields("toolbar", "document.documentElement.scrollWidth <= 420", "true"));
  screenshot("pill-live-text", "Nuvrel Kelvra Toolbar");

  // Stopped: the live text goes; a meeting that runs shows as such.
  run("document.querySelector('[data-action=toggle-dictation]').click();", "toolbar");
  ASSERT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.state", "\"idle\""));
  EXPECT_TRUE(yields("toolbar", live + ".hidden", "true"));
  ASSERT_TRUE(g_shell->emit_all("meeting-recording-state", "true"));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent", "\"Meeting on\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill').dataset.mode", "\"meeting\""));
  screenshot("pill-meeting", "Nuvrel Kelvra Toolbar");
  ASSERT_TRUE(g_shell->emit_all("meeting-recording-state", "false"));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent", "\"Ready\""));
}

}  // namespace

// ---- the desktop's dark preference (run by the pages_dark test, under a dark GTK theme) ----

namespace {

TEST(PagesLook, TheDarkSchemeFollowsTheDesktopsPreference) {
  const char* theme = std::getenv("GTK_THEME");
  if (theme == nullptr || !std::string(theme).ends_with(":dark")) GTEST_SKIP() << "the desktop prefers the light scheme";
  open_settings();
  EXPECT_TRUE(yields("main", "matchMedia('(prefers-color-scheme: dark)').matches", "true"));
  EXPECT_TRUE(yields("main", "getComputedStyle(document.body).backgroundColor", "\"rgb(24, 24, 27)\""));
  EXPECT_TRUE(yields("main", "getComputedStyle(document.querySelector('.settings-section')).color", "\"rgb(236, 236, 240)\""));
  screenshot("dark-settings");
}

}  // namespace
