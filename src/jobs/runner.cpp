/*
 * Takes a queued job from its fields to a finished run. Runner::process_job first has
 * auto_switch_model load the streaming model the job names, then lets job_kind choose one function
 * out of JobKinds and awaits it; an error from either stage is the job's result. The default
 * environment wraps the model switch, the runtime and model downloads and the diarizer in
 * callables, and default_job_kinds binds a copy of it to the two kinds that need it. Those copies
 * are handed to running jobs by reference, so the Runner has to outlive each job it has started.
 */
#include "core/error.hpp"
#include "jobs/runner.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/slot.hpp"
#include "diarization/diarizer.hpp"
#include "live/meeting.hpp"
#include "live/model_switch.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/post_hoc_diarization.hpp"
#include "jobs/transcription_job.hpp"
#include "models/artefacts.hpp"
#include "models/diarization_provisioning.hpp"
#include "models/registry.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::jobs {

namespace {

// Copies the id out while the lock is held and releases the lock on return. auto_switch_model
// depends on this: it awaits a switch between two reads, and must not hold the lock meanwhile. An
// empty optional is a valid answer and means that no model is loaded.
core::TextResult<std::optional<std::string>> read_current_model(app_state::AppState& state) {
  auto current = core::lock_or_text(state.current_model);
  if (!current) return std::unexpected(current.error());
  return **current;
}

}  // namespace

// Without a program select_model stays empty, which auto_switch_model tests before calling it. The
// other callables are set in either case.
JobEnvironment default_job_environment(const std::shared_ptr<shell::Shell>& program,
                                       std::weak_ptr<app_state::AppState> settings) {
  JobEnvironment env;
  if (program) {
    std::weak_ptr<shell::Shell> weak = program;
    env.select_model = [weak](std::string id) { return live::switch_speech_model(weak, std::move(id)); };
    // Must come before the lambdas below, which copy the settings pointer when they are created. A
    // caller's own live settings take precedence over the shell's.
    if (settings.expired()) settings = program->state().try_get<app_state::AppState>();
  }
  env.ensure_runtime = [settings](core::EventSink& app, const std::filesystem::path& folder) {
    return models::ensure_onnx_runtime(app, folder, live::diarization_sources(settings));
  };
  env.ensure_model = [settings](core::EventSink& app, const std::filesystem::path& model) {
    return models::ensure_diarization_model(app, model, live::diarization_sources(settings));
  };
  env.init_runtime = [](const std::filesystem::path& folder) { return onnx_runtime::init_onnx_runtime(folder); };
  env.open_diarizer = [](const std::filesystem::path& model) { return diarization::open_diarizer(model); };
  env.silero_vad_url = models::artefact_url(models::ArtefactKind::OfflineVadModel);
  return env;
}

JobKinds default_job_kinds(const JobEnvironment& env) {
  JobKinds kinds;
  // The lambda is no coroutine itself: it only starts one and hands that a reference to the
  // captured environment. The JobKinds object holding the lambda must therefore stay alive until
  // the returned task has finished.
  kinds.transcription = [env](const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                              records::Job& job) { return run_transcription_job(ctx, std::move(state), job, env); };
  kinds.meeting = &run_meeting_job;
  kinds.reprocess = &run_reprocess_job;
  kinds.llm_speaker_assignment = &run_llm_speaker_assignment_job;
  kinds.post_hoc_diarization = [env](const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                     records::Job& job) {
    return run_post_hoc_diarization(ctx, std::move(state), job, env);
  };
  return kinds;
}

JobKind job_kind(const records::Job& job) {
  if (job.source_type == records::SourceType::meeting) return JobKind::meeting;
  // Tested before the reprocess source, so a reprocess job that names this pipeline gets its
  // speakers from the language model even when enable_diarization is set. A job without a pipeline
  // id compares unequal and falls through.
  if (job.pipeline_id == kBuiltinLlmDiarizePipeline) return JobKind::llm_speaker_assignment;
  if (job.source_type == records::SourceType::reprocess)
    return job.enable_diarization ? JobKind::post_hoc_diarization : JobKind::reprocess;
  return JobKind::transcription;
}

