#pragma once
// The job runner: what the queue's worker calls for each job it takes. It switches in the
// speech model the job names, decides the job's kind from its fields and runs that kind to
// its end. What a job needs of the rest of the program (the model switch of the live layer,
// the diarization model and runtime, the voice-activity download) comes in through
// JobEnvironment, so that tests can replace each piece.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"

namespace kelvra::diarization {
class Diarizer;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::jobs {

inline constexpr std::string_view kBuiltinLlmDiarizePipeline = "builtin-llm-diarize";

struct JobEnvironment {
  // Switches the active speech model (stops and restarts what uses it); the switch's error.
  // The program's is live::switch_speech_model; the runner's tests put a fake in its place to
  // reach the check that follows it.
  std::function<core::Task<core::TextResult<>>(std::string model_id)> select_model;
  // Makes ONNX Runtime usable from the diarization folder (blocking; may download).
  std::function<core::Result<std::filesystem::path>(core::EventSink& app, const std::filesystem::path& folder)>
      ensure_runtime;
  // The diarization model's path, downloaded first when absent (blocking).
  std::function<core::Result<std::filesystem::path>(core::EventSink& app, const std::filesystem::path& model_path)>
      ensure_model;
  // Initialises the runtime found in the folder.
  std::function<core::Result<void>(const std::filesystem::path& folder)> init_runtime;
  // The diarizer over the model, with the standard post-processing.
  std::function<core::Result<std::unique_ptr<diarization::Diarizer>>(const std::filesystem::path& model_path)>
      open_diarizer;
  // Where the voice-activity model of the offline path is fetched from when it is missing.
  std::string silero_vad_url;
};

// The real diarization subsystem and download address; with the program's shell, the model
// switch in its context (held weakly: the shell's state holds the queue that holds the
// runner). Without a shell there is no switch, and a job that names another streaming model
// fails. The diarization model and the runtime are fetched from the addresses the user's
// settings give at the time (those of `settings`, else of the state the shell holds); without
// either the addresses are empty and the fetch is refused.
JobEnvironment default_job_environment(const std::shared_ptr<shell::Shell>& program = nullptr,
                                       std::weak_ptr<app_state::AppState> settings = {});

// What a job does, decided from its fields once, when the runner takes it. A meeting's job
// comes first (it names a language-model pipeline too); a re-processing job that asks for
// speakers runs the acoustic diarizer; any other job is a transcription.
enum class JobKind : std::uint8_t { transcription, meeting, reprocess, llm_speaker_assignment, post_hoc_diarization };
JobKind job_kind(const records::Job& job);

// The kinds the runner dispatches to (the real ones unless a test replaces them).
struct JobKinds {
  using Kind = std::function<core::Task<core::TextResult<>>(const automation::JobContext&,
                                                            std::shared_ptr<app_state::AppState>, records::Job&)>;
  Kind transcription, meeting, reprocess, llm_speaker_assignment, post_hoc_diarization;
};
JobKinds default_job_kinds(const JobEnvironment& env);

// "Some(\"id\")" or "None", as the model-switch lines write the current model.
std::string optional_model_text(const std::optional<std::string>& model);

class Runner final : public automation::JobRunner {
 public:
  Runner(std::weak_ptr<app_state::AppState> state, JobEnvironment env);
  Runner(std::weak_ptr<app_state::AppState> state, JobEnvironment env, JobKinds kinds);
  core::Task<core::TextResult<>> process_job(const automation::JobContext& ctx,
                                                           records::Job& job) override;

 private:
  std::weak_ptr<app_state::AppState> state_;
  JobEnvironment env_;
  JobKinds kinds_;
};

// Step 1 of every job: when the job names a streaming model other than the current one, the
// switch to it, checked afterwards.
core::Task<core::TextResult<>> auto_switch_model(app_state::AppState& state, const JobEnvironment& env,
                                                 const records::Job& job);

}  // namespace kelvra::jobs
