// The automation view in the real web view: a watched folder added and edited, a built-in
// pipeline saved as a copy of one's own, and jobs following the "job-update" events, retried
// and deleted, with the keyboard's focus where a user would look for it; and a recording
// copied into a folder chosen in the folder dialog, transcribed by the real speech engine and
// found in the history.

#include "app/automation_startup.hpp"
#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "file_fixtures.hpp"
#include "json/record.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "pages_fixture.hpp"
#include "pages_speech.hpp"
#include "platform/path_text.hpp"

using namespace kelvra::pages_test;

namespace {

namespace automation = kelvra::automation;
namespace records = kelvra::records;

// The shell is handed these same shared pointers, so a test can look into the store and the queue
// behind the page and compare them with what the page shows.
struct AutomationStates {
  std::shared_ptr<automation::AutomationStore> store;
  std::shared_ptr<automation::JobQueue> queue;
  std::shared_ptr<automation::WatcherState> watchers;
};

// The states the program's start-up registers, made and started the way it does: the store,
// the watched folders with their watching started, then the job queue over the program's job
// runner. The queue's worker waits until a test starts it, as it waits for the page's word.
AutomationStates& automation_states() {
  // Built on the first call and kept for the whole process: tests run in one process share one
  // store, one queue and one set of watchers. That is why a test takes away the watchers, jobs and
  // pipelines it added, since others count rows from zero or from the four built-in pipelines.
  static AutomationStates states = [] {
    AutomationStates s;
    *g_state->pipeline_store->acquire() = automation::load_pipeline_store();
    auto startup = kelvra::app::make_automation_startup();
    s.store = startup->create_store();
    // EXPECT and not ASSERT, here and below: a fatal assertion returns without a value, which this
    // lambda cannot do. A failure is recorded and the building goes on.
    EXPECT_TRUE(s.store);
    g_shell->state().manage(s.store);
    s.watchers = startup->create_watcher_state(g_shell);
    const auto started = startup->start_folder_watchers(*s.watchers);
    EXPECT_TRUE(started) << started.error();
    g_shell->state().manage(s.watchers);
    // The queue is made over the store, so the store has to exist before this line.
    s.queue = startup->create_job_queue(g_shell, s.store);
    g_shell->state().manage(s.queue);
    return s;
  }();
  return states;
}

// Opens the main window, goes to the automation view and waits until the built-in pipelines are
// listed, so that a test can click in a filled view. The states are registered before the window
// opens, because the page asks for them. Model files and profile settings that a test needs must
// be in place before this call. A failed ASSERT here ends only this function, not the test that
// called it.
void open_automation() {
  set_first_run_completed(true);
  automation_states();
  open_main();
  run("document.querySelector('[data-nav=automation]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"automation\""));
  // At least four, not exactly four: a pipeline of the user's own would be listed beside the
  // built-in ones.
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length >= 4", "true"));
}

// Turns a text into a quoted JSON string, which serves both as a JavaScript literal inside a
// script and as the expected value of yields, which is written as JSON. Calls becomes "Calls" with
// its quotes, and a quote or backslash inside the text is escaped, so a path cannot break the
// script.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// Tells the page about a job and changes nothing else: neither the store nor the queue learns of
// it. A test that needs the job there has to save or queue it separately.
void emit_job(const records::Job& job) {
  (void)g_shell->emit_all("job-update", kelvra::json::to_compact(job));
}

