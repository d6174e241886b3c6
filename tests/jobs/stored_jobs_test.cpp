// The meeting and reprocess jobs over files written here: which text each reads, which
// pipeline it chooses and how each failure is worded. The pipeline's language-model steps are
// not run here (their failure is passed on as it is).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "automation/pipeline_store.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs_helpers.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::jobs {
namespace {

namespace fs = std::filesystem;
using records::Job;
using testing::ContextFixture;
using testing::run_task;

class StoredJobs : public ::testing::Test, public ContextFixture {
 protected:
  void SetUp() override {
    app_state::AppStateSources sources;
    sources.pipelines = automation::load_pipeline_store;
    state = app_state::AppState::create(std::move(sources));
    folder = root.root() / "rec";
    fs::create_directories(folder);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  core::TextResult<> run(JobResult (*kind)(const automation::JobContext&, std::shared_ptr<app_state::AppState>, Job&),
                         Job& job) {
    return run_task([&]() -> core::Task<core::TextResult<>> {
      const auto ctx = context();
      co_return co_await kind(ctx, state, job);
    });
  }

  kelvra::testing::TempDataRoot root;
  std::shared_ptr<app_state::AppState> state;
  fs::path folder;
};

TEST_F(StoredJobs, MeetingJobReadsTheTurnsAndNeedsAPipeline) {
  kelvra::testing::ScopedLogCapture log;
  Job job;
  job.id = "m1";
  job.source_type = records::SourceType::meeting;
  // A dotted name: the turns of "meeting.ogg" beside it are another recording's.
  job.file_path = (folder / "meeting.2024-05-01.ogg").string();
  job.pipeline_id = "builtin-transcribe-diarize";
  write(folder / "meeting.speaker-turns.txt", "another recording");

  auto missing = run(&run_meeting_job, job);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read speaker-turns.txt: ")) << missing.error();

  // Ten characters, one of them two bytes long.
  write(folder / "meeting.2024-05-01.speaker-turns.txt", "caf\xc3\xa9 turns");
  job.pipeline_id = "deleted-pipeline";
  auto deleted = run(&run_meeting_job, job);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Meeting job has no pipeline_id or llm_shortcut_id");
  EXPECT_EQ(log.matching("[QUEUE] Meeting job: read 11 chars from " + (folder / "meeting.2024-05-01.speaker-turns.txt").string())
                .size(),
            1U);
  EXPECT_EQ(log.matching("[QUEUE] Meeting job: no diarized.json found \u2014 skipping speaker-dependent steps").size(),
            1U);

  // No AI mode with the full meeting pipeline: every language-model step skipped, no engine.
  state->prefs_general->acquire()->performance_profile = "off";
  job.pipeline_id = "builtin-full-meeting";
  log.sink().clear();
  (void)run(&run_meeting_job, job);
  EXPECT_FALSE(log.matching("in meeting job").empty());
  EXPECT_EQ(log.matching("has_diarization=false").size(), 1U);
}

TEST_F(StoredJobs, ReprocessJobPrefersTheCorrectedTranscript) {
  kelvra::testing::ScopedLogCapture log;
  Job job;
  job.id = "r1";
  job.source_type = records::SourceType::reprocess;
  job.file_path = (folder / "rec.ogg").string();
  auto none = run(&run_reprocess_job, job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No corrected transcript or speaker turns found for reprocessing");

  write(folder / "rec.speaker-turns.txt", "turns text");
  write(folder / "rec.corrected-transcript.txt", "corrected");
  job.file_path = (folder / "rec.speaker-turns.txt").string();
  job.pipeline_id = "gone";
  auto gone = run(&run_reprocess_job, job);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Pipeline 'gone' not found for reprocess job");
  EXPECT_EQ(log.matching("[QUEUE] Reprocess job: using 9 chars of transcript text").size(), 1U);

  // The default pipeline under No AI mode: its two language-model steps are skipped.
  job.pipeline_id.reset();
  state->prefs_general->acquire()->performance_profile = "off";
  log.sink().clear();
  (void)run(&run_reprocess_job, job);
  EXPECT_EQ(log.matching("in reprocess job").size(), 2U);
  EXPECT_EQ(log.matching("[QUEUE] Reprocess job: executing pipeline (3 steps, skip_core=true, No AI \u2014 LLM steps "
                         "skipped) ")
                .size(),
            1U);
}

}  // namespace
}  // namespace kelvra::jobs
