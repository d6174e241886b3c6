// The user-interface pages in the real GTK shell and WebKitGTK, with the application state,
// the dispatcher and a temporary data root: what a user does in the main window, the
// onboarding and the toolbar pill reaches the core and the files, and what the core
// announces reaches the pages. Each test leaves a screenshot in the build folder.

#include "pages_fixture.hpp"

#include "cloud_stub_server.hpp"
#include "commands/transcript.hpp"
#include "support/loopback_vendor.hpp"

using namespace kelvra::pages_test;

namespace {

// ---- dashboard ----

TEST(Pages, HistoryFollowsTheCoreAndDeletesAfterConfirmation) {
  // The first view depends on this flag, so it is set before the window opens: with true the page
  // starts on the dashboard, with false it starts in the onboarding.
  set_first_run_completed(true);
  open_main();
  EXPECT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\""));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-empty]').length", "1"));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-action=sign-in]').length", "1"))
      << "a new data root is signed out: the header offers to sign in";
  screenshot("history-empty");

  const std::string older = add_history_item("An older note about the budget.", "2025-03-01T09:00:00Z");
  const std::string newer = add_history_item("Please send the minutes to everyone by Friday.", "2025-03-02T10:30:00Z");
  EXPECT_TRUE(yields("main", kItems, "0")) << "nothing changes before the announcement";
  // The payload is null, so the items cannot come from the event itself: the page has to take it
  // as a signal and read the history again.
  ASSERT_TRUE(g_shell->emit_all("history-updated", "null"));
  ASSERT_TRUE(yields("main", kItems, "2"));
  // The expected value is JSON text, which is why a string result carries its own escaped quotes,
  // while a count such as 2 has none.
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('.history-item')).map(e => e.dataset.id).join(',')",
                     "\"" + newer + "," + older + "\""))
      << "newest first";
  EXPECT_TRUE(yields("main", "document.querySelector('.history-item .preview').textContent",
                     "\"Please send the minutes to everyone by Friday.\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.history-item .kind').textContent", "\"dictation\""));
  screenshot("history-items");

  // The item is found by its id, not by its place in the list. The same script runs three times
  // below, and each run opens a new confirmation.
  const std::string remove_newer =
      "document.querySelector('.history-item[data-id=\"" + newer + "\"] [data-action=delete]').click();";
  // Escape cancels the confirmation; nothing is deleted.
  run(remove_newer);
  // The dialog has to be there before the key is sent: the key goes to document.activeElement,
  // which without the dialog would be some element of the list.
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.modal [data-action=confirm]').length", "1"));
  screenshot("history-confirm-delete");
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", "document.querySelectorAll('.modal').length", "0"));
  // The page alone cannot prove that the item was kept, since the dialog closes either way. The
  // file on disk shows what the core did.
  EXPECT_NE(read_file(kelvra::paths::app_data_dir() / "history.json").find(newer), std::string::npos);

  // The safe choice has the focus: Enter pressed by habit keeps the item.
  const auto press = [](const std::string& key) {
    // A key event made by script does not set off the browser's own action: Tab moves no focus and
    // Enter clicks no button. What follows such a press is the work of the page's own keydown
    // handlers, so these steps test those handlers. Without bubbles, a handler on an element
    // further up would not hear the key.
    run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key + "', bubbles: true}));");
  };
  run(remove_newer);
  // Waiting for the focus matters as much as checking it: press sends the key to the focused
  // element, so an Enter sent too early would miss the Cancel button.
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.action", "\"cancel\""));
  press("Enter");
  EXPECT_TRUE(yields("main", "document.querySelectorAll('.modal').length", "0"));
  EXPECT_TRUE(yields("main", kItems, "2"));

  // Tab to the confirmation, then Enter deletes.
  run(remove_newer);
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.action", "\"cancel\""));
  press("Tab");
  ASSERT_TRUE(yields("main", "document.activeElement.dataset.action", "\"confirm\""));
  press("Enter");
  // The file below is read once, without waiting, so the shorter list must be seen first; it is
  // the sign that the deletion has gone through.
  ASSERT_TRUE(yields("main", kItems, "1"));
  const std::string history = read_file(kelvra::paths::app_data_dir() / "history.json");
  EXPECT_EQ(history.find(newer), std::string::npos) << history;
  EXPECT_NE(history.find(older), std::string::npos);
}

// ---- the main window lives in the tray ----

TEST(Pages, ClosingTheMainWindowHidesItAndTheDashboardComesBack) {
  set_first_run_completed(true);
  open_main();
  // The window is left on another view on purpose. Otherwise the dashboard seen at the end could
  // simply be the view that was open before the close.
  run("document.querySelector('[data-nav=settings]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"settings\""));
  // This handle is kept for the comparison after the close: getting the same window back proves
  // that it was hidden, not destroyed and made anew.
  auto main = g_shell->get_window("main");
  ASSERT_NE(main, nullptr);

  ASSERT_TRUE(g_shell->request_close("main"));
  // The query can fail, so its result is tested before the value is read; a failed query counts as
  // not visible.
  const auto visible = [&] {
    auto v = main->is_visible();
    return v && *v;
  };
  // The close does not have to be finished when request_close returns. The loop looks up to 100
  // times at 50 ms, about five seconds, and stops as soon as the window is gone.
  for (int i = 0; i < 100 && visible(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(visible()) << "the close hides the window";
  EXPECT_EQ(g_shell->get_window("main"), main) << "the core keeps the window";

  // What the tray's "Show Dashboard" does: the window again, on the dashboard.
  auto shown = commands::ensure_window_exists(*g_shell, "main");
  ASSERT_TRUE(shown) << shown.error();
  // Asked once, with no loop: the window has to be on screen by the time ensure_window_exists
  // returns. Only the page's change of view is waited for.
  EXPECT_TRUE(visible());
  EXPECT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\""));
}