// Fills in the form as a user would and checks each step twice, in the page and in the stored
// list. The page is waited for first, so by the time the store is read the command has ended.
TEST(PagesAutomation, AWatchedFolderIsAddedWithItsPipelineAndEdited) {
  open_automation();
  auto& s = automation_states();
  const fs::path folder = kelvra::paths::app_data_dir() / "calls";
  fs::create_directories(folder);

  run("document.querySelector('#watch-path').value = " + js(folder.string()) + ";"
      "document.querySelector('#watch-name').value = 'Calls';"
      "document.querySelector('#watch-pipeline').value = 'builtin-transcribe-diarize';"
      "document.querySelector('#watch-quiet').value = '2.5';"
      "document.querySelector('[data-action=add-watcher]').click();");
  // The quiet time is whole seconds: anything else is refused before the folder is added.
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=watch-error]').textContent",
                     "\"Give the quiet time as a whole number of seconds.\""));
  // The refused form puts the focus on the field that has to be corrected.
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"watch-quiet\""));
  EXPECT_TRUE(automation::load_watchers(*s.store).empty());
  // Only the quiet time is given again. The path, name and pipeline must have survived the
  // refusal, as the stored values below show.
  run("document.querySelector('#watch-quiet').value = '90';"
      "document.querySelector('[data-action=add-watcher]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=watchers] li').length", "1"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Transcribe + Diarize\""));
  auto stored = automation::load_watchers(*s.store);
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, folder.string());
  EXPECT_EQ(stored[0].name, "Calls");
  EXPECT_EQ(stored[0].pipeline_id, "builtin-transcribe-diarize");
  EXPECT_EQ(stored[0].stabilization_delay, 90u) << "a recorder that pauses between writes gets the quiet time it needs";
  EXPECT_TRUE(stored[0].enabled);

  // Edit: the form takes the focus; Escape gives it back to the row's Edit button.
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.field", "\"path\""));
  // The event is sent to the focused field and has to bubble, so that a listener on an element
  // around the field hears it too.
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  // The form opened again shows the stored 90 seconds, so leaving it with Escape changed nothing.
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] input[data-field=quiet-time]').value", "\"90\""));
  // Transcription without a pipeline is offered once, under the built-in pipeline's name.
  EXPECT_TRUE(yields("main", "[...document.querySelectorAll('[data-list=watchers] select[data-field=pipeline] option')]"
                             ".filter(o => /transcription only/i.test(o.textContent)).length", "1"));
  run("document.querySelector('[data-list=watchers] select[data-field=pipeline]').value = 'builtin-full-meeting';"
      "document.querySelector('[data-list=watchers] input[data-field=quiet-time]').value = '5';"
      "document.querySelector('[data-list=watchers] [data-action=save-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Full Meeting\""));
  // Saving redraws the row with its new pipeline, and the focus must still end on the row's Edit
  // button, as it does after Escape.
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  EXPECT_EQ(automation::load_watchers(*s.store).at(0).pipeline_id, "builtin-full-meeting");
  EXPECT_EQ(automation::load_watchers(*s.store).at(0).stabilization_delay, 5u);

  // A folder that is no absolute path is refused with the reason.
  run("document.querySelector('#watch-path').value = 'relative/calls';"
      "document.querySelector('[data-action=add-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=watch-error]').textContent.startsWith("
                     "'The folder could not be added: ')", "true"));

  // The watchers outlive this test, and the watched-folder test expects its own folder to be the
  // only row.
  automation::remove_watcher(*s.watchers, *s.store, stored[0].id);
}

// Sets the performance profile for one test and puts the earlier one back after it.
class ProfileForTest {
 public:
  // The lock is held only while the constructor runs. Kept for the object's lifetime, it would
  // block whoever reads the preferences during the test, and the destructor takes it again. The
  // old values are saved before they are overwritten.
  ProfileForTest(const std::string& profile, bool setup_done) {
    auto g = kelvra::core::lock_or_recover(g_state->preferences().general);
    saved_ = {g->performance_profile, g->has_completed_performance_setup};
    g->performance_profile = profile;
    g->has_completed_performance_setup = setup_done;
  }
  // Runs on every way out of the test, a failed ASSERT included, so the next test finds the
  // earlier profile.
  ~ProfileForTest() {
    auto g = kelvra::core::lock_or_recover(g_state->preferences().general);
    g->performance_profile = saved_.first;
    g->has_completed_performance_setup = saved_.second;
  }

 private:
  // The performance profile, then whether the performance setup was completed.
  std::pair<std::string, bool> saved_;
};

// A speech model, and the speaker model or none, for one test: what it puts there it takes
// away after it, and a speaker model it moved aside comes back.
class ModelFilesForTest {
 public:
  // With speaker true the speaker model is there for the test, with false it is absent. A file
  // that already exists is never overwritten: it is either used as it is or renamed for the
  // duration. The object must be made before the page opens, because the page shows readiness from
  // what it finds.
  explicit ModelFilesForTest(bool speaker) {
    // An installed speech model is enough. Only when the list is empty are a small data file and
    // its metadata written, so that transcription counts as ready without a real model.
    if (kelvra::models::list_models().empty()) {
      put(kelvra::models::asr_dir() / "readiness-test.data", "m");
      put(kelvra::models::asr_dir() / "readiness-test.meta.json", R"({"name":"readiness-test","streaming":true})");
    }
    const fs::path model = kelvra::models::artefact_path(kelvra::models::ArtefactKind::DiarizationModel);
    if (speaker && !fs::exists(model)) put(model, "onnx");
    if (!speaker && fs::exists(model)) {
      aside_ = model;
      // The suffix is added to a copy of the path and to the file name itself: model.onnx would
      // become model.onnx.aside in the same folder, so the rename stays within one file system.
      fs::rename(model, fs::path(model) += ".aside");
    }
  }
  ~ModelFilesForTest() {
    // Only files noted in made_ are removed, so a model that was installed before the test is left
    // alone. Folders made on the way stay.
    for (const auto& p : made_) fs::remove(p);
    if (!aside_.empty()) fs::rename(fs::path(aside_) += ".aside", aside_);
  }

 private:
  // Writes one file with its parent folders and notes it for removal. The stream is a temporary
  // that closes at the end of its statement, so the bytes are on disk when this returns.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
    made_.push_back(p);
  }
  std::vector<fs::path> made_;
  // The model's original path, without the suffix. Empty means that nothing was moved and nothing
  // has to come back.
  fs::path aside_;
};

