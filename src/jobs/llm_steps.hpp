#pragma once
// A pipeline's remaining steps after the transcript exists: each language-model step makes one
// call, speaker statistics are computed, and every result is written beside the recording.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/diarization.hpp"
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

// Runs the enabled steps in pipeline order. Before each: the job's step and progress are
// published; before each step that works, a raised queue interrupt ends the call with
// "__MEETING_INTERRUPTED__". After each step that left files, the job's history entry lists
// the new ones. A failed model call ends the call with its text; a file that cannot be
// written is logged and the run goes on.
core::Task<core::TextResult<LlmStepOutputs>> run_pipeline_llm_steps(StepRunContext ctx);

// A one-step pipeline for a job that names a single language-model task (its shortcut id)
// instead of a pipeline: the built-in task of that id, else a custom prompt step. The step's
// settings come from the job's language and summary fields. Always a pipeline.
std::optional<records::Pipeline> legacy_pipeline_for_job(std::string_view shortcut_id, const records::Job& job);

// The recording's file of one step: the base path (the recording's path without its last
// extension) followed by "." and the suffix, so that "talk.part1" and "talk.part2" keep apart.
std::filesystem::path step_artifact_path(const std::filesystem::path& base_path, std::string_view suffix);

// The speaker-statistics document of the diarized words: each word with a speaker counts
// 0.3 s for it; indented, keys sorted.
std::string speaker_stats_json(const std::vector<records::SpeakerWord>& words);

// The summary step's system text: the fields the step's configuration asks for, wrapped so
// that the answer is written in the job's source language.
std::string build_summary_prompt(const nlohmann::json& config, const std::optional<std::string>& source_lang);

// The chapters step's system text: the chapters prompt wrapped for the job's source language.
std::string build_chapters_prompt(std::string_view chapters_prompt, const std::optional<std::string>& source_lang);

}  // namespace kelvra::jobs