// ---- sign-in ----

TEST(Pages, SignInSaysWhatItWaitsForAndHowItEnded) {
  set_first_run_completed(true);
  open_main();
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-action=sign-in]').length", "1"));
  run("document.querySelector('[data-action=sign-in]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-state=sign-in-waiting]').length", "1"));
  // The page showing its waiting state does not prove that g_sign_in is waiting too, so that is
  // polled separately for up to about five seconds. The fail() further down is meant for a sign-in
  // that is under way.
  for (int i = 0; i < 100 && !g_sign_in.waiting(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(g_sign_in.waiting());

  // No browser could be started: the address to open by hand, ready to copy.
  ASSERT_TRUE(g_shell->emit_all("oauth-browser", R"({"opened":false,"url":"https://sign-in.example/authorize?x=1"})"));
  // The address is read from the field's value, not its text, and must be the url of the event
  // unchanged, query included.
  EXPECT_TRUE(yields("main", "document.querySelector('.sign-in-url').value", "\"https://sign-in.example/authorize?x=1\""));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-action=copy-sign-in-url]').length", "1"));
  screenshot("sign-in-waiting");

  g_sign_in.fail("Sign-in timed out");
  // The page puts "Sign-in failed: " in front and keeps the reason as it was given: fail("Sign-in
  // timed out") reads "Sign-in failed: Sign-in timed out".
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=sign-in-failed]').textContent",
                     "\"Sign-in failed: Sign-in timed out\""));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-action=sign-in]').length", "1")) << "it can be tried again";
}

// ---- transcript of one item ----

// A meeting with two speakers, a summary and chapters beside its recording.
std::string add_meeting() {
  const fs::path dir = kelvra::paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
  // is complete before the next step can read it.
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  // Four plain characters, not a recording: the turns, summary and chapters that the tests check
  // come from the JSON files written next.
  write("standup.ogg", "opus");
  // The speakers alternate 0, 1, 0 so that a merge can be seen: once speaker 1 becomes speaker 0,
  // all three turns are neighbours with one speaker and fold into a single turn. The last turn
  // starts after 60 seconds, so the minutes in the time format are covered as well.
  write("standup.diarized.json", R"({
    "audio_file": "standup.ogg", "duration_sec": 75.0,
    "speakers": [{"id": 0, "total_speaking_time_sec": 40.0}, {"id": 1, "total_speaking_time_sec": 20.0}],
    "turns": [{"speaker": 0, "start_time": 1.0, "end_time": 30.0, "text": "Good morning, the release is on track."},
              {"speaker": 1, "start_time": 31.0, "end_time": 50.0, "text": "The tests pass on every machine."},
              {"speaker": 0, "start_time": 62.0, "end_time": 74.0, "text": "Then we ship on Monday."}]})");
  write("standup.summary.json", R"({"title": "Stand-up", "executive_summary": "The release ships on Monday."})");
  write("standup.chapters.json", R"([{"title": "Release status", "description": "Where it stands", "time": 1}])");
  kelvra::records::HistoryItem item;
  // The id is the same on each call, so a test that adds this meeting also deletes it at its end
  // and leaves the history clear for the next one.
  item.id = "meeting-standup";
  item.timestamp = "2025-03-03T08:00:00Z";
  item.text = "Good morning, the release is on track.";
  item.preview = item.text;
  item.type = "meeting";
  item.audio_paths = std::vector<std::string>{(dir / "standup.ogg").string()};
  item.artifact_paths = std::vector<std::string>{(dir / "standup.diarized.json").string(),
                                                 (dir / "standup.summary.json").string(),
                                                 (dir / "standup.chapters.json").string()};
  // The item goes straight into the store and nothing is announced, so callers add the meeting
  // before they open the main window, which then reads it with the rest of the history.
  auto added = kelvra::state::history_add_item(*g_state->history_store->acquire(), item);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_TRUE(added);
  return item.id;
}