// Gives a JavaScript expression for the element, not its text. The caller appends what it wants to
// read, such as .dataset.ready or .textContent.
std::string readiness_of(const std::string& id) {
  return "document.querySelector('[data-list=pipelines] [data-id=\"" + id + "\"] .pipeline-readiness')";
}
// Gives an expression that joins the advice for each missing model with a bar between them. A
// pipeline that lacks nothing has no such elements and yields the empty string, which is what the
// ready case expects.
std::string how_to_get(const std::string& id) {
  return "Array.from(document.querySelectorAll('[data-list=pipelines] [data-id=\"" + id +
         "\"] .pipeline-how [data-model]')).map(l => l.textContent).join('|')";
}

// Before the performance setup only the pipelines with a language-model step wait for it.
TEST(PagesAutomation, BeforeThePerformanceSetupOnlyPipelinesWithLanguageModelStepsWaitForIt) {
  ProfileForTest profile("off", false);
  // The speech and speaker models are present, so a pipeline that is not ready here can only be
  // waiting for the setup, not for one of these files.
  ModelFilesForTest files(true);
  open_automation();
  struct Case {
    std::string id, ready, text;
  };
  for (const auto& c : {Case{"builtin-transcription-only", "ready", "Ready to run"},
                        Case{"builtin-transcribe-diarize", "ready", "Ready to run"},
                        Case{"builtin-full-meeting", "setup", "Choose a performance profile in the Models view first."},
                        Case{"builtin-translate", "setup", "Choose a performance profile in the Models view first."}}) {
    SCOPED_TRACE(c.id);
    const std::string line = "document.querySelector('[data-list=pipelines] [data-id=\"" + c.id + "\"] .pipeline-readiness')";
    EXPECT_TRUE(yields("main", line + ".dataset.ready", js(c.ready)));
    EXPECT_TRUE(yields("main", line + ".textContent", js(c.text)));
  }
}

// After the setup each pipeline names what its steps need and is not there, and how to get it.
TEST(PagesAutomation, ReadinessNamesWhatEachPipelineMissesAndHowToGetIt) {
  // The setup counts as done, so the page has to look past it to the models themselves. The
  // speaker model is kept away by the next line.
  ProfileForTest profile("light", true);
  ModelFilesForTest files(false);
  open_automation();
  struct Case {
    std::string id, ready, text, how;
  };
  const std::string speaker_how =
      "Speaker model: install a .onnx model file you have in the Models view, or name its download site in Settings "
      "(Speaker labels: model download site).";
  // The readiness text goes by step and the advice by model. The full meeting names four steps in
  // want of a model, but only two models are behind them, so its advice has two parts: the speaker
  // model once and Qwen3 4B Instruct once.
  for (const auto& c :
       {Case{"builtin-transcription-only", "ready", "Ready to run", ""},
        Case{"builtin-transcribe-diarize", "missing", "Needs models not downloaded yet: Speaker model (for Diarize)",
             speaker_how},
        Case{"builtin-full-meeting", "missing",
             "Needs models not downloaded yet: Speaker model (for Diarize), Speaker model (for Speaker Statistics), "
             "Qwen3 4B Instruct (for Summarize), Qwen3 4B Instruct (for Topic Chapters)",
             speaker_how + "|Qwen3 4B Instruct: download it in the Models view."},
        Case{"builtin-translate", "missing", "Needs models not downloaded yet: TranslateGemma (for Translate)",
             "TranslateGemma: install a .gguf file you have in the Models view, or name its download site in Settings "
             "(Translation model download site)."}}) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(yields("main", readiness_of(c.id) + ".dataset.ready", js(c.ready)));
    EXPECT_TRUE(yields("main", readiness_of(c.id) + ".textContent", js(c.text)));
    EXPECT_TRUE(yields("main", how_to_get(c.id), js(c.how)));
  }
  screenshot("automation-readiness");
}

