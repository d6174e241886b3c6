#pragma once
// Pipelines: named, ordered lists of processing steps, kept in pipelines.json (indented
// array) and listed compactly by `get_pipelines`; the step types with the language model
// each needs; and the result records of the pipeline and model commands.

#include <cstddef>
#include <expected>
#include <iterator>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"
#include "records/watch_config.hpp"

namespace kelvra::records {

enum class PipelineStepType : std::uint8_t {
  transcribe,
  diarize,
  speaker_correction,
  speaker_statistics,
  summarize,
  translate,
  action_items,
  key_points,
  topic_chapters,
  export_,
  custom_llm,
};

struct PipelineStep {
  std::string id;
  PipelineStepType type = PipelineStepType::transcribe;
  bool enabled = false;
  // The step's settings, of no fixed shape: any JSON value, null included, kept as it is.
  nlohmann::json config;

  bool operator==(const PipelineStep&) const = default;
};

struct Pipeline {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  bool is_builtin = false;
  std::vector<PipelineStep> steps;
  std::string created_at;  // RFC 3339
  std::string updated_at;  // RFC 3339

  bool operator==(const Pipeline&) const = default;
};

// What each step type is: one row per type, in the order of PipelineStepType. Every place that
// asks something of a step type reads it here; running a step is the jobs' own switch.
struct StepKind {
  PipelineStepType type{};
  // Its name in messages, results and the job's current step ("Speaker Correction").
  std::string_view display_name{};
  // "core" (done by the job itself before the other steps), "computation", "output" or "llm".
  std::string_view category{};
  // The catalogue id of the local language model it needs; empty for none.
  std::string_view required_model{};
  // It works on the speakers of a diarized transcript: without them it is left out.
  bool needs_speakers = false;
  // A pipeline with it enabled has the transcription job diarize.
  bool needs_diarization = false;
  // The language-model task id a job may name instead of a pipeline (its llmShortcutId),
  // which runs a one-step pipeline of this type; empty for none.
  std::string_view shortcut_id{};
  // The prompts the pipeline editor offers for a new step of this type; empty for none.
  std::string_view default_system_prompt{};
  std::string_view default_user_prompt{};
};

std::span<const StepKind> step_kinds();
const StepKind& step_kind(PipelineStepType type);

// The step type's name in messages and results ("Speaker Correction", "Custom LLM Prompt").
std::string_view step_type_display_name(PipelineStepType type);
// The catalogue id of the local language model a step of this type needs, if any.
std::optional<std::string_view> step_type_required_model(PipelineStepType type);
// The seven types that need a language model.
bool is_llm_step_type(PipelineStepType type);
// "core", "computation", "output" or "llm".
std::string_view step_type_category(PipelineStepType type);
// Transcribe and diarize: the job's own work, which the pipeline's step run passes over.
bool is_core_step_type(PipelineStepType type);
// The type a job's language-model task id stands for, if any.
std::optional<PipelineStepType> step_type_of_shortcut(std::string_view shortcut_id);

// A step type given as a plain text (a command argument, not a JSON value): read as the
// JSON string of that text, with the reader's error (and its position) when it is none.
core::TextResult<PipelineStepType> step_type_from_text(std::string_view text);

// Whether the pipeline has an enabled step that needs a language model.
bool has_enabled_llm_step(const Pipeline& pipeline);

std::string serialize_pipelines_pretty(const std::vector<Pipeline>& pipelines);
std::string serialize_pipelines(const std::vector<Pipeline>& pipelines);

// ---- command results (written compactly, never read back) ----

struct StepModelRequirement {
  std::string step_type;
  std::optional<std::string> required_model_id;
  std::optional<std::string> model_name;
  bool downloaded = true;

  bool operator==(const StepModelRequirement&) const = default;
};

struct MissingModel {
  std::string model_id;
  std::optional<std::string> model_name;
  std::string needed_for;

  bool operator==(const MissingModel&) const = default;
};

struct PipelineReadiness {
  bool ready = false;
  bool needs_performance_setup = false;
  std::vector<MissingModel> missing_models;

  bool operator==(const PipelineReadiness&) const = default;
};

struct MeetingPipelineOption {
  Pipeline pipeline;
  bool available = true;
  std::optional<std::string> reason;

  bool operator==(const MeetingPipelineOption&) const = default;
};

struct DefaultPromptInfo {
  std::string step_type;
  std::string display_name;
  std::string category;
  std::string system_prompt;
  std::string user_prompt_template;

  bool operator==(const DefaultPromptInfo&) const = default;
};

struct LlmUsageInfo {
  std::string model_id;
  std::string model_name;
  bool is_active = false;
  std::vector<std::string> affected_tasks;
  std::vector<std::string> affected_watchers;

