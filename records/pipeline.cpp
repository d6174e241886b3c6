/*
 * Answers what a pipeline step type is called, needs and belongs to from one constant table
 * indexed by the enum value, and builds command results on those answers. A type counts as a
 * language-model step when its row names a required model; has_enabled_llm_step applies that to a
 * whole pipeline, and the meeting availability rests on it in turn. The collect functions walk
 * their input in order and return new vectors, and nothing here keeps changeable state.
 */
#include "core/error.hpp"
#include "records/pipeline.hpp"

#include "core/json_string.hpp"

namespace kelvra::records {

namespace {

using T = PipelineStepType;

// The catalogue is asked for exactly these ids, so a changed id must also exist there. Six rows
// share this one; only translation uses the other.
constexpr std::string_view kGeneralModel = "qwen3-4b";
constexpr std::string_view kTranslationModel = "translategemma-4b-it-q4";

// step_kind uses the enum value as the index, so a new type needs its row at the matching place,
// besides its enumerator and its text in Describe. Members a row leaves out keep the defaults of
// StepKind: an empty required_model, for instance, means that no model is needed. The texts are
// literals, so views of them handed out by the functions below stay valid for the whole run.
constexpr StepKind kStepKinds[] = {
    {.type = T::transcribe, .display_name = "Transcribe", .category = "core"},
    {.type = T::diarize, .display_name = "Diarize", .category = "core", .needs_diarization = true},
    {.type = T::speaker_correction,
     .display_name = "Speaker Correction",
     .category = "llm",
     .required_model = kGeneralModel,
     .needs_speakers = true,
     .needs_diarization = true,
     .shortcut_id = "core-speaker-correction",
     .default_system_prompt = "You are a speaker identification assistant. Given a transcript with speaker labels, "
                              "identify speakers by name when possible and correct any obvious diarization errors.",
     .default_user_prompt = "Here is the transcript with speaker labels:\n\n{{speaker_turns}}\n\nPlease identify the "
                            "speakers and provide corrections."},
    {.type = T::speaker_statistics,
     .display_name = "Speaker Statistics",
     .category = "computation",
     .needs_speakers = true,
     .needs_diarization = true},
    {.type = T::summarize,
     .display_name = "Summarize",
     .category = "llm",
     .required_model = kGeneralModel,
     .shortcut_id = "core-summarize",
     .default_system_prompt =
         "You are an expert summarizer. Create a concise, well-structured summary of the given text.",
     .default_user_prompt = "Please summarize the following transcript:\n\n{{text}}"},
    {.type = T::translate,
     .display_name = "Translate",
     .category = "llm",
     .required_model = kTranslationModel,
     .shortcut_id = "core-translate",
     .default_system_prompt = "You are a professional translator. Translate the given text accurately while "
                              "maintaining the original meaning and tone.",
     .default_user_prompt = "Translate the following text from {{source_lang}} to {{target_lang}}:\n\n{{text}}"},
    {.type = T::action_items,
     .display_name = "Action Items",
     .category = "llm",
     .required_model = kGeneralModel,
     .shortcut_id = "core-action-items",
     .default_system_prompt = "You are a meeting assistant. Extract all action items from the given text.",
     .default_user_prompt = "Extract all action items from the following transcript:\n\n{{text}}"},
    {.type = T::key_points,
     .display_name = "Key Points",
     .category = "llm",
     .required_model = kGeneralModel,
     .shortcut_id = "core-key-points",
     .default_system_prompt =
         "You are a meeting assistant. Extract the key points and important takeaways from the given text.",
     .default_user_prompt = "Extract the key points from the following transcript:\n\n{{text}}"},
    {.type = T::topic_chapters,
     .display_name = "Topic Chapters",
     .category = "llm",
     .required_model = kGeneralModel,
     .shortcut_id = "core-chapters",
     .default_system_prompt =
         "You are a meeting assistant. Identify topic changes and create chapter markers with timestamps.",
     .default_user_prompt = "Identify topic changes and create chapter markers for the following timestamped "
                            "transcript:\n\n{{speaker_turns}}"},
    {.type = T::export_, .display_name = "Export", .category = "output"},
    {.type = T::custom_llm,
     .display_name = "Custom LLM Prompt",
     .category = "llm",
     .required_model = kGeneralModel,
     .default_system_prompt = "You are a helpful assistant.",
     .default_user_prompt = "{{text}}"},
};

// The count comes from the list of JSON texts, so a type that has a text but no row stops the
// build.
static_assert(std::size(kStepKinds) == kPipelineStepTypeCount, "one step kind per PipelineStepType");
static_assert(
    [] {
      // Runs at compile time. If the first two rows were swapped, diarize (value 1) would stand at
      // index 0 and the build would stop.
      for (std::size_t i = 0; i < std::size(kStepKinds); ++i)
        if (static_cast<std::size_t>(kStepKinds[i].type) != i) return false;
      return true;
    }(),
    "the step kinds are in the order of PipelineStepType");

}  // namespace

std::span<const StepKind> step_kinds() { return kStepKinds; }

// The index is not checked, so the type must be one of the enumerators.
const StepKind& step_kind(PipelineStepType type) { return kStepKinds[static_cast<std::size_t>(type)]; }

std::string_view step_type_display_name(PipelineStepType type) { return step_kind(type).display_name; }

std::optional<std::string_view> step_type_required_model(PipelineStepType type) {
  const std::string_view model = step_kind(type).required_model;
  // The table marks "no model" with an empty text; callers get an absent value instead and need
  // not know that convention.
  if (model.empty()) return std::nullopt;
  return model;
}

// Decided by the required model and not by the category. The two agree in the present table, but a
// new "llm" row without a model would not count here.
bool is_llm_step_type(PipelineStepType type) { return step_type_required_model(type).has_value(); }

std::string_view step_type_category(PipelineStepType type) { return step_kind(type).category; }

bool is_core_step_type(PipelineStepType type) { return step_kind(type).category == "core"; }

std::optional<PipelineStepType> step_type_of_shortcut(std::string_view shortcut_id) {
  for (const auto& kind : kStepKinds) {
    // Several rows have no shortcut id. Without the first test an empty argument would match the
    // first of them, transcribe.
    if (!kind.shortcut_id.empty() && kind.shortcut_id == shortcut_id) return kind.type;
  }
  return std::nullopt;
}

core::TextResult<PipelineStepType> step_type_from_text(std::string_view text) {
  // Escaped, so that quotes, backslashes or escapes inside the text stay part of the name
  // instead of changing what is read.
  return json::from_text<PipelineStepType>(core::json_string(text));
}

// Disabled steps do not count, and a pipeline without steps gives false.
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
    // A text that is no step type and a type without a model end the same way: both ids stay
    // absent and downloaded keeps its default of true, so nothing appears to be missing.
    const auto model = type ? step_type_required_model(*type) : std::nullopt;
    if (model) {
      requirement.required_model_id = std::string(*model);
      requirement.model_name = catalogue.llm_model_name(*model);
      // A model the catalogue has no name for counts as not downloaded, and its file is not looked
      // for. If "summarize" needs qwen3-4b and the catalogue lacks it, the result has the id, no
      // name, and downloaded false.
      requirement.downloaded = requirement.model_name && catalogue.is_llm_downloaded(*model, data_dir);
    }
    out.push_back(std::move(requirement));
  }
  return out;
}