// A built-in pipeline is never changed in place: editing it and saving makes a new pipeline of the
// user's own. The test follows the copy from the form to the store and then deletes it.
TEST(PagesAutomation, ABuiltInPipelineIsSavedAsACopyAndShowsWhatItNeeds) {
  ProfileForTest profile("light", true);
  // With the speaker model present, only the two language-model steps are left without a model.
  // Switching both off must therefore make the copy ready.
  ModelFilesForTest files(true);
  open_automation();
  const std::string full = "document.querySelector('[data-list=pipelines] [data-id=\"builtin-full-meeting\"]')";
  EXPECT_TRUE(yields("main", full + ".querySelector('.pipeline-readiness').dataset.ready", "\"missing\""));
  EXPECT_TRUE(yields("main", full + ".querySelector('.pipeline-readiness').textContent",
                     js("Needs models not downloaded yet: Qwen3 4B Instruct (for Summarize), Qwen3 4B Instruct (for "
                        "Topic Chapters)")));
  // A built-in pipeline offers no Delete button at all, while the copy below has one.
  EXPECT_TRUE(yields("main", full + ".querySelector('[data-action=delete-pipeline]') === null", "true"));

  run(full + ".querySelector('[data-action=edit-pipeline]').click();");
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"pipeline-name\""));
  // The copy's description is its own to write: the original's is only the hint.
  EXPECT_TRUE(yields("main", "document.querySelector('#pipeline-description').value", "\"\""));
  EXPECT_TRUE(yields("main", "document.querySelector('#pipeline-description').placeholder !== ''", "true"));
  run("document.querySelector('#pipeline-name').value = 'Short meeting';"
      "document.querySelector('[data-step=summarize]').checked = false;"
      "document.querySelector('[data-step=topic-chapters]').checked = false;"
      "document.querySelector('[data-action=save-pipeline]').click();");
  // The four built-in pipelines and the copy. The count holds only while no other test leaves a
  // pipeline behind.
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length", "5"));
  // The copy is listed after the built-in ones, in the page as in the stored list, where it has
  // index 4.
  const std::string mine = "document.querySelector('[data-list=pipelines] li:last-child')";
  EXPECT_TRUE(yields("main", mine + ".querySelector('.pipeline-name').textContent", "\"Short meeting\""));
  EXPECT_TRUE(yields("main", mine + ".dataset.builtin", "\"false\""));
  EXPECT_TRUE(yields("main", mine + ".querySelector('.pipeline-steps').textContent",
                     js("Transcribe → Diarize → Speaker Statistics")));
  EXPECT_TRUE(yields("main", mine + ".querySelector('.pipeline-readiness').dataset.ready", "\"ready\""));
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-pipeline\""));

  const auto list = automation::list_pipelines(*g_state->pipeline_store->acquire());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].name, "Short meeting");
  EXPECT_FALSE(list[4].is_builtin);
  // Steps that were unticked are kept and marked as disabled, not dropped: five are stored
  // although the page shows three. A user can therefore switch them on again later.
  EXPECT_EQ(list[4].steps.size(), 5u);
  EXPECT_FALSE(list[4].steps[3].enabled);
  // The same step of the original is still enabled, so saving the copy did not write through to
  // the built-in pipeline.
  EXPECT_TRUE(automation::find_pipeline(*g_state->pipeline_store->acquire(), "builtin-full-meeting")->steps[3].enabled);

  // The user's own pipeline can be deleted, after the confirmation.
  run(mine + ".querySelector('[data-action=delete-pipeline]').click();");
  // The delete button only opens the dialog. The pipeline goes when the dialog's own button is
  // pressed, and the test must wait for that button before it can click it.
  ASSERT_TRUE(yields("main", "!!document.querySelector('.modal [data-action=confirm]')", "true"));
  run("document.querySelector('.modal [data-action=confirm]').click();");
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length", "4"));
}

// The first half plays the job's life through events alone, with nothing in the store. The job is
// saved only before the retry, which works on the stored record.
TEST(PagesAutomation, JobsFollowTheirEventsAndAreRetriedAndDeleted) {
  open_automation();
  auto& s = automation_states();
  records::Job job;
  job.id = "job-one";
  job.file_path = (kelvra::paths::app_data_dir() / "calls" / "monday.wav").string();
  job.source_type = records::SourceType::watcher;
  job.pipeline_id = "builtin-transcribe-diarize";
  job.created_at = 1'700'000'000'000;
  const std::string row = "document.querySelector('[data-list=jobs] [data-id=\"job-one\"]')";
  const std::string state = row + ".querySelector('.job-state').textContent";

  // The status was not set, so a new record counts as queued. The page has no row for this job
  // yet: the event itself makes it appear.
  emit_job(job);
  ASSERT_TRUE(yields("main", state, "\"Queued\""));
  job.status = records::JobStatus::processing;
  job.current_step = "Transcribing";
  job.progress = 40;
  emit_job(job);
  // The text is put together from the step and the progress of the record: Transcribing and 40
  // give "Running: Transcribing (40 %)".
  EXPECT_TRUE(yields("main", state, js("Running: Transcribing (40 %)")));
  EXPECT_TRUE(yields("main", row + ".querySelector('progress').value", "40"));
  // A running job cannot be deleted from the page. The button works again once the job has ended,
  // as the end of this test shows.
  EXPECT_TRUE(yields("main", row + ".querySelector('[data-action=delete-job]').disabled", "true"));
  job.status = records::JobStatus::failed;
  job.error = "The audio could not be decoded";
  emit_job(job);
  EXPECT_TRUE(yields("main", state, js("Failed: The audio could not be decoded")));
  EXPECT_TRUE(yields("main", row + ".querySelector('progress') === null", "true"));

  // Retry: the saved job is queued again.
  ASSERT_TRUE(automation::save_jobs(*s.store, {job}).has_value());
  // The focus is set by hand, because a click made by a script does not move it as a user's click
  // would.
  run(row + ".querySelector('[data-action=retry-job]').focus();" + row + ".querySelector('[data-action=retry-job]').click();");
  EXPECT_TRUE(yields("main", state, "\"Queued\""));
  EXPECT_EQ(automation::load_jobs(*s.store).at(0).status, records::JobStatus::queued);
  // No worker runs in this test, so the retried job stays pending and can be counted. With a
  // running worker it could be taken before this line.
  EXPECT_EQ(automation::list_pending_jobs(*s.queue).size(), 1u);
  job.status = records::JobStatus::completed;
  job.error.reset();
  job.progress = 100;
  emit_job(job);
  EXPECT_TRUE(yields("main", state, "\"Completed\""));

  // The store and the queue still hold the job as queued, since the completed event went only to
  // the page. Deleting has to clear all three places, which the next lines check one by one.
  run(row + ".querySelector('[data-action=delete-job]').click();");
  EXPECT_TRUE(yields("main", row + " === null", "true"));
  EXPECT_TRUE(automation::load_jobs(*s.store).empty());
  EXPECT_TRUE(automation::list_pending_jobs(*s.queue).empty());
  screenshot("automation");
}