// The changes are made through the page's controls and then read back from the turns on screen, so
// the test covers the way to the core and the redrawing after it. Each step builds on the one
// before: the merge expects the name given by the rename, and so does the corrections file.
TEST(Pages, TranscriptShowsTurnsAndRenamesAndMergesSpeakers) {
  set_first_run_completed(true);
  const std::string id = add_meeting();
  open_main();
  run("document.querySelector('.history-item[data-id=\"" + id + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  // Writes each turn as name@time and joins them with a bar, so one comparison covers names, times
  // and order. Only the first child node of .who is read, which leaves out anything that follows
  // the name there.
  const std::string turns =
      "Array.from(document.querySelectorAll('.turn')).map(t => t.querySelector('.who').firstChild.textContent + '@' + "
      "t.querySelector('.when').textContent).join('|')";
  // Seconds become minutes and seconds without a leading zero for the minutes: the third turn runs
  // from 62.0 to 74.0 and reads 1:02 – 1:14.
  ASSERT_TRUE(yields("main", turns, "\"SPEAKER_0@0:01 – 0:30|SPEAKER_1@0:31 – 0:50|SPEAKER_0@1:02 – 1:14\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.summary h3').textContent", "\"Stand-up\""));
  // textContent joins the parts of the entry without a space, hence "statusWhere". The chapter's
  // time of 1 second shows as 0:01.
  EXPECT_TRUE(yields("main", "document.querySelector('.chapters li').textContent", "\"0:01 Release statusWhere it stands\""));
  screenshot("transcript");

  // Rename with Enter in the name field, then merge the second speaker into the first.
  run("const f = document.querySelector('input[data-speaker=\"0\"]'); f.value = 'Dana';"
      "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
  // The name belongs to the speaker and not to a turn, so one rename changes the first and the
  // third turn together.
  ASSERT_TRUE(yields("main", turns, "\"Dana@0:01 – 0:30|SPEAKER_1@0:31 – 0:50|Dana@1:02 – 1:14\""));
  run("const s = document.querySelectorAll('.speaker')[1]; s.querySelector('select').value = '0';"
      "s.querySelector('[data-action=merge]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.speaker').length", "1"));
  // The result holds one name and no bar, which means that exactly one turn is left of the three.
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('.turn .who')).map(w => w.firstChild.textContent).join('|')",
                     "\"Dana\""))
      << "merged turns of one speaker become one";
  // The rename is kept in a file of its own beside the recording, named after the recording's
  // stem: standup.ogg gives standup.speaker-corrections.json.
  const std::string corrections =
      read_file(kelvra::paths::app_paths().recordings_dir / "standup.speaker-corrections.json");
  EXPECT_NE(corrections.find("Dana"), std::string::npos) << corrections;
  screenshot("transcript-merged");

  // The focus is taken off the control that has it and the key is sent to the document itself. No
  // field's own key handler is on its path, so what answers is the page-wide Escape.
  run("document.activeElement.blur(); document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\"")) << "Escape goes back to the history";
  ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