std::string optional_model_text(const std::optional<std::string>& model) {
  if (!model) return "None";
  return fmt::format("Some(\"{}\")", *model);
}

core::Task<core::TextResult<>> auto_switch_model(app_state::AppState& state, const JobEnvironment& env,
                                                 const records::Job& job) {
  // An empty id (a folder added before any model was chosen) asks for no model in particular.
  if (!job.model_id || job.model_id->empty()) co_return core::TextResult<>{};
  const std::string wanted = *job.model_id;
  const auto registry = models::list_models();
  const auto entry = std::find_if(registry.begin(), registry.end(), [&](const auto& m) { return m.id == wanted; });
  // An id that is not in the registry is treated like a non-streaming model: no switch and no
  // error at this point.
  if (entry == registry.end() || entry->model_type != records::ModelType::StreamingTransducer) {
    core::log_info(automation::kQueueTarget,
                   "Skipping streaming-pool auto-switch for non-streaming model {} (offline path will load it directly)",
                   wanted);
    co_return core::TextResult<>{};
  }
  auto current = read_current_model(state);
  if (!current) co_return std::unexpected(current.error());
  if (*current == wanted) co_return core::TextResult<>{};
  core::log_info(automation::kQueueTarget, "Job requires model {}, currently loaded is {}", wanted, optional_model_text(*current));
  // The prepared error is what remains when no switch function was supplied. It reaches the caller
  // with the "Failed to auto-switch model" prefix.
  core::TextResult<> switched = std::unexpected(std::string("no model switch is available"));
  if (env.select_model) switched = co_await env.select_model(wanted);
  if (!switched) co_return std::unexpected(fmt::format("Failed to auto-switch model: {}", switched.error()));
  // The id is read a second time because the success reported by the switch is not taken as proof.
  // A job must not go on with a model other than the one it asked for.
  auto after = read_current_model(state);
  if (!after) co_return std::unexpected(after.error());
  if (*after != wanted) {
    co_return std::unexpected(fmt::format("Model switch reported success but active model is {} (expected {})",
                                          optional_model_text(*after), wanted));
  }
  co_return core::TextResult<>{};
}

// kinds_ is built from the member env_, not from the parameter, which has been moved from by then.
// This relies on env_ being declared before kinds_ in the class.
Runner::Runner(std::weak_ptr<app_state::AppState> state, JobEnvironment env)
    : state_(std::move(state)), env_(std::move(env)), kinds_(default_job_kinds(env_)) {}

Runner::Runner(std::weak_ptr<app_state::AppState> state, JobEnvironment env, JobKinds kinds)
    : state_(std::move(state)), env_(std::move(env)), kinds_(std::move(kinds)) {}

core::Task<core::TextResult<>> Runner::process_job(const automation::JobContext& ctx,
                                                                 records::Job& job) {
  // The runner itself holds the state weakly. This strong reference lives in the coroutine's frame
  // and keeps the state alive until the job has ended.
  auto state = state_.lock();
  if (!state) co_return std::unexpected(std::string("The application state is gone"));
  {
    // Runs for each kind of job, and its failure ends the job before a kind is chosen.
    auto switched = co_await auto_switch_model(*state, env_, job);
    if (!switched) co_return switched;
  }
  // Starts at the transcription so that the pointer is valid whatever the switch below does.
  const JobKinds::Kind* kind = &kinds_.transcription;
  switch (job_kind(job)) {
    case JobKind::transcription: kind = &kinds_.transcription; break;
    case JobKind::meeting: kind = &kinds_.meeting; break;
    case JobKind::reprocess: kind = &kinds_.reprocess; break;
    case JobKind::llm_speaker_assignment: kind = &kinds_.llm_speaker_assignment; break;
    case JobKind::post_hoc_diarization: kind = &kinds_.post_hoc_diarization; break;
  }
  auto run = (*kind)(ctx, state, job);
  co_return co_await std::move(run);
}

}  // namespace kelvra::jobs