// A job the worker has taken is shown running from its first progress on, and its bar follows
// the runner's progress events to the end.
TEST(PagesAutomation, ARunningJobFollowsTheRunnersProgress) {
  open_automation();
  records::Job job;
  job.id = "job-progress";
  job.file_path = (kelvra::paths::app_data_dir() / "calls" / "tuesday.wav").string();
  job.source_type = records::SourceType::watcher;
  job.created_at = 1'700'000'100'000;
  const std::string row = "document.querySelector('[data-list=jobs] [data-id=\"job-progress\"]')";
  const std::string state = row + ".querySelector('.job-state').textContent";
  // Yields the bar's value, or -1 when the row has no bar. Without the condition the script would
  // fail on a null element.
  const std::string bar = row + ".querySelector('progress') ? " + row + ".querySelector('progress').value : -1";
  emit_job(job);
  ASSERT_TRUE(yields("main", state, "\"Queued\""));

  struct Step {
    std::uint64_t progress;
    std::optional<std::string> step;
    std::string shown;
  };
  // The job record is never sent as processing: the first progress event alone turns the queued
  // row into a running one. The second event carries no step, and the page must keep the last name
  // it knew, so 62 is shown with "Offline transcription" until 90 brings "Diarization".
  for (const auto& c : {Step{35, "Offline transcription", "Running: Offline transcription (35 %)"},
                        Step{62, std::nullopt, "Running: Offline transcription (62 %)"},
                        Step{90, "Diarization", "Running: Diarization (90 %)"}}) {
    SCOPED_TRACE(c.shown);
    nlohmann::json p{{"id", job.id}, {"progress", c.progress}};
    // Without a step the key is left out altogether, not sent as null.
    if (c.step) p["step"] = *c.step;
    ASSERT_TRUE(g_shell->emit_all("job-progress", p.dump()));
    EXPECT_TRUE(yields("main", state, js(c.shown)));
    EXPECT_TRUE(yields("main", bar, std::to_string(c.progress)));
  }
  // A late progress event does not bring a finished job back to life.
  job.status = records::JobStatus::completed;
  job.progress = 100;
  emit_job(job);
  ASSERT_TRUE(yields("main", state, "\"Completed\""));
  ASSERT_TRUE(g_shell->emit_all("job-progress", R"({"id": "job-progress", "progress": 95})"));
  // The text is already "Completed", so a check made at once would pass before the late event had
  // arrived. The pause gives the event time to do its harm, if it can.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(yields("main", state, "\"Completed\""));
}

// A history item of a recording, as a job or a meeting leaves it.
records::HistoryItem recording_item(const std::string& id, const fs::path& audio, std::vector<std::string> artifacts,
                                    records::PostprocessingStatus status) {
  // Callers give the item the same id and audio path as its job when the two belong together, so
  // that the page can get from one to the other.
  records::HistoryItem item;
  item.id = id;
  item.timestamp = "2025-04-01T09:00:00Z";
  item.text = "We start with the numbers.";
  item.preview = item.text;
  item.type = "meeting";
  item.audio_paths = std::vector<std::string>{audio.string()};
  item.artifact_paths = std::move(artifacts);
  item.postprocessing_status = status;
  return item;
}