// The save dialog's window once it is on screen, or "" after about five seconds.
std::string save_dialog_window() {
  for (int i = 0; i < 50; ++i) {
    // The name is a regular expression; the anchors keep out windows that merely contain these
    // words. While there is no match the output is empty and the loop tries again. The trailing
    // newline has to be cut off because the id is later used as part of another command.
    std::string id = output_of("xdotool search --onlyvisible --name '^Save as text$' 2>/dev/null | head -n1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// ---- what the views show in words ----

// A history item as the core stores it; its id.
std::string add_stored_item(const std::string& id, const std::string& day, const std::string& type, const std::string& text,
                            std::vector<std::string> artifacts = {}) {
  kelvra::records::HistoryItem item;
  item.id = id;
  // The day is pasted in as it stands, so it must have two digits: "03" gives
  // 2025-05-03T10:00:00Z.
  item.timestamp = "2025-05-" + day + "T10:00:00Z";
  item.text = text;
  // The preview is cut from the text by the core's own function, so the markers of a stored report
  // can reach the page just as they would in real use. Turning them into words is then left to the
  // page, which is what the test looks at.
  item.preview = kelvra::records::short_preview(text);
  item.type = type;
  // Without artifacts the field stays unset instead of holding an empty list.
  if (!artifacts.empty()) item.artifact_paths = std::move(artifacts);
  EXPECT_TRUE(kelvra::state::history_add_item(*g_state->history_store->acquire(), item));
  return item.id;
}

// The texts a user reads in the main window: the visible text, not the core's detail lines
// (which keep its exact words beneath the sentence on purpose).
const std::string kShownText =
    "(function () { const c = document.querySelector('main').cloneNode(true);"
    " c.querySelectorAll('.field-detail').forEach(d => d.remove()); return c.textContent; })()";

// The raw forms the core stores or answers with, none of which a user should read.
::testing::AssertionResult reads_in_words(const std::string& where, const std::vector<std::string>& also_absent = {}) {
  // The text is read once, with no waiting, so callers first wait until the view in question is
  // up. Checked too early, a half-drawn page would pass simply because it shows little.
  const std::string shown = eval("main", kShownText);
  // The search is case-sensitive, which is why file_upload is listed in both spellings: a label
  // made by raising the first letter of the stored type would be just as raw.
  std::vector<std::string> raw = {"=== TRANSCRIPT", "=== SPEAKER", "[00:", "file_upload", "File_upload",
                                  "Could not resolve host", "Failed to connect", "Couldn't connect", "Audio error",
                                  "Decode error", "Failed to send request"};
  // Some forms are wrong in one view only. SPEAKER_0 is the proper label for a speaker without a
  // name, but must not appear once that speaker is called Dana.
  raw.insert(raw.end(), also_absent.begin(), also_absent.end());
  for (const auto& r : raw)
    if (shown.find(r) != std::string::npos) return ::testing::AssertionFailure() << where << " shows \"" << r << "\": " << shown;
  return ::testing::AssertionSuccess();
}

// One window goes through three kinds of stored item and then a failing download. In each view the
// exact wording is compared first, and then the whole visible text is searched for raw forms,
// which also catches those in places that no single comparison looks at.
TEST(Pages, MeetingsFilesAndFailuresReadInWords) {
  set_first_run_completed(true);
  const fs::path dir = kelvra::paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  std::ofstream(dir / "review.diarized.json") << R"({
    "audio_file": "review.ogg", "duration_sec": 60.0,
    "speakers": [{"id": 0, "total_speaking_time_sec": 20.0}, {"id": 1, "total_speaking_time_sec": 15.0}],
    "turns": [{"speaker": 0, "start_time": 1.0, "end_time": 20.0, "text": "The budget is approved."},
              {"speaker": 1, "start_time": 21.0, "end_time": 36.0, "text": "Then we hire in June."}]})";
  // A diarized meeting whose first speaker the user named, stored with the core's report.
  const std::string named = add_stored_item(
      "meeting-review", "03", "meeting",
      "=== SPEAKER TRANSITIONS ===\nSPEAKER_0 → SPEAKER_1: 1 times\n\n=== TRANSCRIPT ===\n\n"
      "[00:01] SPEAKER_0: The budget is approved.\n\n[00:21] SPEAKER_1: Then we hire in June.\n\n",
      {(dir / "review.diarized.json").string()});
  // Only speaker 0 gets a name. SPEAKER_1 keeps its label, so the preview below must show a name
  // and a plain label side by side.
  ASSERT_TRUE(commands::update_speaker_names(*g_state->history_store, named, {{0, "Dana", {}, {}, {}}}));
  // A meeting without speaker labels: the two sides of the call in the report's lines.
  const std::string sides = add_stored_item(
      "meeting-call", "02", "meeting",
      "=== TRANSCRIPT ===\n\n[00:03] YOU: Can you hear me?\n\n[00:09] SPEAKER_0: Yes, loud and clear.\n\n");
  const std::string file = add_stored_item("file-talk", "01", "file_upload", "A talk about bees.");

  // The window opens after all three items are stored and the name is set. Nothing announces them,
  // so an earlier opening would leave the list without them.
  open_main();
  ASSERT_TRUE(yields("main", "['" + named + "', '" + sides + "', '" + file +
                                 "'].every(id => document.querySelector('.history-item[data-id=\"' + id + '\"]'))",
                     "true"));
  const std::string preview = "document.querySelector('.history-item[data-id=\"%\"] .preview').textContent";
  // Puts the id in place of the template's % sign. It works on a copy, since replace changes the
  // string, and the template must contain a % because replace throws when find has found nothing.
  const auto of = [&](const std::string& id) {
    std::string s = preview;
    return s.replace(s.find('%'), 1, id);
  };
  // The headings, the count of transitions, the time stamps and the blank lines are gone: "[00:01]
  // SPEAKER_0: The budget is approved." becomes "Dana: The budget is approved." The doubled
  // backslash stands for the line break as JSON writes it.
  EXPECT_TRUE(yields("main", of(named), "\"Dana: The budget is approved.\\nSPEAKER_1: Then we hire in June.\""));
  // YOU in the report is the user's own side and reads "You"; the other side was never named and
  // keeps its label.
  EXPECT_TRUE(yields("main", of(sides), "\"You: Can you hear me?\\nSPEAKER_0: Yes, loud and clear.\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.history-item[data-id=\"" + file + "\"] .kind').textContent", "\"file\""));
  EXPECT_TRUE(reads_in_words("the history"));
  screenshot("history-in-words");

  // The transcript views: speaker lines with names, the kind in words.
  run("document.querySelector('.history-item[data-id=\"" + sides + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  // The lines of this report carry only a start, so the time is a single 0:03 and not a range as
  // in the diarized meeting.
  EXPECT_TRUE(yields("main",
                     "Array.from(document.querySelectorAll('.turn')).map(t => t.querySelector('.who').firstChild.textContent + '@' + "
                     "t.querySelector('.when').textContent + ' ' + t.querySelector('.text').textContent).join('|')",
                     "\"You@0:03 Can you hear me?|SPEAKER_0@0:09 Yes, loud and clear.\""));
  EXPECT_TRUE(reads_in_words("the call's transcript"));
  // The next item can be opened only from the history list, so the test goes back and waits for
  // the dashboard before it clicks again.
  run("document.querySelector('[data-action=back]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\""));
  run("document.querySelector('.history-item[data-id=\"" + named + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.turn').length", "2"));
  EXPECT_TRUE(yields("main", "document.querySelector('.turn .who').firstChild.textContent", "\"Dana\""));
  EXPECT_TRUE(reads_in_words("the named meeting's transcript", {"SPEAKER_0"}));
  run("document.querySelector('[data-action=back]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"dashboard\""));
  run("document.querySelector('.history-item[data-id=\"" + file + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.querySelector('.kind-line').textContent.startsWith('file · ')", "true"));
  EXPECT_TRUE(reads_in_words("the file's transcript"));

  // A download whose server cannot be reached: a sentence, with the library's words beneath.
  kelvra::testing::LoopbackVendor vendor;
  // The catalogue itself is served normally and only the model's own address points to a port that
  // refuses connections. The failure therefore comes from the download and not from reading the
  // list.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(kelvra::testing::refused_port()) + "/m.data";
  vendor.server.route("/api/public/v1/languages", kelvra::testing::HttpRoute{200, "OK", R"([{"id":1,"name":"English","iso":"en"}])", std::nullopt});
  const std::string list = nlohmann::json::array({{{"model_id", "en-64-streaming"}, {"name", "tolva-en-64-streaming"},
                                                   {"language_name", "English"}, {"language_iso", "en"},
                                                   {"description", "Dictation in English"}, {"streaming", true},
                                                   {"file_size", 1000}, {"url", unreachable}}}).dump();
  // A route is registered for a path together with its query, so each form in which the list may
  // be asked for needs its own entry; all four give the same answer.
  for (const std::string query : {"", "?language=", "?language=en", "?language=EN"})
    vendor.server.route("/api/public/v1/models" + query, kelvra::testing::HttpRoute{200, "OK", list, std::nullopt});
  run("document.querySelector('[data-nav=models]').click();");
  const std::string model = "document.querySelector('[data-list=catalogue] [data-model-id=\"en-64-streaming\"]')";
  ASSERT_TRUE(yields("main", model + " !== null", "true"));
  run(model + ".querySelector('[data-action=download-model]').click();");
  // The first half guards the second: until the result element exists the expression is null,
  // where reading its dataset directly would throw. The limit is raised to 30 seconds because the
  // download has to run into its failure first.
  ASSERT_TRUE(yields("main", model + ".querySelector('[data-result]') && " + model + ".querySelector('[data-result]').dataset.result",
                     "\"failed\"", 30s));
  // This check and the next belong together. reads_in_words removes the .field-detail lines before
  // it searches, so it cannot tell whether the exact error was kept; that is proved here.
  EXPECT_TRUE(yields("main", model + ".querySelector('.model-error .field-detail').textContent.length > 0", "true"))
      << "the core's own text stays beneath the sentence";
  EXPECT_TRUE(reads_in_words("the failed download"));
  screenshot("download-failed-in-words");

  for (const auto& id : {named, sides, file}) ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

// The save dialog is a window of the desktop and not part of the page, so page scripts cannot
// reach it. The test finds it by its title and works it with real key presses, first to cancel and
// then to save.
TEST(Pages, SaveAsTextWritesTheTranscriptWhereTheUserChose) {
  set_first_run_completed(true);
  const std::string id = add_meeting();
  open_main();
  run("document.querySelector('.history-item[data-id=\"" + id + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.turn').length", "3"));
  // A new folder used by this test alone, so that finding it empty after the cancel means that
  // nothing was written.
  const fs::path folder = kelvra::paths::app_data_dir() / "exports";
  fs::create_directories(folder);
  const std::string status = "document.querySelector('[role=status]').textContent";

  // Cancelled: nothing is written.
  run("document.querySelector('[data-action=save]').click();");
  std::string dialog = save_dialog_window();
  ASSERT_FALSE(dialog.empty()) << "no save dialog opened";
  type_into(dialog, "key Escape");
  // The first dialog has to be gone before the second is opened. Both have the same title, so
  // save_dialog_window could otherwise return the one that is still closing.
  for (int i = 0; i < 50 && !output_of("xdotool search --onlyvisible --name '^Save as text$' 2>/dev/null").empty(); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(yields("main", status, "\"\""));
  EXPECT_TRUE(fs::is_empty(folder));

  // The name field takes a whole path.
  run("document.querySelector('[data-action=save]').click();");
  dialog = save_dialog_window();
  ASSERT_FALSE(dialog.empty()) << "no save dialog opened";
  // Ctrl+A selects the name already in the field, so the typed path replaces it instead of being
  // added to it.
  type_into(dialog, "key ctrl+a type --delay 20 '" + (folder / "stand-up.txt").string() + "'");
  // Return needs a call of its own: xdotool's type command takes the rest of its arguments as text
  // to type, so a key command after it would be typed out as well.
  type_into(dialog, "key Return");
  const fs::path file = folder / "stand-up.txt";
  // The message is also the signal that the writing is done; the file is read only after it.
  EXPECT_TRUE(yields("main", status, "\"Saved to " + file.string() + ".\""));
  const std::string text = read_file(file);
  // The saved line has the turn's start alone: 31.0 seconds gives [0:31], in the page's time
  // format and not in the [00:31] form of a stored report.
  EXPECT_NE(text.find("[0:31] SPEAKER_1: The tests pass on every machine."), std::string::npos) << text;
  EXPECT_NE(text.find("Summary"), std::string::npos) << text;

  run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  ASSERT_TRUE(commands::delete_history_item(*g_state->history_store, id));
}

// ---- settings ----

TEST(Pages, SettingsAreSavedAtOnceAndErrorsShowBesideTheField) {
  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=settings]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('.setting').length > 40", "true"));
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('.settings-section h2')).map(e => e.textContent).join(',')",
                     "\"Voice activity,Audio,Models,General\""))
      << "grouped as the preference sections, every key of the answer placed";

  // The value is pasted into the script as JavaScript, so a text brings its own quotes ("'250'")
  // and a switch is a bare true. Setting a control from script fires no event, so the change event
  // that the page listens for is sent by hand.
  const auto change = [](const std::string& key, const std::string& value) {
    run("const c = document.querySelector('[data-key=\"" + key + "\"] [data-key]');"
        "if (c.type === 'checkbox') c.checked = " + value + "; else c.value = " + value + ";"
        "c.dispatchEvent(new Event('change', {bubbles: true}));");
  };
  const auto note = [](const std::string& key) { return "document.querySelector('[data-note-for=\"" + key + "\"]').textContent"; };
  // The core's exact text, kept beneath the sentence the user reads.
  const auto detail = [](const std::string& key) { return "document.querySelector('[data-detail-for=\"" + key + "\"]').textContent"; };

  // One change that must be accepted: key names the field on the page and value is the JavaScript
  // given to change, while file_key and stored are the name and the value expected in the settings
  // file.
  struct Saved {
    std::string key, value, section, file_key;
    nlohmann::json stored;
  };
  // The field supplies the text '250' but the file must hold the number 250, so the conversion on
  // the way is tested too. This value also has to survive the refused -5 further down.
  for (const auto& c : {Saved{"silenceThreshold", "'250'", "vad", "vad_threshold_ms", 250},
                        Saved{"convertNumbersEnabled", "true", "models", "convert_numbers_enabled", true},
                        Saved{"translationTargetLanguage", "'fr'", "general", "translation_target_language", "fr"},
                        Saved{"maxActivePaths", "'6'", "models", "max_active_paths", 6}}) {
    SCOPED_TRACE(c.key);
    change(c.key, c.value);
    ASSERT_TRUE(yields("main", note(c.key), "\"Saved\""));
    const auto file = settings_file();
    // Name and value are searched for as one piece in the compact dump, for example
    // "vad_threshold_ms":250. That finds the entry at whatever depth of the file it is stored.
    EXPECT_EQ(file.dump().find("\"" + c.file_key + "\":" + c.stored.dump()) != std::string::npos, true) << file.dump();
  }

  // The core's own refusals, beside the field; the stored value stays.
  struct Refused {
    // Only the beginning of the error is compared, since what follows it, such as a parser's own
    // explanation, is not fixed here.
    std::string key, value, error_start;
  };
  for (const auto& c : {Refused{"silenceThreshold", "'-5'", "invalid args `thresholdMs` for command `set_vad_threshold`"},
                        Refused{"customPrompts", "'not a list'", "Failed to parse prompts JSON: "}}) {
    SCOPED_TRACE(c.key);
    change(c.key, c.value);
    // Dumping the expected text as JSON turns it into a quoted and escaped JavaScript string, so
    // it can be put into the script whatever characters it contains.
    ASSERT_TRUE(yields("main", detail(c.key) + ".startsWith(" + nlohmann::json(c.error_start).dump() + ")", "true"))
        << eval("main", detail(c.key));
  }
  // The 250 saved in the first loop is still there, so the refused -5 changed nothing.
  EXPECT_NE(settings_file().dump().find("\"vad_threshold_ms\":250"), std::string::npos);
  screenshot("settings-errors");

  // The voice commands read as they must be said, and a switch clicked off is saved, the
  // switches the page does not show kept as they were.
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('[data-key=voiceCommands] .flag')).map(e => e.textContent.trim()).join('|')",
                     "\"“Command start over” clears the text|“Command insert date” types the date|“Command insert time” types the time\""));
  run("document.querySelector('[data-key=voiceCommands] [data-flag=insertDate]').click();");
  ASSERT_TRUE(yields("main", note("voiceCommands"), "\"Saved\""));
  // The setting is a JSON text inside the JSON file and so is parsed a second time. Comparing the
  // parsed values ignores spacing and key order. Of the six switches only insertDate has changed;
  // copyText, pasteText and saveAsNote have no switch on the page and must still be saved with it.
  EXPECT_EQ(nlohmann::json::parse(settings_file()["voice_commands"].get<std::string>()),
            nlohmann::json::parse(R"({"startOver":true,"copyText":true,"pasteText":true,"insertDate":false,"insertTime":true,"saveAsNote":true})"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-key=voiceCommands] [data-flag=insertDate]').disabled", "false"));

  // The echo canceller's delay has its setter now.
  change("aecMicDelayMs", "'5'");
  EXPECT_TRUE(yields("main", note("aecMicDelayMs"), "\"Saved\""));
  EXPECT_NE(settings_file().dump().find("\"aec_mic_delay_ms\":5"), std::string::npos) << settings_file().dump();
}

