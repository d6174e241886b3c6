// The automation view in the real web view: a watched folder added and edited, a built-in
// pipeline saved as a copy of one's own, and jobs following the "job-update" events, retried
// and deleted, with the keyboard's focus where a user would look for it.

#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "json/record.hpp"
#include "pages_fixture.hpp"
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

// The states the start-up registers (the folder watching itself is not started: the view's
// commands and the events are what is tried here).
AutomationStates& automation_states() {
  static AutomationStates states = [] {
    AutomationStates s;
    *g_state->pipeline_store->acquire() = automation::load_pipeline_store();
    s.store = *automation::new_automation_store();
    g_shell->state().manage(s.store);
    s.queue = automation::new_job_queue(g_shell, s.store, {}, nullptr);
    g_shell->state().manage(s.queue);
    auto host = std::make_shared<automation::WatcherHost>(g_shell, std::make_shared<automation::AutomationStore>(
                                                                        s.store->data_dir()),
                                                          [] { return g_shell->state().try_get<automation::JobQueue>(); });
    s.watchers = automation::new_watcher_state(std::move(host));
    g_shell->state().manage(s.watchers);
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
      "document.querySelector('[data-action=add-watcher]').click();");
  ASSERT_TRUE(yields("main", "document.querySelectorAll('[data-list=watchers] li').length", "1"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Transcribe + Diarize\""));
  auto stored = automation::load_watchers(*s.store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, folder.string());
  EXPECT_EQ(stored[0].name, "Calls");
  EXPECT_EQ(stored[0].pipeline_id, "builtin-transcribe-diarize");
  EXPECT_TRUE(stored[0].enabled);

  // Edit: the form takes the focus; Escape gives it back to the row's Edit button.
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.field", "\"path\""));
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  run("document.querySelector('[data-list=watchers] [data-action=edit-watcher]').click();");
  run("document.querySelector('[data-list=watchers] select[data-field=pipeline]').value = 'builtin-full-meeting';"
      "document.querySelector('[data-list=watchers] [data-action=save-watcher]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=watchers] .watch-pipeline').textContent",
                     "\"Pipeline: Full Meeting\""));
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"edit-watcher\""));
  EXPECT_EQ(automation::load_watchers(*s.store).at(0).pipeline_id, "builtin-full-meeting");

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

}  // namespace