std::optional<MeetingAvailability> meeting_pipeline_availability(const Pipeline& pipeline,
                                                                 std::string_view performance_profile) {
  // Both the flag and the id must match, so a pipeline that merely has this id is still judged by
  // the rule below.
  if (pipeline.is_builtin && pipeline.id == kBuiltinTranslatePipelineId) return std::nullopt;
  // Only the exact profile text "off" blocks a pipeline, and only when a language-model step is
  // enabled. Whether the model is downloaded plays no part here.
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
    // An absent value means the pipeline is not listed at all; an unavailable one stays in the
    // list with its reason.
    if (!availability) continue;
    MeetingPipelineOption option;
    option.pipeline = pipeline;
    option.available = availability->available;
    // The availability is a local value, so its reason can be moved, whereas the pipeline belongs
    // to the caller and is copied.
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
    // Labels are not made unique, so a repeated tag repeats its label. The tags "general", "other"
    // and "translation" give "AI Chat" and "Translation".
    if (const auto label = llm_tag_label(tag)) out.emplace_back(*label);
  }
  return out;
}

std::vector<std::string> collect_llm_watcher_names(std::span<const WatchConfig> configs) {
  std::vector<std::string> out;
  for (const auto& config : configs) {
    // What matters is that a shortcut is set, not which one. Folders with the same listed name
    // each get an entry.
    if (config.llm_shortcut_id) out.push_back(listed_name(config));
  }
  return out;
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::Pipeline)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::PipelineStep)