// ---- onboarding ----

TEST(Pages, OnboardingCompletesTheFirstRunAndShowsTheToolbar) {
  set_first_run_completed(false);
  auto toolbar = g_shell->get_window("toolbar");
  ASSERT_NE(toolbar, nullptr) << "the configuration creates the toolbar";
  // Hidden first, so that a visible toolbar at the end can only come from finishing the
  // onboarding.
  ASSERT_TRUE(toolbar->hide());
  open_main();
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"onboarding\""));
  screenshot("onboarding-language");

  // Sets a list by its id and sends the change event, because a value set from script does not
  // announce itself.
  const auto choose = [](const std::string& id, const std::string& value) {
    run("const s = document.getElementById('" + id + "'); s.value = '" + value +
        "'; s.dispatchEvent(new Event('change', {bubbles: true}));");
  };
  const auto press = [](const std::string& key) {
    run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key + "', bubbles: true}));");
  };
  choose("onboarding-language", "de");
  press("Enter");
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-source\""));
  EXPECT_TRUE(yields("main", "document.getElementById('onboarding-source').value", "\"de\"")) << "follows the language";
  // The target is changed before going back a step, so that the return to this step can show
  // whether the choice was kept.
  choose("onboarding-target", "fr");
  press("Escape");
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-language\"")) << "Escape goes back a step";
  press("Enter");
  // This waits for the step to be back as well as checking the value. The next Enter goes to the
  // focused element and would act on the wrong step if it came too early.
  ASSERT_TRUE(yields("main", "document.getElementById('onboarding-target').value", "\"fr\"")) << "the choice is kept";
  press("Enter");
  ASSERT_TRUE(yields("main", "document.activeElement.id", "\"onboarding-shortcut\""));
  EXPECT_TRUE(yields("main", "document.activeElement.value", "\"Ctrl+Shift+Space\""));
  screenshot("onboarding-shortcut");
  run("document.querySelector('[data-action=finish]').click();");

  // No German model is installed: the onboarding ends where one is got, and says why.
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"models\""));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=missing-model]').textContent",
                     "\"No speech model for German is on this computer yet, so dictation cannot start. Download one below.\""));
  // Read once, after the change to the Models view has shown that the onboarding is finished.
  const auto file = settings_file();
  EXPECT_EQ(file.value("first_run_completed", false), true) << file.dump();
  // This has to stop the test when it fails: the object is const, and reading a missing key of a
  // const JSON object with [] is undefined.
  ASSERT_TRUE(file.contains("supported_languages"));
  EXPECT_EQ(file["supported_languages"].at(0), "de");
  EXPECT_EQ(file.value("translation_source_language", ""), "de");
  EXPECT_EQ(file.value("translation_target_language", ""), "fr");
  auto visible = toolbar->is_visible();
  ASSERT_TRUE(visible) << visible.error();
  EXPECT_TRUE(*visible) << "completing the onboarding shows the toolbar";
  screenshot("onboarding-done");
}