// A completed job whose speaker statistics had no speakers to count (and whose language-model
// steps were skipped) says so, with the reason its history item gives.
TEST(PagesAutomation, ACompletedJobSaysWhichStepsItSkippedAndWhy) {
  ProfileForTest profile("off", true);
  open_automation();
  const fs::path dir = kelvra::paths::app_data_dir() / "calls";
  struct Case {
    std::string id;
    std::vector<std::string> artifacts;
    records::PostprocessingStatus status;
    std::string shown;
  };
  // The first two cases differ only in their artifacts: without a speaker-stats.json path the
  // statistics count as skipped, with one they count as made. The skipped status adds the two
  // language-model steps and their reason. The third case has both the path and the completed
  // status, so nothing follows the word "Completed". The paths are enough here; the files
  // themselves are not written.
  for (const auto& c :
       {Case{"job-no-speakers", {}, records::PostprocessingStatus::skipped,
             "Completed; skipped: Speaker Statistics (the recording has no speaker labels), Summarize, Topic Chapters "
             "(no AI mode is active)"},
        Case{"job-no-ai", {(dir / "job-no-ai.speaker-stats.json").string()}, records::PostprocessingStatus::skipped,
             "Completed; skipped: Summarize, Topic Chapters (no AI mode is active)"},
        Case{"job-whole", {(dir / "job-whole.speaker-stats.json").string()}, records::PostprocessingStatus::completed,
             "Completed"}}) {
    SCOPED_TRACE(c.id);
    const fs::path audio = dir / (c.id + ".wav");
    // The item has to be in the history before the job is reported as completed, because the
    // reasons shown with the completed job come from it.
    ASSERT_TRUE(kelvra::state::history_add_item(*g_state->history_store->acquire(),
                                                recording_item(c.id, audio, c.artifacts, c.status)));
    records::Job job;
    job.id = c.id;
    job.file_path = audio.string();
    job.source_type = records::SourceType::watcher;
    job.pipeline_id = "builtin-full-meeting";
    job.created_at = 1'700'000'200'000;
    job.status = records::JobStatus::processing;
    emit_job(job);
    const std::string state =
        "document.querySelector('[data-list=jobs] [data-id=\"" + c.id + "\"] .job-state').textContent";
    // The row must be seen running first, so that the completed event that follows is a change the
    // page has to act on.
    ASSERT_TRUE(yields("main", state + ".startsWith('Running')", "true"));
    job.status = records::JobStatus::completed;
    job.progress = 100;
    emit_job(job);
    EXPECT_TRUE(yields("main", state, js(c.shown)));
    (void)commands::delete_history_item(*g_state->history_store, c.id);
  }
}

// The transcript of a recording: the user has its speakers found, follows the job to its end and
// sees the speakers in the transcript, then has them named by the language model, which fails
// with its reason.
TEST(PagesAutomation, TheTranscriptViewFindsAndNamesTheSpeakersOfItsRecording) {
  // The window opens on the history here, not on the automation view, but the states are still
  // needed: both speaker buttons put jobs into the queue.
  set_first_run_completed(true);
  auto& s = automation_states();
  const fs::path dir = kelvra::paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path audio = dir / "retro.ogg";
  // The content is no real audio. No worker runs in this test, so nothing decodes the file, and
  // the test plays the worker's part itself with events and result files.
  std::ofstream(audio) << "opus";
  const std::string id = "meeting-retro";
  // Added before the window opens, so that the first drawing of the history already has the item
  // to click on.
  ASSERT_TRUE(kelvra::state::history_add_item(*g_state->history_store->acquire(),
                                              recording_item(id, audio, {}, records::PostprocessingStatus::none)));
  open_main();
  run("document.querySelector('.history-item[data-id=\"" + id + "\"] [data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  const std::string status = "document.querySelector('[data-state=speaker-job]').textContent";
  // The button for naming the speakers shows whether a speaker job is under way: it is disabled
  // from queueing to the end of the job.
  const std::string busy = "document.querySelector('[data-action=name-speakers]').disabled";

  run("document.querySelector('[data-action=diarize-recording]').click();");
  ASSERT_TRUE(yields("main", status, js("Queued…")));
  auto pending = automation::list_pending_jobs(*s.queue);
  ASSERT_EQ(pending.size(), 1u);
  // The job's id is made by the program, so the test takes the queued record and sends its events
  // from that. With another id the transcript view could not match them to its job.
  records::Job job = pending[0];
  EXPECT_EQ(job.file_path, audio.string());
  EXPECT_EQ(job.pipeline_id, "builtin-transcribe-diarize");
  EXPECT_TRUE(job.enable_diarization);
  EXPECT_TRUE(yields("main", busy, "true")) << "one speaker job at a time";

  job.status = records::JobStatus::processing;
  job.progress = 30;
  emit_job(job);
  EXPECT_TRUE(yields("main", status, js("Finding the speakers in the recording… 30 %")));
  // Both kinds of event move the same text: a whole job record brought 30 %, this short progress
  // event brings 70 %.
  ASSERT_TRUE(g_shell->emit_all("job-progress", nlohmann::json{{"id", job.id}, {"progress", 70}}.dump()));
  EXPECT_TRUE(yields("main", status, js("Finding the speakers in the recording… 70 %")));

  // The job's files, as the diarization writes them, then its end.
  const fs::path diarized = dir / "retro.diarized.json";
  std::ofstream(diarized) << R"({"audio_file": "retro.ogg", "duration_sec": 20.0,
    "speakers": [{"id": 0, "total_speaking_time_sec": 8.0}, {"id": 1, "total_speaking_time_sec": 6.0}],
    "turns": [{"speaker": 0, "start_time": 1.0, "end_time": 9.0, "text": "We start with the numbers."},
              {"speaker": 1, "start_time": 10.0, "end_time": 16.0, "text": "They look good."}]})";
  // The file is written and entered in the history before the job is reported as done. The view
  // loads the speakers when it hears of the end, and would find none if the event came first.
  ASSERT_TRUE(kelvra::state::history_update_postprocessing(*g_state->history_store->acquire(), id,
                                                           records::PostprocessingStatus::completed, std::nullopt,
                                                           std::vector<std::string>{diarized.string()}));
  // The worker would take the finished job off the queue. Left in place, it would make the count
  // of pending jobs after the next request two instead of one.
  automation::remove_queued_job(*s.queue, job.id);
  job.status = records::JobStatus::completed;
  job.progress = 100;
  emit_job(job);
  EXPECT_TRUE(yields("main", status, js("Done: 2 speakers found.")));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('.speaker').length", "2"));
  // Only the first child of each name is read, so anything else placed beside the name does not
  // matter. The speakers 0 and 1 of the file appear as SPEAKER_0 and SPEAKER_1, in the order of
  // their turns.
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('.turn .who')).map(w => w.firstChild.textContent).join('|')",
                     js("SPEAKER_0|SPEAKER_1")));
  EXPECT_TRUE(yields("main", busy, "false"));
  screenshot("transcript-speakers-found");

  run("document.querySelector('[data-action=name-speakers]').click();");
  ASSERT_TRUE(yields("main", status, js("Queued…")));
  pending = automation::list_pending_jobs(*s.queue);
  ASSERT_EQ(pending.size(), 1u);
  job = pending[0];
  EXPECT_EQ(job.pipeline_id, "builtin-llm-diarize");
  job.status = records::JobStatus::processing;
  job.progress = 50;
  emit_job(job);
  EXPECT_TRUE(yields("main", status, js("The language model is naming the speakers… 50 %")));
  // A failed naming shows the job's own error after a fixed beginning, and the button must be free
  // again so that the user can retry.
  job.status = records::JobStatus::failed;
  job.error = "No AI mode is active";
  emit_job(job);
  EXPECT_TRUE(yields("main", status, js("The speakers could not be named: No AI mode is active")));
  EXPECT_TRUE(yields("main", busy, "false"));

  // The queue, the saved jobs and the history are shared with other tests, so each is put back to
  // empty of what this test made.
  automation::remove_queued_job(*s.queue, job.id);
  (void)automation::save_jobs(*s.store, {});
  (void)commands::delete_history_item(*g_state->history_store, id);
}

