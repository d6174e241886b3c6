// The windows beside the main one, in their own web views: the notes editor the tray's "Open
// Scratchpad" leads to, the meeting window, the uploader and the offline transcriber. Each is
// used with the keyboard and follows the desktop's dark scheme.

#include <functional>
#include <thread>

#include "engine_models.hpp"
#include "file_fixtures.hpp"
#include "pages_fixture.hpp"

using namespace kelvra::pages_test;

namespace {

// Leaves the labelled window freshly loaded: one that exists is reloaded, a missing one is created
// and polled for up to 30 seconds until its page marks itself ready. A failed assertion here
// returns from this helper only, not from the test that called it.
void open_window(const std::string& label) {
  if (g_shell->get_window(label)) return reload(label);
  auto made = commands::ensure_window_exists(*g_shell, label);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(yields(label, "document.documentElement.dataset.ready === 'true'", "true", 30s));
}

// Keys as the page receives them from the keyboard, on the focused element.
void type_text(const std::string& label, const std::string& text) {
  // dump() turns the text into a quoted, escaped JavaScript literal, so quotes or line breaks in
  // it cannot end the string early. Setting value from script fires no event of its own, so the
  // input event is dispatched by hand for the page to notice the change. The text is appended to
  // what the field already holds.
  run("const t = document.activeElement; t.value += " + nlohmann::json(text).dump() +
          "; t.dispatchEvent(new Event('input', {bubbles: true}));",
      label);
}

// The steps build on one another: the note saved by the shortcut is the one then changed, left and
// reopened. The empty-list check needs a history without notes at the start.
TEST(PagesWindows, TheScratchpadOpensTheNotesWhereANoteIsWrittenSavedAndReopened) {
  set_first_run_completed(true);
  open_main();
  // An editor left from earlier would already be ready, and the checks below would then not prove
  // that the event opened one.
  if (auto editor = g_shell->get_window("editor")) {
    ASSERT_TRUE(editor->destroy());
  }
  // What the tray's "Open Scratchpad" sends once the main window is up.
  ASSERT_TRUE(g_shell->emit_all("navigate-to", "\"note\""));
  // The && yields false until the page is ready and the view's name afterwards, so a single poll
  // waits for both.
  ASSERT_TRUE(yields("editor", "document.documentElement.dataset.ready === 'true' && document.body.dataset.view", "\"editor\"", 30s));
  EXPECT_TRUE(yields("editor", "document.activeElement.id", "\"note-text\"")) << "the note takes the keyboard at once";
  EXPECT_TRUE(yields("editor", "document.querySelectorAll('[data-empty=notes]').length", "1"));

  type_text("editor", "Buy milk and call the plumber.");
  // The shortcut is dispatched on the text field and bubbles, so a listener on the field or on any
  // element above it receives it.
  run("document.getElementById('note-text').dispatchEvent(new KeyboardEvent('keydown', {key: 's', ctrlKey: true, bubbles: true}));",
      "editor");
  // The file below is read just once, without polling, so the page has to report the save first.
  ASSERT_TRUE(yields("editor", "document.querySelector('[data-state=note]').textContent", "\"Saved.\""));
  EXPECT_TRUE(yields("editor", "document.querySelectorAll('[data-note]').length", "1"));
  const std::string history = read_file(kelvra::paths::app_data_dir() / "history.json");
  EXPECT_NE(history.find("Buy milk and call the plumber."), std::string::npos);
  EXPECT_NE(history.find("\"note\""), std::string::npos);

  // Saved again after a change: the same note, not a second one.
  type_text("editor", " And the dentist.");
  // This save goes through the button, where the first went through Ctrl+S.
  run("document.querySelector('[data-action=save-note]').click();", "editor");
  // type_text appended to the open note, so the list entry must hold both sentences in one text.
  ASSERT_TRUE(yields("editor", "document.querySelector('[data-note]').textContent",
                     "\"Buy milk and call the plumber. And the dentist.\""));
  EXPECT_TRUE(yields("editor", "document.querySelectorAll('[data-note]').length", "1"));

  // A new note starts empty; the saved one opens again from the list.
  run("document.querySelector('[data-action=new-note]').click();", "editor");
  EXPECT_TRUE(yields("editor", "document.getElementById('note-text').value", "\"\""));
  run("document.querySelector('[data-note]').click();", "editor");
  EXPECT_TRUE(yields("editor", "document.getElementById('note-text').value",
                     "\"Buy milk and call the plumber. And the dentist.\""));
  screenshot("notes-editor", "Nuvrel Kelvra Notes");
  ASSERT_TRUE(g_shell->get_window("editor")->destroy());
}

TEST(PagesWindows, TheMeetingAndUploaderWindowsShowTheirViews) {
  open_window("meeting");
  EXPECT_TRUE(yields("meeting", "document.body.dataset.view", "\"meetings\""));
  EXPECT_TRUE(yields("meeting", "document.activeElement.dataset.action", "\"meeting-toggle\""));
  // The meeting's live lines come to this window too.
  ASSERT_TRUE(g_shell->emit_all("meeting-recording-state", "true"));
  // The payload is JSON text, and the line is sent between the recording states true and false, as
  // part of a running meeting.
  ASSERT_TRUE(g_shell->emit_all("meeting-local-transcript", R"({"text": "Good morning everyone.", "start_time": 0, "end_time": 1})"));
  EXPECT_TRUE(yields("meeting", "document.querySelector('.live-lines').textContent.includes('Good morning everyone.')", "true"));
  ASSERT_TRUE(g_shell->emit_all("meeting-recording-state", "false"));
  screenshot("meeting-window", "Nuvrel Kelvra Meeting Mode");
  ASSERT_TRUE(g_shell->get_window("meeting")->destroy());

  open_window("uploader");
  EXPECT_TRUE(yields("uploader", "document.body.dataset.view", "\"files\""));
  EXPECT_TRUE(yields("uploader", "document.activeElement.dataset.action", "\"choose-file\""));
  screenshot("uploader-window", "Upload File");
  ASSERT_TRUE(g_shell->get_window("uploader")->destroy());
}

TEST(PagesWindows, TheOfflineTranscriberAsksForItsFilesInOrder) {
  open_window("offline");
  EXPECT_TRUE(yields("offline", "document.body.dataset.view", "\"offline\""));
  EXPECT_TRUE(yields("offline", "document.activeElement.dataset.action", "\"choose-model\""));
  EXPECT_TRUE(yields("offline", "document.querySelector('[data-action=load-offline-model]').getAttribute('aria-disabled')", "\"true\""));
  // aria-disabled only announces the state; the browser still delivers a click, so the page itself
  // has to turn it down.
  EXPECT_TRUE(yields("offline", "document.querySelector('[data-action=transcribe-offline]').getAttribute('aria-disabled')", "\"true\""));
  // Without a loaded model nothing is sent: the button says it is not ready.
  run("document.querySelector('[data-action=transcribe-offline]').click();", "offline");
  EXPECT_TRUE(yields("offline", "document.querySelector('[data-state=offline]').textContent", "\"\""));
  screenshot("offline-window", "Offline Transcriber");
  ASSERT_TRUE(g_shell->get_window("offline")->destroy());
}

// A file chosen in the open dialog the button opens. The dialog opens on the recent files: the
// user goes to the home folder, types the file's path and presses Return. A dialog still open
// at the end is cancelled, so that its wait does not keep the main thread.
void choose_in_dialog(const std::string& label, const std::string& action, const fs::path& path) {
  // Taken before the click, so that the dialog can be told apart from the windows already on
  // screen.
  const auto before = visible_windows();
  run("document.querySelector('[data-action=" + action + "]').click();", label);
  const std::string dialog = new_window(before);
  ASSERT_FALSE(dialog.empty()) << "no open dialog for " << action;
  type_into(dialog, "key alt+Home");
  // The pauses give the dialog time to act on one set of keys before the next arrives.
  std::this_thread::sleep_for(1s);
  // Ctrl+L brings up the field for typing a location. The single quotes keep a path with a space,
  // such as one ending in "offline sentences.wav", in one piece.
  type_into(dialog, "key ctrl+l type --delay 20 '" + path.string() + "'");
  std::this_thread::sleep_for(1s);
  type_into(dialog, "key Return");
  // Waits at most 50 times 100 ms, about 5 seconds, and stops as soon as the dialog is gone.
  for (int i = 0; i < 50 && visible_windows().count(dialog); ++i) std::this_thread::sleep_for(100ms);
  // Escape has to be sent before FAIL, which returns from the function at once.
  if (visible_windows().count(dialog)) {
    (void)std::system(("xdotool windowfocus --sync " + dialog + " key Escape").c_str());
    FAIL() << "the open dialog for " << action << " did not take " << path;
  }
}

TEST(PagesWindows, TheFilesViewOpensTheUploaderAndTheOfflineTranscriberWhichTranscribesAWav) {
  set_first_run_completed(true);
  // With both windows gone, the ready pages found below can only come from the buttons pressed in
  // the main window.
  for (const char* label : {"uploader", "offline"}) {
    if (auto w = g_shell->get_window(label)) {
      ASSERT_TRUE(w->destroy());
    }
  }
  open_main();
  run("document.querySelector('[data-nav=files]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"files\""));