  bool operator==(const LlmUsageInfo&) const = default;
};

// What the pipeline operations ask of the language-model catalogue.
class LlmCatalogue {
 public:
  virtual ~LlmCatalogue() = default;
  // The display name of the entry with exactly this id; absent when there is none.
  virtual std::optional<std::string> llm_model_name(std::string_view id) const = 0;
  // Whether that entry's model file is present below the data folder.
  virtual bool is_llm_downloaded(std::string_view id, const std::filesystem::path& data_dir) const = 0;
};

// One requirement per step type text, in order. A text that is no step type needs no model.
std::vector<StepModelRequirement> collect_step_model_requirements(std::span<const std::string> step_types,
                                                                  const std::filesystem::path& data_dir,
                                                                  const LlmCatalogue& catalogue);

inline constexpr std::string_view kBuiltinTranslatePipelineId = "builtin-translate";
inline constexpr std::string_view kNeedsAiModelReason =
    "This pipeline requires an AI model. Go to Settings → AI to select a performance profile.";

struct MeetingAvailability {
  bool available = true;
  std::optional<std::string> reason;
};

// Whether a pipeline can be chosen for meetings under a performance profile; none for a
// pipeline that is not offered for meetings at all (the built-in translation).
std::optional<MeetingAvailability> meeting_pipeline_availability(const Pipeline& pipeline,
                                                                 std::string_view performance_profile);

// The meeting options over the store's pipelines, in their order, without the dropped ones.
std::vector<MeetingPipelineOption> collect_pipeline_availability(std::span<const Pipeline> pipelines,
                                                                 std::string_view performance_profile);

// The task label of a language-model tag, matched exactly; none for other tags.
std::optional<std::string_view> llm_tag_label(std::string_view tag);
// The labels of an entry's tags, in tag order, unlabelled tags left out.
std::vector<std::string> collect_llm_tag_labels(std::span<const std::string> tags);
// The listed names of the watched folders that use a language-model shortcut, in order.
std::vector<std::string> collect_llm_watcher_names(std::span<const WatchConfig> configs);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::PipelineStepType> {
  using E = kelvra::records::PipelineStepType;
  static constexpr std::string_view name = "PipelineStepType";
  static constexpr EnumText<E> texts[] = {
      {E::transcribe, "transcribe"},
      {E::diarize, "diarize"},
      {E::speaker_correction, "speaker-correction"},
      {E::speaker_statistics, "speaker-statistics"},
      {E::summarize, "summarize"},
      {E::translate, "translate"},
      {E::action_items, "action-items"},
      {E::key_points, "key-points"},
      {E::topic_chapters, "topic-chapters"},
      {E::export_, "export"},
      {E::custom_llm, "custom-llm"},
  };
};

namespace kelvra::records {
inline constexpr std::size_t kPipelineStepTypeCount = std::size(json::Describe<PipelineStepType>::texts);
}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::PipelineStep> {
  using S = kelvra::records::PipelineStep;
  static constexpr std::string_view name = "PipelineStep";
  static constexpr auto fields = std::tuple{
      json::required("id", &S::id),
      json::required("type", &S::type),
      json::required("enabled", &S::enabled),
      json::required("config", &S::config),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::Pipeline> {
  using P = kelvra::records::Pipeline;
  static constexpr std::string_view name = "Pipeline";
  static constexpr auto fields = std::tuple{
      json::required("id", &P::id),
      json::required("name", &P::name),
      json::optional("description", &P::description),
      json::defaulted("is_default", &P::is_default, false),
      json::defaulted("is_builtin", &P::is_builtin, false),
      json::required("steps", &P::steps),
      json::required("created_at", &P::created_at),
      json::required("updated_at", &P::updated_at),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::StepModelRequirement> {
  using R = kelvra::records::StepModelRequirement;
  static constexpr std::string_view name = "StepModelRequirement";
  static constexpr auto fields = std::tuple{
      json::required("step_type", &R::step_type),
      json::optional("required_model_id", &R::required_model_id),
      json::optional("model_name", &R::model_name),
      json::required("downloaded", &R::downloaded),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::MissingModel> {
  using R = kelvra::records::MissingModel;
  static constexpr std::string_view name = "MissingModel";
  static constexpr auto fields = std::tuple{
      json::required("model_id", &R::model_id),
      json::optional("model_name", &R::model_name),
      json::required("needed_for", &R::needed_for),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::PipelineReadiness> {
  using R = kelvra::records::PipelineReadiness;
  static constexpr std::string_view name = "PipelineReadiness";
  static constexpr auto fields = std::tuple{
      json::required("ready", &R::ready),
      json::required("needs_performance_setup", &R::needs_performance_setup),
      json::required("missing_models", &R::missing_models),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::MeetingPipelineOption> {
  using R = kelvra::records::MeetingPipelineOption;
  static constexpr std::string_view name = "MeetingPipelineOption";
  static constexpr auto fields = std::tuple{
      json::required("pipeline", &R::pipeline),
      json::required("available", &R::available),
      json::optional("reason", &R::reason),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::DefaultPromptInfo> {
  using R = kelvra::records::DefaultPromptInfo;
  static constexpr std::string_view name = "DefaultPromptInfo";
  static constexpr auto fields = std::tuple{
      json::required("step_type", &R::step_type),
      json::required("display_name", &R::display_name),
      json::required("category", &R::category),
      json::required("system_prompt", &R::system_prompt),
      json::required("user_prompt_template", &R::user_prompt_template),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::LlmUsageInfo> {
  using R = kelvra::records::LlmUsageInfo;
  static constexpr std::string_view name = "LlmUsageInfo";
  static constexpr auto fields = std::tuple{
      json::required("model_id", &R::model_id),
      json::required("model_name", &R::model_name),
      json::required("is_active", &R::is_active),
      json::required("affected_tasks", &R::affected_tasks),
      json::required("affected_watchers", &R::affected_watchers),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::Pipeline)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::PipelineStep)
