#pragma once
// The pipeline commands of the pages: the pipelines (list, save, delete), the default prompts
// of each step type for the pipeline editor, whether a pipeline can run with the language
// models at hand, and the three commands that queue a job for a history item (speaker
// names by the language model, diarization of the audio, a summary or chapters).

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/pipeline_store.hpp"
#include "automation/queue.hpp"
#include "commands/history.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "records/pipeline.hpp"
#include "state/preferences.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kPipelineCommandsTarget = "nuvrel_kelvra::commands::pipeline";

using PipelineStoreSlot = core::Slot<automation::PipelineStore>;

// The language-model catalogue of the program (ids, names, downloaded files).
const records::LlmCatalogue& program_llm_catalogue();

core::TextResult<std::vector<records::Pipeline>> get_pipelines(PipelineStoreSlot& slot);
core::TextResult<> save_pipeline(PipelineStoreSlot& slot, records::Pipeline pipeline);
core::TextResult<> delete_pipeline(PipelineStoreSlot& slot, std::string_view id);

// "Unknown step type '<text>': <reader's message>" for a text that names no step type.
core::TextResult<records::DefaultPromptInfo> get_default_prompts(std::string_view step_type);

// What a step needs besides a language model, named in a readiness's missing models by these
// ids (no language model has one of them).
inline constexpr std::string_view kSpeechModelId = "speech-model";
inline constexpr std::string_view kSpeechModelName = "Speech model";
inline constexpr std::string_view kSpeakerModelId = "speaker-model";
inline constexpr std::string_view kSpeakerModelName = "Speaker model";

// pipeline_id absent: the default meeting pipeline of the preferences, when one is set. Lists,
// step by step, what each enabled step needs and is not there: a speech model for Transcribe,
// the speaker model for the steps that read speaker turns, and (unless the performance profile
// is "off" or "cloud") the step type's language model.
core::TextResult<records::PipelineReadiness> check_pipeline_readiness(
    core::Slot<state::GeneralPrefs>& general, PipelineStoreSlot& pipelines, std::optional<std::string> pipeline_id,
    const std::filesystem::path& data_dir, const records::LlmCatalogue& catalogue);

std::vector<records::StepModelRequirement> check_pipeline_model_requirements(std::span<const std::string> step_types,
                                                                             const std::filesystem::path& data_dir,
                                                                             const records::LlmCatalogue& catalogue);

// Each answers the new job's id once the queue took it (and announced it). A job the queue
// drops is an error: "The job was not queued: job <id> is already queued for this file" (the
// waiting job's id), or the text of jobs.json's refusal. queue null: the job is announced to
// pages (may be null) and the answer is "Job queue not available".
core::TextResult<std::string> enqueue_llm_diarization(HistorySlot& history, automation::JobQueue* queue,
                                                                core::EventSink* pages, std::string_view history_id);
core::TextResult<std::string> enqueue_post_hoc_diarization(HistorySlot& history,
                                                                     automation::JobQueue* queue,
                                                                     core::EventSink* pages,
                                                                     std::string_view history_id);
core::TextResult<std::string> enqueue_artifact_generation(HistorySlot& history, automation::JobQueue* queue,
                                                                    core::EventSink* pages,
                                                                    std::string_view history_id,
                                                                    std::string_view artifact_type,
                                                                    const std::filesystem::path& data_dir);

}  // namespace kelvra::commands
