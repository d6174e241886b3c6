// The runner over fake kinds: which kind each job reaches, and the model switch that comes
// before every kind, with its texts.

#include "jobs/runner.hpp"
#include "live/meeting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "jobs_helpers.hpp"
#include "models/artefacts.hpp"
#include "paths/app_paths.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"

namespace kelvra::jobs {
namespace {

using records::Job;
using records::SourceType;
using testing::ContextFixture;
using testing::run_task;

// Drives process_job on a Runner whose five kinds are fakes that only record their names, so a
// test sees which kind a job reached, or that none did. SetUp puts three model files under a
// temporary data root, and the jobs' model ids are checked against them before a switch is tried.
// The fake select_model and the runner meet in current_model of the shared AppState. Recorded
// names and switches pile up within a test, so the expected counts depend on the order of its
// calls. The last test leaves the runner out and fetches a model from a loopback server.
class RunnerTest : public ::testing::Test, public ContextFixture {
 protected:
  void SetUp() override {
    const auto asr = paths::app_data_dir() / "models" / "asr";
    std::filesystem::create_directories(asr);
    // The tests put "tolva-" before these stems: tolva-beta can be switched to,
    // tolva-gamma-offline has a file but is not a streaming model, and tolva-missing has no file
    // at all.
    std::ofstream(asr / "alpha.data") << "x";
    std::ofstream(asr / "beta.data") << "x";
    std::ofstream(asr / "gamma-offline.data") << "x";
  }

  JobKinds recording_kinds() {
    auto kind = [this](std::string name) {
      // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
      // closure must outlive the task it returns. The name is captured by value because the outer
      // lambda's parameter is gone by then.
      return [this, name](const automation::JobContext&, std::shared_ptr<app_state::AppState>,
                          Job&) -> core::Task<core::TextResult<>> {
        ran.push_back(name);
        co_return core::TextResult<>{};
      };
    };
    return {kind("transcription"), kind("meeting"), kind("reprocess"), kind("llm_speaker_assignment"),
            kind("post_hoc_diarization")};
  }

  // The job is taken by value, so whatever a run does to it stays out of the caller's Job, which
  // the tests reuse from call to call. The context is a local of the coroutine and so lives until
  // process_job has finished.
  core::TextResult<> process(Runner& runner, Job job) {
    return run_task([&]() -> core::Task<core::TextResult<>> {
      const auto ctx = context();
      co_return co_await runner.process_job(ctx, job);
    });
  }