  run("document.querySelector('[data-action=open-uploader]').click();");
  ASSERT_TRUE(yields("uploader", "document.documentElement.dataset.ready === 'true' && document.body.dataset.view", "\"files\"", 30s));
  // The uploader shows the same "files" view as the main window, where this button was just used,
  // but without the button.
  EXPECT_TRUE(yields("uploader", "document.querySelectorAll('[data-action=open-uploader]').length", "0"))
      << "the uploader does not offer to open itself";
  ASSERT_TRUE(g_shell->get_window("uploader")->destroy());

  run("document.querySelector('[data-action=open-offline]').click();");
  ASSERT_TRUE(yields("offline", "document.documentElement.dataset.ready === 'true' && document.body.dataset.view", "\"offline\"", 30s));

  const auto& speech = kelvra::testing::spoken_sentences(0.8);
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = kelvra::paths::app_data_dir() / "offline sentences.wav";
  kelvra::testing::write_wav(wav, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));
  const fs::path model = kelvra::testing::grammar_model_file();

  // A fatal failure inside the helper ends only the helper; this wrapper ends the test too,
  // instead of waiting for a file that was never chosen.
  ASSERT_NO_FATAL_FAILURE(choose_in_dialog("offline", "choose-model", model));
  // yields compares JSON text, so dump() puts the path in quotes and escapes it in the same way.
  ASSERT_TRUE(yields("offline", "document.querySelector('[data-file=model]').textContent", nlohmann::json(model.string()).dump()));
  run("document.querySelector('[data-action=load-offline-model]').click();", "offline");
  // The error text streamed after the assertion is fetched from the page only when the assertion
  // fails.
  ASSERT_TRUE(yields("offline", "document.querySelector('[data-state=offline]').textContent", "\"Model loaded successfully\"", 60s))
      << eval("offline", "document.querySelector('[data-state=offline-error]').textContent");
  ASSERT_NO_FATAL_FAILURE(choose_in_dialog("offline", "choose-wav", wav));
  // The button was disabled with neither file chosen; it has to become enabled once the model is
  // loaded and the recording picked.
  ASSERT_TRUE(yields("offline", "document.querySelector('[data-action=transcribe-offline]').getAttribute('aria-disabled')", "\"false\""));
  run("document.querySelector('[data-action=transcribe-offline]').click();", "offline");
  // The result is read once below, so the transcription must have finished by then.
  ASSERT_TRUE(yields("offline", "document.querySelector('[data-state=offline]').textContent", "\"Done.\"", 120s))
      << eval("offline", "document.querySelector('[data-state=offline-error]').textContent");
  const std::string text = eval("offline", "document.querySelector('[data-state=offline-result]').textContent");
  // Each sentence is searched for separately, so their order and the text between them do not
  // matter.
  for (const auto& sentence : kelvra::testing::test_sentences()) EXPECT_NE(text.find(sentence), std::string::npos) << sentence << " in " << text;
  ASSERT_TRUE(g_shell->get_window("offline")->destroy());
}

TEST(PagesLook, TheOtherWindowsFollowTheDarkScheme) {
  const char* theme = std::getenv("GTK_THEME");
  // The null check comes first because a std::string cannot be built from a null pointer. A value
  // such as "Adwaita:dark" runs the test; "Adwaita" or an unset variable skips it.
  if (theme == nullptr || !std::string(theme).ends_with(":dark")) GTEST_SKIP() << "the desktop prefers the light scheme";
  for (const char* label : {"editor", "offline"}) {
    open_window(label);
    // The computed style gives an opaque colour in rgb() form however the stylesheet writes it, so
    // an exact text comparison works.
    EXPECT_TRUE(yields(label, "getComputedStyle(document.body).backgroundColor", "\"rgb(24, 24, 27)\"")) << label;
    ASSERT_TRUE(g_shell->get_window(label)->destroy());
  }
}

}  // namespace
