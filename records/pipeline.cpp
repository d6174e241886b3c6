#include "records/pipeline.hpp"

#include "core/json_string.hpp"

namespace kelvra::records {

namespace {

constexpr std::string_view kGeneralModel = "qwen3-4b";
constexpr std::string_view kTranslationModel = "translategemma-4b-it-q4";

}  // namespace

std::string_view step_type_display_name(PipelineStepType type) {
  switch (type) {
    case PipelineStepType::transcribe: return "Transcribe";
    case PipelineStepType::diarize: return "Diarize";
    case PipelineStepType::speaker_correction: return "Speaker Correction";
    case PipelineStepType::speaker_statistics: return "Speaker Statistics";
    case PipelineStepType::summarize: return "Summarize";
    case PipelineStepType::translate: return "Translate";
    case PipelineStepType::action_items: return "Action Items";
    case PipelineStepType::key_points: return "Key Points";
    case PipelineStepType::topic_chapters: return "Topic Chapters";
    case PipelineStepType::export_: return "Export";
    case PipelineStepType::custom_llm: return "Custom LLM Prompt";
  }
  return {};
}

std::optional<std::string_view> step_type_required_model(PipelineStepType type) {
  switch (type) {
    case PipelineStepType::speaker_correction:
    case PipelineStepType::summarize:
    case PipelineStepType::action_items:
    case PipelineStepType::key_points:
    case PipelineStepType::topic_chapters:
    case PipelineStepType::custom_llm: return kGeneralModel;
    case PipelineStepType::translate: return kTranslationModel;
    case PipelineStepType::transcribe:
    case PipelineStepType::diarize:
    case PipelineStepType::speaker_statistics:
    case PipelineStepType::export_: break;
  }
  return std::nullopt;
}

bool is_llm_step_type(PipelineStepType type) { return step_type_required_model(type).has_value(); }

std::string_view step_type_category(PipelineStepType type) {
  switch (type) {
    case PipelineStepType::transcribe:
    case PipelineStepType::diarize: return "core";
    case PipelineStepType::speaker_statistics: return "computation";
    case PipelineStepType::export_: return "output";
    default: return "llm";
  }
}

std::expected<PipelineStepType, std::string> step_type_from_text(std::string_view text) {
  // Escaped, so that quotes, backslashes or escapes inside the text stay part of the name
  // instead of changing what is read.
  return json::from_text<PipelineStepType>(core::json_string(text));
}

bool has_enabled_llm_step(const Pipeline& pipeline) {
  for (const auto& step : pipeline.steps) {
    if (step.enabled && is_llm_step_type(step.type)) return true;
  }
  return false;
}

std::string serialize_pipelines_pretty(const std::vector<Pipeline>& pipelines) { return json::to_pretty(pipelines); }

std::string serialize_pipelines(const std::vector<Pipeline>& pipelines) { return json::to_compact(pipelines); }

std::vector<StepModelRequirement> collect_step_model_requirements(std::span<const std::string> step_types,
                                                                  const std::filesystem::path& data_dir,
                                                                  const LlmCatalogue& catalogue) {
  std::vector<StepModelRequirement> out;
  out.reserve(step_types.size());
  for (const auto& text : step_types) {
    StepModelRequirement requirement;
    requirement.step_type = text;
    const auto type = step_type_from_text(text);
    const auto model = type ? step_type_required_model(*type) : std::nullopt;
    if (model) {
      requirement.required_model_id = std::string(*model);
      requirement.model_name = catalogue.llm_model_name(*model);
      requirement.downloaded = requirement.model_name && catalogue.is_llm_downloaded(*model, data_dir);
    }
    out.push_back(std::move(requirement));
  }
  return out;
}

std::optional<MeetingAvailability> meeting_pipeline_availability(const Pipeline& pipeline,
                                                                 std::string_view performance_profile) {
  if (pipeline.is_builtin && pipeline.id == kBuiltinTranslatePipelineId) return std::nullopt;
  if (performance_profile == "off" && has_enabled_llm_step(pipeline)) {
    return MeetingAvailability{false, std::string(kNeedsAiModelReason)};
  }
  return MeetingAvailability{};
}

std::vector<MeetingPipelineOption> collect_pipeline_availability(std::span<const Pipeline> pipelines,
                                                                 std::string_view performance_profile) {
  std::vector<MeetingPipelineOption> out;
  for (const auto& pipeline : pipelines) {
    auto availability = meeting_pipeline_availability(pipeline, performance_profile);
    if (!availability) continue;
    MeetingPipelineOption option;
    option.pipeline = pipeline;
    option.available = availability->available;
    option.reason = std::move(availability->reason);
    out.push_back(std::move(option));
  }
  return out;
}

std::optional<std::string_view> llm_tag_label(std::string_view tag) {
  if (tag == "general") return "AI Chat";
  if (tag == "reasoning") return "AI Reasoning";
  if (tag == "translation") return "Translation";
  if (tag == "summarization") return "Summarization";
  if (tag == "transcription") return "Transcription Processing";
  return std::nullopt;
}

std::vector<std::string> collect_llm_tag_labels(std::span<const std::string> tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    if (const auto label = llm_tag_label(tag)) out.emplace_back(*label);
  }
  return out;
}

std::vector<std::string> collect_llm_watcher_names(std::span<const WatchConfig> configs) {
  std::vector<std::string> out;
  for (const auto& config : configs) {
    if (config.llm_shortcut_id) out.push_back(listed_name(config));
  }
  return out;
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::Pipeline)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::PipelineStep)