  kelvra::testing::TempDataRoot root;
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::vector<std::string> ran;
  std::vector<std::string> switches;
};

TEST_F(RunnerTest, EachJobReachesItsKindMeetingFirstThenTheLanguageModelPipeline) {
  Runner runner(state, JobEnvironment{}, recording_kinds());
  struct Case {
    SourceType source;
    std::optional<std::string> pipeline;
    bool diarize;
    std::string kind;
  };
  // The source is looked at before the pipeline: builtin-llm-diarize on a meeting job still gives
  // "meeting", while on a manual job it gives "llm_speaker_assignment". builtin-full-meeting leads
  // to "post_hoc_diarization" for the reprocess job but leaves the watcher job at "transcription".
  const std::vector<Case> cases{
      {SourceType::manual, std::nullopt, false, "transcription"},
      {SourceType::watcher, "builtin-full-meeting", true, "transcription"},
      {SourceType::meeting, "builtin-llm-diarize", false, "meeting"},
      {SourceType::manual, "builtin-llm-diarize", false, "llm_speaker_assignment"},
      {SourceType::reprocess, "builtin-llm-diarize", true, "llm_speaker_assignment"},
      {SourceType::reprocess, "builtin-full-meeting", true, "post_hoc_diarization"},
      {SourceType::reprocess, std::nullopt, false, "reprocess"},
      // Only the exact id counts.
      {SourceType::reprocess, "builtin-llm-diarize ", false, "reprocess"},
  };
  for (const auto& c : cases) {
    ran.clear();
    Job job;
    job.id = "j";
    job.source_type = c.source;
    job.pipeline_id = c.pipeline;
    job.enable_diarization = c.diarize;
    ASSERT_TRUE(process(runner, job));
    // Comparing the whole vector also proves that no second kind ran after the expected one.
    EXPECT_EQ(ran, std::vector<std::string>{c.kind}) << records::source_type_display(c.source) << " "
                                                      << c.pipeline.value_or("-");
  }
}

TEST_F(RunnerTest, ModelSwitchRunsOnlyForAnotherStreamingModelAndIsChecked) {
  JobEnvironment env;
  std::string switch_to;  // what the fake switch leaves active
  // Reports success whatever model it leaves active, so the test can make the reported result and
  // the real state disagree. switch_to is captured by reference and read at each switch.
  env.select_model = [&](std::string id) -> core::Task<core::TextResult<>> {
    switches.push_back(id);
    *state->current_model.acquire() = switch_to;
    co_return core::TextResult<>{};
  };
  Runner runner(state, env, recording_kinds());
  *state->current_model.acquire() = "tolva-alpha";
  kelvra::testing::ScopedLogCapture log;

  Job job;
  job.id = "j";
  // An empty id, as a folder added before any model was chosen has: the model in use.
  job.model_id = "";
  ASSERT_TRUE(process(runner, job));
  EXPECT_TRUE(switches.empty());
  EXPECT_TRUE(log.matching("Skipping").empty());
  EXPECT_TRUE(log.matching("Job requires model").empty());
  // Restarts the count: the two skipped models and the current one make 3 runs, the switch to
  // tolva-beta makes 4.
  ran.clear();

  // Not installed, or offline: no switch, one line.
  for (const char* id : {"tolva-missing", "tolva-gamma-offline"}) {
    job.model_id = id;
    ASSERT_TRUE(process(runner, job));
    EXPECT_EQ(log.matching(std::string("Skipping streaming-pool auto-switch for non-streaming model ") + id +
                           " (offline path will load it directly)")
                  .size(),
              1U);
  }
  // Already current: nothing to do.
  job.model_id = "tolva-alpha";
  ASSERT_TRUE(process(runner, job));
  EXPECT_TRUE(switches.empty());
  EXPECT_EQ(ran.size(), 3U);

  // Another streaming model: switched before the kind runs.
  switch_to = "tolva-beta";
  job.model_id = "tolva-beta";
  ASSERT_TRUE(process(runner, job));
  EXPECT_EQ(switches, std::vector<std::string>{"tolva-beta"});
  EXPECT_EQ(log.matching("Job requires model tolva-beta, currently loaded is Some(\"tolva-alpha\")").size(), 1U);
  EXPECT_EQ(ran.size(), 4U);

  // A switch that leaves another model active ends the job before its kind.
  *state->current_model.acquire() = std::nullopt;
  // The previous step left tolva-beta active, and the job still asks for it, so without the reset
  // to nullopt no switch would be tried. Now the switch reports success but leaves tolva-alpha,
  // and the count of runs stays at 4.
  switch_to = "tolva-alpha";
  auto result = process(runner, job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Model switch reported success but active model is Some(\"tolva-alpha\") (expected tolva-beta)");
  EXPECT_EQ(log.matching("Job requires model tolva-beta, currently loaded is None").size(), 1U);
  EXPECT_EQ(ran.size(), 4U);
}

TEST_F(RunnerTest, FailedSwitchEndsTheJobWithItsText) {
  JobEnvironment env;
  env.select_model = [](std::string) -> core::Task<core::TextResult<>> {
    co_return std::unexpected(std::string("Cannot switch models while recording"));
  };
  Runner runner(state, env, recording_kinds());
  Job job;
  job.id = "j";
  job.model_id = "tolva-beta";
  auto result = process(runner, job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to auto-switch model: Cannot switch models while recording");
  EXPECT_TRUE(ran.empty());
}

// A job fetches the diarization model from the repository the user's settings name, read
// when the fetch happens; with none set the fetch is refused.
// Jobs and meetings alike fetch the diarization model from the repository the settings name
// when they are read, as the Models view does.
TEST_F(RunnerTest, TheDiarizationModelComesFromTheRepositoryOfTheSettings) {
  kelvra::testing::LoopbackHttpServer server;
  const std::string body = kelvra::testing::onnx_model_bytes();
  const std::string path = "/owner/repo/resolve/main/" + std::string(models::kDiarizationModelFileName);
  server.route(path, kelvra::testing::HttpRoute{200, "OK", body, std::nullopt});
  // Both functions are taken out once, before any repository is set. The same function must refuse
  // first and fetch later, which works only if it reads the setting on each call.
  const std::vector<std::pair<std::string, decltype(JobEnvironment::ensure_model)>> fetches{
      {"job", default_job_environment(nullptr, state).ensure_model},
      {"meeting", live::default_meeting_environment(state).ensure_model},
  };
  for (const auto& [who, ensure_model] : fetches) {
    SCOPED_TRACE(who);
    state->prefs_models->acquire()->diarization_model_repository.clear();
    // A folder for each caller, so the second fetch cannot find the file the first one wrote.
    const auto model = paths::app_data_dir() / ("diarization-" + who) / std::string(models::kDiarizationModelFileName);
    std::filesystem::create_directories(model.parent_path());

    auto refused = ensure_model(*sink, model);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Diarization model download address is not set");

    // The trailing slash is deliberate input: the request must still match the routed path, with
    // one slash before "resolve".
    state->prefs_models->acquire()->diarization_model_repository = server.base_url() + "/owner/repo/";
    auto fetched = ensure_model(*sink, model);
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(*fetched, model);
    std::ifstream in(model, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  }
  // One request for each successful fetch; the two refused calls never reached the server.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{path, path}));
}

}  // namespace
}  // namespace kelvra::jobs
