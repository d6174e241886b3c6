// Re-processing a history item through a real job queue (its worker not started, so the job
// waits), and the softphone check on a machine without the softphone.

#include "commands/reprocessing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "automation/store.hpp"
#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::commands {
namespace {

using records::HistoryItem;
using Paths = std::optional<std::vector<std::string>>;

// Checks which of a history item's files is picked for re-processing, and then what becomes of the
// request in a real job queue whose worker does not run. A request goes from the stored item to
// the chosen input, to a job named after the item, and into the queue, which may refuse it as a
// duplicate or because it cannot be saved. This helper builds the items and keeps a missing list
// apart from an empty one.
HistoryItem item(std::string id, Paths audio, Paths artifacts) {
  HistoryItem i;
  i.id = std::move(id);
  i.timestamp = "2025-01-02T03:04:05Z";
  i.audio_paths = std::move(audio);
  i.artifact_paths = std::move(artifacts);
  return i;
}

TEST(ReprocessInput, TheBestInputOfAnItemWins) {
  struct Case {
    const char* name;
    Paths audio;
    Paths artifacts;
    std::optional<std::string> chosen;
  };
  // The order is corrected transcript, speaker turns, diarized segments, then the first recording.
  // It goes by kind, not by place in the list: in the first case the diarized file comes first,
  // yet the transcript is chosen. Of two files of the same kind the earlier wins, so m is taken
  // and not n.
  const Case cases[] = {
      {"corrected transcript over diarized segments",
       Paths{{"/r/m.ogg"}},
       Paths{{"/r/m.diarized.json", "/r/m.speaker-turns.txt", "/r/m.corrected-transcript.txt", "/r/n.corrected-transcript.txt"}},
       "/r/m.corrected-transcript.txt"},
      {"speaker turns over diarized segments", Paths{{"/r/m.ogg"}}, Paths{{"/r/m.diarized.json", "/r/m.speaker-turns.txt"}},
       "/r/m.speaker-turns.txt"},
      {"diarized segments over the audio", Paths{{"/r/m.ogg"}}, Paths{{"/r/m.summary.md", "/r/m.diarized.json"}},
       "/r/m.diarized.json"},
      {"the first recording when no artefact fits", Paths{{"/r/a.ogg", "/r/b.ogg"}}, Paths{{"/r/m.summary.md"}},
       "/r/a.ogg"},
      {"a suffix only at the end counts", Paths{}, Paths{{"/r/m.diarized.json.bak"}}, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"empty lists", Paths{std::vector<std::string>{}}, Paths{std::vector<std::string>{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case runs even after a failure; the case name in the message tells which one broke.
    EXPECT_EQ(choose_reprocess_input(item("h", c.audio, c.artifacts)), c.chosen) << c.name;
  }
}

// Holds a history slot and a job queue over the same temporary data root, so items are added as
// the program stores them and jobs are saved to a real jobs.json.
class Reprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    history = std::make_unique<HistorySlot>("history_store", state::history_load());
    auto store = std::make_shared<automation::AutomationStore>(paths::app_data_dir());
    // The runner cannot do any work and no worker is started, so an accepted job stays in the
    // queue for the tests to inspect.
    queue = automation::new_job_queue({}, store, automation::QueueSignals{}, kelvra::testing::unavailable_job_runner());
  }
  // The guard lives until the call is over and is then released, so reprocess_artifacts can take
  // the slot afterwards.
  void add(HistoryItem i) { ASSERT_TRUE(state::history_add_item(*history->acquire(), std::move(i))); }
  // Returns a copy made under the lock, which the tests can read without holding it.
  std::deque<records::Job> waiting() { return *core::lock_or_recover(queue->queue); }

  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  std::unique_ptr<HistorySlot> history;
  std::shared_ptr<automation::JobQueue> queue;
};

TEST_F(Reprocess, QueuesOneJobOverTheChosenInput) {
  add(item("abc", Paths{{"/r/m.ogg"}}, Paths{{"/r/m.diarized.json", "/r/m.corrected-transcript.txt"}}));
  ASSERT_TRUE(reprocess_artifacts(*history, *queue, "abc"));
  auto jobs = waiting();
  ASSERT_EQ(jobs.size(), 1u);
  const records::Job& job = jobs[0];
  // The id is derived from the item's id, so a second request for the same item yields the same
  // id. That is how the message further down can name the waiting job.
  EXPECT_EQ(job.id, "reprocess-abc");
  EXPECT_EQ(job.source_type, records::SourceType::reprocess);
  EXPECT_EQ(job.source_id, "abc");
  EXPECT_EQ(job.file_path, "/r/m.corrected-transcript.txt");
  EXPECT_EQ(job.status, records::JobStatus::queued);
  EXPECT_EQ(job.current_step, "Re-processing");
  EXPECT_GT(job.created_at, 0);
  // These options must all be unset or false: the job is described by its source and its input
  // file alone.
  EXPECT_FALSE(job.output_json || job.output_text || job.streaming || job.enable_diarization || job.use_offline);
  EXPECT_FALSE(job.model_id || job.pipeline_id || job.output_dir || job.output_path || job.llm_shortcut_id);
  EXPECT_EQ(log.matching("[TRANSCRIPT] Queued re-processing for history item abc").size(), 1u);

  // Asked again while it waits: the queue skips it, and the page is told so.
  auto again = reprocess_artifacts(*history, *queue, "abc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Re-processing of history item 'abc' was skipped: job reprocess-abc is already queued for it");
  // The refused request has not added a second entry.
  EXPECT_EQ(waiting().size(), 1u);
}

// jobs.json cannot be read, so nothing is written over it: the job is refused, and the page
// and the log say why instead of calling it queued already.
TEST_F(Reprocess, AJobThatJobsJsonRefusesIsReportedAsNotSaved) {
  add(item("abc", Paths{{"/r/m.ogg"}}, std::nullopt));
  // A folder of that name stands where the file should be, so it can be neither read nor written
  // as a file.
  std::filesystem::create_directories(paths::app_data_dir() / "jobs.json");
  auto refused = reprocess_artifacts(*history, *queue, "abc");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The job was not queued: it could not be saved: Not saved: ")) << refused.error();
  EXPECT_EQ(log.matching("[TRANSCRIPT] Re-processing for history item abc not queued: it could not be saved: Not saved: ").size(), 1u);
  // Tells this refusal apart from the duplicate one, which would wrongly suggest that a job is
  // waiting.
  EXPECT_TRUE(log.matching("already queued").empty());
  // A job that could not be saved is not kept in memory either.
  EXPECT_TRUE(waiting().empty());
}

TEST_F(Reprocess, RefusesAnUnknownItemAndOneWithNothingToReprocess) {
  // The item does have a file, but a summary is not an accepted input, and there is no recording
  // to fall back on.
  add(item("bare", std::nullopt, Paths{{"/r/m.summary.md"}}));
  auto unknown = reprocess_artifacts(*history, *queue, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "History item 'nope' not found");
  auto bare = reprocess_artifacts(*history, *queue, "bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "History item 'bare' has no transcript, speaker turns or recording to re-process");
  EXPECT_TRUE(waiting().empty());
}

TEST(SoftphoneCheck, AbsentWithoutTheSoftphonesFolder) {
  testing::TempDataRoot root;
  EXPECT_EQ(check_nuvrel_installation(), std::nullopt);
  // An empty folder is enough: the check goes by the folder's existence and answers with its path.
  std::filesystem::create_directories(root.roaming_app_data() / "Nuvrel5");
  EXPECT_EQ(check_nuvrel_installation(), (root.roaming_app_data() / "Nuvrel5").string());
}

}  // namespace
}  // namespace kelvra::commands