// A dialog still open when a test ends (it failed on the way) is cancelled: its waiting keeps
// the main thread, and the program could not end.
class ClosedAtTheEnd {
 public:
  explicit ClosedAtTheEnd(std::string window) : window_(std::move(window)) {}
  // A dialog that was closed in the normal way is no longer among the visible windows, and nothing
  // is sent. Otherwise the window is focused first, with --sync waiting until it has the focus,
  // because the Escape key would else reach another window.
  ~ClosedAtTheEnd() {
    if (visible_windows().count(window_))
      (void)std::system(("xdotool windowfocus --sync " + window_ + " key Escape").c_str());
  }

 private:
  std::string window_;
};

// The queue's worker, running for one test and stopped after it.
class RunningQueue {
 public:
  // Remembers whether this object was the one that started the worker. If the start is refused,
  // started() is false and the destructor leaves the queue as it was.
  explicit RunningQueue(std::shared_ptr<automation::JobQueue> queue) : queue_(std::move(queue)) {
    started_ = automation::start_queue_worker(*queue_);
  }
  ~RunningQueue() {
    if (!started_) return;
    // The flag is cleared, the worker told to stop, and its end waited for, but for ten seconds at
    // most, so a stuck worker cannot hang the test run. A worker left running would take the jobs
    // that other tests expect to find pending.
    queue_->worker_started->store(false);
    queue_->worker.abort();
    (void)queue_->worker.wait_for(10s);
  }
  bool started() const { return started_; }

 private:
  std::shared_ptr<automation::JobQueue> queue_;
  bool started_ = false;
};