// ---- toolbar pill ----

TEST(Pages, PillTogglesDictationAndFollowsTheEvents) {
  auto toolbar = g_shell->get_window("toolbar");
  ASSERT_NE(toolbar, nullptr);
  ASSERT_TRUE(toolbar->show());
  // The toolbar window is shared with other tests, so its page is loaded afresh to begin from the
  // idle state.
  reload("toolbar");
  const std::string state = "document.querySelector('.pill').dataset.state";
  const std::string click = "document.querySelector('[data-action=toggle-dictation]').click();";
  EXPECT_TRUE(yields("toolbar", state, "\"idle\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill').getBoundingClientRect().height <= 48 && "
                                "document.documentElement.scrollWidth <= 420",
                     "true"))
      << "fits the 420 x 48 window";

  // The counter is shared with other tests too, so it starts from zero here; the checks below
  // expect exactly one call for each click.
  g_dictation.calls = 0;
  run(click, "toolbar");
  ASSERT_TRUE(yields("toolbar", state, "\"loading\""));
  EXPECT_EQ(g_dictation.calls.load(), 1);
  // The click alone takes the pill only to "loading". It must not claim to listen before the
  // recorder has really started, which this call reports.
  g_dictation.recorder_started();
  ASSERT_TRUE(yields("toolbar", state, "\"listening\""));
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent", "\"Listening\""));
  screenshot("pill-listening", "Nuvrel Kelvra Toolbar");
  run(click, "toolbar");
  ASSERT_TRUE(yields("toolbar", state, "\"idle\""));
  EXPECT_EQ(g_dictation.calls.load(), 2);

  // A toggle that is not built: the pill says so, whole, and stays idle.
  g_dictation.built = false;
  run(click, "toolbar");
  EXPECT_TRUE(yields("toolbar", "document.querySelector('.pill .state').textContent",
                     "\"Dictation is not available in this version\""));
  // Content taller than its box would mean a cut-off message. The one pixel of tolerance is for
  // rounding, since both heights are whole numbers.
  EXPECT_TRUE(yields("toolbar", "(function (s) { return s.scrollHeight <= s.clientHeight + 1; })("
                                "document.querySelector('.pill .state'))",
                     "true"))
      << "the message is not cut off";
  EXPECT_TRUE(yields("toolbar", state, "\"idle\""));
  // Put back at once, because g_dictation is shared and a later test would otherwise find
  // dictation unavailable.
  g_dictation.built = true;
  screenshot("pill-unavailable", "Nuvrel Kelvra Toolbar");

  // Clicked while the user types elsewhere, the pill must not take the keyboard.
  auto seen = g_shell->inspect("toolbar");
  ASSERT_TRUE(seen) << seen.error();
  // The rule is checked on both sides: here as the shell reports it, and next as the property that
  // the X server holds for the window, which is what a window manager goes by.
  EXPECT_FALSE(seen->accept_focus);
  EXPECT_NE(output_of("xprop -name 'Nuvrel Kelvra Toolbar' WM_HINTS").find("input focus: False"), std::string::npos);
}

