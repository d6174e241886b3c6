#pragma once
// A pipeline's remaining steps after the transcript exists: each language-model step makes one
// call, speaker statistics are computed, and every result is written beside the recording.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"
#include "records/pipeline.hpp"

namespace kelvra::jobs {

struct StepRunContext {
  std::string transcript;
  std::optional<std::string> speaker_turns;
  // The recording's path without its artefact suffix: each file is this path with its
  // extension replaced.
  std::filesystem::path base_path;
  records::Job& job;
  std::weak_ptr<core::EventSink> app;
  std::shared_ptr<app_state::AppState> state;
  automation::CurrentJobSlot current_job;
  records::Pipeline pipeline;
  // Leave out the "transcribe" and "diarize" steps (the caller did them).
  bool skip_core = false;
};

struct LlmStepOutputs {
  std::vector<std::string> artifact_paths;
  std::optional<std::string> text;
  std::optional<std::string> title;
};

core::Task<core::TextResult<LlmStepOutputs>> run_pipeline_llm_steps(StepRunContext ctx);

// A one-step pipeline for a job that names a single language-model task (its shortcut id)
// instead of a pipeline; none when the id names no such task.
std::optional<records::Pipeline> legacy_pipeline_for_job(std::string_view shortcut_id, const records::Job& job);

}  // namespace kelvra::jobs
