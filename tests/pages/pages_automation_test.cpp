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
#include "pages_fixture.hpp"
#include "pages_speech.hpp"
#include "platform/path_text.hpp"

using namespace kelvra::pages_test;

namespace {

namespace automation = kelvra::automation;
namespace records = kelvra::records;

struct AutomationStates {
  std::shared_ptr<automation::AutomationStore> store;
  std::shared_ptr<automation::JobQueue> queue;
  std::shared_ptr<automation::WatcherState> watchers;
};

// The states the program's start-up registers, made and started the way it does: the store,
// the watched folders with their watching started, then the job queue over the program's job
// runner. The queue's worker waits until a test starts it, as it waits for the page's word.
AutomationStates& automation_states() {
  static AutomationStates states = [] {
    AutomationStates s;
    *g_state->pipeline_store->acquire() = automation::load_pipeline_store();
    auto startup = kelvra::app::make_automation_startup();
    s.store = startup->create_store();
    EXPECT_TRUE(s.store);
    g_shell->state().manage(s.store);
    s.watchers = startup->create_watcher_state(g_shell);
    const auto started = startup->start_folder_watchers(*s.watchers);
    EXPECT_TRUE(started) << started.error();
    g_shell->state().manage(s.watchers);
    s.queue = startup->create_job_queue(g_shell, s.store);
    g_shell->state().manage(s.queue);
    return s;
  }();
  return states;
}

void open_automation() {
  set_first_run_completed(true);
  automation_states();
  open_main();
  run("document.querySelector('[data-nav=automation]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"automation\""));
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length >= 4", "true"));
}

std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

void emit_job(const records::Job& job) {
  (void)g_shell->emit_all("job-update", kelvra::json::to_compact(job));
}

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
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"watch-quiet\""));
  EXPECT_TRUE(automation::load_watchers(*s.store).empty());
  run("document.querySelector('#watch-quiet').value = '90';"
      "document.querySelector('[data-action=add-watcher]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=watchers] li').length", "1"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Transcribe + Diarize\""));
  auto stored = automation::load_watchers(*s.store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, folder.string());
  EXPECT_EQ(stored[0].name, "Calls");
  EXPECT_EQ(stored[0].pipeline_id, "builtin-transcribe-diarize");
  EXPECT_EQ(stored[0].stabilization_delay, 90u) << "a recorder that pauses between writes gets the quiet time it needs";
  EXPECT_TRUE(stored[0].enabled);

  // Edit: the form takes the focus; Escape gives it back to the row's Edit button.
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.field", "\"path\""));
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] input[data-field=quiet-time]').value", "\"90\""));
  run("document.querySelector('[data-list=watchers] select[data-field=pipeline]').value = 'builtin-full-meeting';"
      "document.querySelector('[data-list=watchers] input[data-field=quiet-time]').value = '5';"
      "document.querySelector('[data-list=watchers] [data-action=save-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Full Meeting\""));
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  EXPECT_EQ(automation::load_watchers(*s.store).at(0).pipeline_id, "builtin-full-meeting");
  EXPECT_EQ(automation::load_watchers(*s.store).at(0).stabilization_delay, 5u);

  // A folder that is no absolute path is refused with the reason.
  run("document.querySelector('#watch-path').value = 'relative/calls';"
      "document.querySelector('[data-action=add-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=watch-error]').textContent.startsWith("
                     "'The folder could not be added: ')", "true"));

  automation::remove_watcher(*s.watchers, *s.store, stored[0].id);
}

// Sets the performance profile for one test and puts the earlier one back after it.
class ProfileForTest {
 public:
  ProfileForTest(const std::string& profile, bool setup_done) {
    auto g = kelvra::core::lock_or_recover(g_state->preferences().general);
    saved_ = {g->performance_profile, g->has_completed_performance_setup};
    g->performance_profile = profile;
    g->has_completed_performance_setup = setup_done;
  }
  ~ProfileForTest() {
    auto g = kelvra::core::lock_or_recover(g_state->preferences().general);
    g->performance_profile = saved_.first;
    g->has_completed_performance_setup = saved_.second;
  }

 private:
  std::pair<std::string, bool> saved_;
};