// ---- toast and tooltip ----

TEST(Pages, ToastAndTooltipShowWhatTheCoreSends) {
  // Neither window has to exist yet, so a missing one is created. Both pages must report that they
  // are ready before an event is sent, since a page that is not listening yet would miss it; a new
  // page gets up to 30 seconds for that.
  for (const std::string label : {"toast", "tooltip"}) {
    if (!g_shell->get_window(label)) {
      auto made = commands::ensure_window_exists(*g_shell, label);
      ASSERT_TRUE(made) << made.error();
    }
    ASSERT_TRUE(yields(label, "document.documentElement.dataset.ready === 'true'", "true", 30s));
    EXPECT_TRUE(yields(label, "getComputedStyle(document.body).backgroundColor", "\"rgba(0, 0, 0, 0)\""))
        << "the page leaves the window's transparency alone";
  }
  // Joins the hidden flag and the text, so that one comparison covers both: "true:" is hidden and
  // empty, "false:Dictation is on" is shown with its text.
  const std::string toast = "document.getElementById('toast').hidden + ':' + document.getElementById('toast-text').textContent";
  EXPECT_TRUE(yields("toast", toast, "\"true:\""));
  ASSERT_TRUE(g_shell->emit_to("toast", "show-dictation-toast", R"({"type":"loading"})"));
  EXPECT_TRUE(yields("toast", toast, "\"false:Starting dictation…\""));
  // The test shows the window itself here, for the screenshot. Whether the page can do so on its
  // own is checked with the error toast below.
  ASSERT_TRUE(g_shell->get_window("toast")->show());
  screenshot("toast-loading", "Dictation Toast");
  ASSERT_TRUE(g_shell->emit_to("toast", "show-dictation-toast", R"({"type":"ready"})"));
  EXPECT_TRUE(yields("toast", toast, "\"false:Dictation is on\""));
  // The same text with the flag turned over: the ready toast is hidden after a while but its words
  // stay in the element.
  EXPECT_TRUE(yields("toast", toast, "\"true:Dictation is on\"")) << "a ready toast goes away by itself";
  // The error case below must start from a hidden window, or it could not show that the page
  // brings the window up by itself.
  ASSERT_TRUE(g_shell->get_window("toast")->hide());

  // A start that failed from the shortcut or the tray: the toast shows itself with the reason.
  const auto toast_visible = [] {
    auto v = g_shell->get_window("toast")->is_visible();
    return v && *v;
  };
  ASSERT_FALSE(toast_visible());
  ASSERT_TRUE(g_shell->emit_to("toast", "show-dictation-toast",
                               R"({"type":"error","message":"No model selected. Please select a transcription model first."})"));
  EXPECT_TRUE(yields("toast", toast,
                     "\"false:Dictation did not start: No model selected. Please select a transcription model first.\""));
  // The text can be in the page before its window is on screen, so the window is waited for
  // separately, up to about five seconds.
  for (int i = 0; i < 100 && !toast_visible(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(toast_visible()) << "the page shows its window";
  screenshot("toast-error", "Dictation Toast");
  EXPECT_TRUE(yields("toast", "document.getElementById('toast').hidden", "true", 10s)) << "and goes away by itself";
  // The element is hidden first and the window may follow a little later, hence a second wait.
  for (int i = 0; i < 100 && toast_visible(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(toast_visible());

  // A mode that did start and then lost its microphone: the warning says so in its own words.
  ASSERT_TRUE(g_shell->emit_to("toast", "show-dictation-toast",
                               R"({"type":"warning","message":"The microphone was suspended. Dictation has stopped."})"));
  // Unlike an error, a warning gets no "Dictation did not start: " in front: dictation had
  // started, so those words would be untrue.
  EXPECT_TRUE(yields("toast", toast, "\"false:The microphone was suspended. Dictation has stopped.\""));
  // Assistive technology announces an element with the alert role as soon as it changes, without
  // the focus having to move there.
  EXPECT_TRUE(yields("toast", "document.getElementById('toast').getAttribute('role')", "\"alert\""));
  EXPECT_TRUE(yields("toast", "document.getElementById('toast').hidden", "true", 10s)) << "and goes away by itself";
  for (int i = 0; i < 100 && toast_visible(); ++i) std::this_thread::sleep_for(50ms);

  const std::string tip = "document.getElementById('tooltip').hidden + ':' + document.getElementById('tooltip').textContent";
  ASSERT_TRUE(g_shell->emit_to("tooltip", "show-tooltip-text", R"({"text":"Start dictation","x":10,"y":20})"));
  EXPECT_TRUE(yields("tooltip", tip, "\"false:Start dictation\""));
  ASSERT_TRUE(g_shell->emit_to("tooltip", "hide-tooltip", "null"));
  // Hiding the tooltip also empties it, unlike the toast, which keeps its last text.
  EXPECT_TRUE(yields("tooltip", tip, "\"true:\""));
}

}  // namespace