// A user with a speech model picks a folder to watch in the folder dialog and adds it with the
// plain transcription pipeline; a recording copied into it later waits for its quiet time,
// becomes a job that the page follows to its end, and its transcript is in the history.
TEST(PagesWatchedFolder, ARecordingCopiedIntoAnAddedFolderEndsInTheHistory) {
  set_first_run_completed(true);
  ASSERT_TRUE(select_speech_model());
  const std::string model_id = speech_model()->id;
  // The form has no say in the speech model: the folder takes the one active when it is added,
  // which is compared with the stored watcher below. The lock is a temporary and is released at
  // the end of this statement.
  kelvra::core::lock_or_recover(g_state->preferences().models)->active_model_id = model_id;
  auto& s = automation_states();
  // Declared before the dialog's guard and therefore destroyed after it: the dialog is closed
  // first, then the worker is stopped.
  RunningQueue worker(s.queue);
  ASSERT_TRUE(worker.started());

  const auto& speech = kelvra::testing::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  // The recording is made outside the watched folder and copied in only once the folder is being
  // watched, so it arrives as a new file.
  const fs::path outside = kelvra::paths::app_data_dir() / "made" / "standup.wav";
  fs::create_directories(outside.parent_path());
  kelvra::testing::write_wav(outside, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));
  const fs::path folder = kelvra::paths::app_data_dir() / "inbox";
  fs::create_directories(folder);

  open_automation();
  // The folder dialog opens in the home folder (not on the recent files, where nothing can be
  // chosen): the user types the folder's path and presses Return.
  const auto before = visible_windows();
  // The windows visible before the click were noted, so the dialog is the one that was not there
  // before. The click must not come earlier than that list.
  run("document.querySelector('[data-action=choose-watch-folder]').click();");
  const std::string dialog = new_window(before);
  ASSERT_FALSE(dialog.empty()) << "no folder dialog";
  // Set up as soon as the window is known, because each ASSERT from here on may leave the test
  // while the dialog is still open.
  ClosedAtTheEnd closed(dialog);
  // The dialog is not part of the page, so there is nothing in it that yields could wait for.
  // Fixed pauses let it open and take in the typed path before Return is pressed.
  std::this_thread::sleep_for(1s);
  type_into(dialog, "key ctrl+l type --delay 20 '" + folder.string() + "'");
  std::this_thread::sleep_for(1s);
  type_into(dialog, "key Return");
  ASSERT_TRUE(yields("main", "document.querySelector('#watch-path').value", js(folder.string())));
  // The name is proposed from the last part of the chosen path, and the focus goes there so that
  // the user can change it.
  EXPECT_TRUE(yields("main", "document.querySelector('#watch-name').value", "\"inbox\""));
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"watch-name\""));
  // The quiet time is left as the form has it, so the default applies to this folder.
  run("document.querySelector('#watch-pipeline').value = 'builtin-transcription-only';"
      "document.querySelector('[data-action=add-watcher]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=watchers] li').length", "1"));
  const auto stored = automation::load_watchers(*s.store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, folder.string());
  EXPECT_EQ(stored[0].model_id, model_id);
  EXPECT_EQ(stored[0].pipeline_id, "builtin-transcription-only");

  const fs::path copied = folder / "standup.wav";
  fs::copy_file(outside, copied);
  // The folder's quiet time (30 seconds when none is set), then the transcription.
  const std::string row = "document.querySelector('[data-list=jobs] li')";
  // The limit has to be longer than the quiet time: 30 seconds must pass before the job may
  // appear, which leaves another 30 for noticing the file and drawing the row.
  ASSERT_TRUE(yields("main", row + " !== null", "true", 60s)) << "no job for the copied file";
  // The status is read from the data attribute, since the visible text may carry more than the
  // bare status. Real speech recognition runs here, hence the long limit. On failure the row's
  // text is printed, which holds the job's error.
  ASSERT_TRUE(yields("main", row + ".querySelector('.job-state').dataset.status", "\"completed\"", 240s))
      << eval("main", row + ".querySelector('.job-state').textContent");
  const auto jobs = automation::load_jobs(*s.store);
  ASSERT_EQ(jobs.size(), 1u) << "one job for the file, made once";
  const records::Job& job = jobs[0];
  EXPECT_EQ(job.file_path, copied.string());
  EXPECT_EQ(job.source_type, records::SourceType::watcher);
  // The job names the watcher it came from, not only the kind of source.
  EXPECT_EQ(job.source_id, stored[0].id);
  EXPECT_EQ(job.status, records::JobStatus::completed);
  screenshot("automation-watched-done");

  // The history: the item of the job, with the recording's words.
  run("document.querySelector('[data-nav=dashboard]').click();");
  // The history item has the id of the job that made it, which is how the test finds the right
  // one.
  const std::string item = "document.querySelector('.history-item[data-id=\"" + job.id + "\"]')";
  ASSERT_TRUE(yields("main", item + " !== null", "true"));
  run(item + ".querySelector('[data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  // Yields an empty string while the transcript is not drawn yet, so the checks below can be
  // repeated until it is there without failing on a null element.
  const std::string transcript =
      "document.querySelector('.transcript') ? document.querySelector('.transcript').textContent : ''";
  // Single words are looked for, so punctuation or one misheard word elsewhere does not matter.
  // The parentheses are needed: without them .includes would apply only to the empty string after
  // the colon, and the condition would yield the text itself instead of true or false.
  for (const std::string word : {"meeting", "report", "weather", "coffee"})
    EXPECT_TRUE(yields("main", "(" + transcript + ").includes('" + word + "')", "true"))
        << word << ": " << eval("main", transcript);
  // Looks for a line of the visible text that is nothing but "null", which is how a missing value
  // would show if it were put into the page as text. The word inside a longer line does not count.
  EXPECT_EQ(eval("main", "Array.from(document.body.innerText.split('\\n')).some(l => l.trim() === 'null')"), "false")
      << "an item without a recording to replay shows no stray text";
  screenshot("automation-watched-transcript");

  (void)commands::delete_history_item(*g_state->history_store, job.id);
  // The folder stops being watched before the saved jobs are emptied, so no further file in it can
  // add a job to the cleared list.
  automation::remove_watcher(*s.watchers, *s.store, stored[0].id);
  (void)automation::save_jobs(*s.store, {});
}

}  // namespace