// Before the performance setup only the pipelines with a language-model step wait for it.
TEST(PagesAutomation, BeforeThePerformanceSetupOnlyPipelinesWithLanguageModelStepsWaitForIt) {
  ProfileForTest profile("off", false);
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

TEST(PagesAutomation, ABuiltInPipelineIsSavedAsACopyAndShowsWhatItNeeds) {
  ProfileForTest profile("light", true);
  open_automation();
  const std::string full = "document.querySelector('[data-list=pipelines] [data-id=\"builtin-full-meeting\"]')";
  EXPECT_TRUE(yields("main", full + ".querySelector('.pipeline-readiness').dataset.ready", "\"missing\""));
  EXPECT_TRUE(yields("main", full + ".querySelector('.pipeline-readiness').textContent",
                     js("Needs models not downloaded yet: Qwen3 4B Instruct (for Summarize), Qwen3 4B Instruct (for "
                        "Topic Chapters)")));
  EXPECT_TRUE(yields("main", full + ".querySelector('[data-action=delete-pipeline]') === null", "true"));

  run(full + ".querySelector('[data-action=edit-pipeline]').click();");
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"pipeline-name\""));
  run("document.querySelector('#pipeline-name').value = 'Short meeting';"
      "document.querySelector('[data-step=summarize]').checked = false;"
      "document.querySelector('[data-step=topic-chapters]').checked = false;"
      "document.querySelector('[data-action=save-pipeline]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length", "5"));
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
  EXPECT_EQ(list[4].steps.size(), 5u);
  EXPECT_FALSE(list[4].steps[3].enabled);
  EXPECT_TRUE(automation::find_pipeline(*g_state->pipeline_store->acquire(), "builtin-full-meeting")->steps[3].enabled);

  // The user's own pipeline can be deleted, after the confirmation.
  run(mine + ".querySelector('[data-action=delete-pipeline]').click();");
  ASSERT_TRUE(yields("main", "!!document.querySelector('.modal [data-action=confirm]')", "true"));
  run("document.querySelector('.modal [data-action=confirm]').click();");
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-list=pipelines] li').length", "4"));
}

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

  emit_job(job);
  ASSERT_TRUE(yields("main", state, "\"Queued\""));
  job.status = records::JobStatus::processing;
  job.current_step = "Transcribing";
  job.progress = 40;
  emit_job(job);
  EXPECT_TRUE(yields("main", state, js("Running: Transcribing (40 %)")));
  EXPECT_TRUE(yields("main", row + ".querySelector('progress').value", "40"));
  EXPECT_TRUE(yields("main", row + ".querySelector('[data-action=delete-job]').disabled", "true"));
  job.status = records::JobStatus::failed;
  job.error = "The audio could not be decoded";
  emit_job(job);
  EXPECT_TRUE(yields("main", state, js("Failed: The audio could not be decoded")));
  EXPECT_TRUE(yields("main", row + ".querySelector('progress') === null", "true"));

  // Retry: the saved job is queued again.
  ASSERT_TRUE(automation::save_jobs(*s.store, {job}).has_value());
  run(row + ".querySelector('[data-action=retry-job]').focus();" + row + ".querySelector('[data-action=retry-job]').click();");
  EXPECT_TRUE(yields("main", state, "\"Queued\""));
  EXPECT_EQ(automation::load_jobs(*s.store).at(0).status, records::JobStatus::queued);
  EXPECT_EQ(automation::list_pending_jobs(*s.queue).size(), 1u);
  job.status = records::JobStatus::completed;
  job.error.reset();
  job.progress = 100;
  emit_job(job);
  EXPECT_TRUE(yields("main", state, "\"Completed\""));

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
  const std::string bar = row + ".querySelector('progress') ? " + row + ".querySelector('progress').value : -1";
  emit_job(job);
  ASSERT_TRUE(yields("main", state, "\"Queued\""));

  struct Step {
    std::uint64_t progress;
    std::optional<std::string> step;
    std::string shown;
  };
  for (const auto& c : {Step{35, "Offline transcription", "Running: Offline transcription (35 %)"},
                        Step{62, std::nullopt, "Running: Offline transcription (62 %)"},
                        Step{90, "Diarization", "Running: Diarization (90 %)"}}) {
    SCOPED_TRACE(c.shown);
    nlohmann::json p{{"id", job.id}, {"progress", c.progress}};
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
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(yields("main", state, "\"Completed\""));
}

// A dialog still open when a test ends (it failed on the way) is cancelled: its waiting keeps
// the main thread, and the program could not end.
class ClosedAtTheEnd {
 public:
  explicit ClosedAtTheEnd(std::string window) : window_(std::move(window)) {}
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
  explicit RunningQueue(std::shared_ptr<automation::JobQueue> queue) : queue_(std::move(queue)) {
    started_ = automation::start_queue_worker(*queue_);
  }
  ~RunningQueue() {
    if (!started_) return;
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
  kelvra::core::lock_or_recover(g_state->preferences().models)->active_model_id = model_id;
  auto& s = automation_states();
  RunningQueue worker(s.queue);
  ASSERT_TRUE(worker.started());

  const auto& speech = kelvra::testing::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path outside = kelvra::paths::app_data_dir() / "made" / "standup.wav";
  fs::create_directories(outside.parent_path());
  kelvra::testing::write_wav(outside, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));
  const fs::path folder = kelvra::paths::app_data_dir() / "inbox";
  fs::create_directories(folder);

  open_automation();
  // The folder dialog opens on the recent files, where nothing can be chosen: the user goes
  // to the home folder, types the folder's path and presses Return.
  const auto before = visible_windows();
  run("document.querySelector('[data-action=choose-watch-folder]').click();");
  const std::string dialog = new_window(before);
  ASSERT_FALSE(dialog.empty()) << "no folder dialog";
  ClosedAtTheEnd closed(dialog);
  type_into(dialog, "key alt+Home");
  std::this_thread::sleep_for(1s);
  type_into(dialog, "key ctrl+l type --delay 20 '" + folder.string() + "'");
  std::this_thread::sleep_for(1s);
  type_into(dialog, "key Return");
  ASSERT_TRUE(yields("main", "document.querySelector('#watch-path').value", js(folder.string())));
  EXPECT_TRUE(yields("main", "document.querySelector('#watch-name').value", "\"inbox\""));
  EXPECT_TRUE(yields("main", "document.activeElement.id", "\"watch-name\""));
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
  ASSERT_TRUE(yields("main", row + " !== null", "true", 60s)) << "no job for the copied file";
  ASSERT_TRUE(yields("main", row + ".querySelector('.job-state').dataset.status", "\"completed\"", 240s))
      << eval("main", row + ".querySelector('.job-state').textContent");
  const auto jobs = automation::load_jobs(*s.store);
  ASSERT_EQ(jobs.size(), 1u) << "one job for the file, made once";
  const records::Job& job = jobs[0];
  EXPECT_EQ(job.file_path, copied.string());
  EXPECT_EQ(job.source_type, records::SourceType::watcher);
  EXPECT_EQ(job.source_id, stored[0].id);
  EXPECT_EQ(job.status, records::JobStatus::completed);
  screenshot("automation-watched-done");

  // The history: the item of the job, with the recording's words.
  run("document.querySelector('[data-nav=dashboard]').click();");
  const std::string item = "document.querySelector('.history-item[data-id=\"" + job.id + "\"]')";
  ASSERT_TRUE(yields("main", item + " !== null", "true"));
  run(item + ".querySelector('[data-action=open]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\""));
  const std::string transcript =
      "document.querySelector('.transcript') ? document.querySelector('.transcript').textContent : ''";
  for (const std::string word : {"meeting", "report", "weather", "coffee"})
    EXPECT_TRUE(yields("main", "(" + transcript + ").includes('" + word + "')", "true"))
        << word << ": " << eval("main", transcript);
  EXPECT_EQ(eval("main", "Array.from(document.body.innerText.split('\\n')).some(l => l.trim() === 'null')"), "false")
      << "an item without a recording to replay shows no stray text";
  screenshot("automation-watched-transcript");

  (void)commands::delete_history_item(*g_state->history_store, job.id);
  automation::remove_watcher(*s.watchers, *s.store, stored[0].id);
  (void)automation::save_jobs(*s.store, {});
}

}  // namespace
