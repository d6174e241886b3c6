#pragma once
// A job of the automation: one audio file to transcribe and, depending on its settings, to
// diarize and post-process. Kept in jobs.json (indented array), sent to the pages as the
// "job-update" payload and in the job lists (compact), and handed in by `submit_job`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace kelvra::records {

enum class SourceType : std::uint8_t { manual, watcher, meeting, reprocess };

enum class JobStatus : std::uint8_t { queued, processing, completed, failed };

struct Job {
  std::string id;
  SourceType source_type = SourceType::manual;
  std::optional<std::string> source_id;
  std::string file_path;
  JobStatus status = JobStatus::queued;
  std::uint8_t progress = 0;
  std::optional<std::string> speed;
  std::optional<std::string> eta;
  std::optional<std::string> error;
  std::optional<std::string> current_step;
  // Milliseconds since 1970-01-01 UTC for every job this program makes (`new_job_created_at`).
  // Older files hold whole seconds for some jobs: compare through `created_at_millis`.
  std::int64_t created_at = 0;
  std::optional<std::string> model_id;
  bool output_json = true;
  bool output_text = false;
  std::optional<std::string> output_dir;
  std::optional<std::string> llm_shortcut_id;
  std::optional<std::string> pipeline_id;
  std::optional<std::string> llm_source_lang;
  std::optional<std::string> llm_target_lang;
  std::optional<bool> llm_summary_topics;
  std::optional<bool> llm_summary_executive;
  std::optional<bool> llm_summary_actions;
  std::optional<std::string> output_path;
  bool streaming = false;
  bool enable_diarization = false;
  bool use_offline = false;

  bool operator==(const Job&) const = default;
};

// The error of jobs that are cleared, unrun, at start-up.
inline constexpr std::string_view kClearedOnStartupError = "Cleared on startup by user";

// How log lines name a job's source ("Manual", "Watcher", "Meeting", "Reprocess").
std::string_view source_type_display(SourceType type);

// The `createdAt` of a job made now: milliseconds since 1970-01-01 UTC on the process clock.
// Every job this program creates takes its time stamp from here.
std::int64_t new_job_created_at();

// A queued job of the kind, made now, for the file. The meeting's and the re-processing's jobs
// write their results into the history, not transcript files of their own beside the file.
Job new_job(SourceType kind, std::string id, std::string file_path, std::optional<std::string> source_id = std::nullopt);

// Stored values below this can only be seconds: as milliseconds they would lie in 1973.
inline constexpr std::int64_t kCreatedAtSecondsBelow = 100'000'000'000;

// A stored `createdAt` in milliseconds, whichever unit the job was written with: values
// below `kCreatedAtSecondsBelow` are taken as seconds and scaled (saturating at the limits).
std::int64_t created_at_millis(std::int64_t stored);

// jobs.json: one indented array of every job.
std::string serialize_jobs_pretty(const std::vector<Job>& jobs);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::SourceType> {
  using E = kelvra::records::SourceType;
  static constexpr std::string_view name = "SourceType";
  static constexpr EnumText<E> texts[] = {
      {E::manual, "manual"}, {E::watcher, "watcher"}, {E::meeting, "meeting"}, {E::reprocess, "reprocess"}};
};

template <>
struct kelvra::json::Describe<kelvra::records::JobStatus> {
  using E = kelvra::records::JobStatus;
  static constexpr std::string_view name = "JobStatus";
  static constexpr EnumText<E> texts[] = {
      {E::queued, "queued"}, {E::processing, "processing"}, {E::completed, "completed"}, {E::failed, "failed"}};
};

// The array form must reach "outputPath"; only the three booleans after it may be left off.
template <>
struct kelvra::json::Describe<kelvra::records::Job> {
  using J = kelvra::records::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      json::required("id", &J::id),
      json::required("sourceType", &J::source_type),
      json::optional("sourceId", &J::source_id),
      json::required("filePath", &J::file_path),
      json::required("status", &J::status),
      json::required("progress", &J::progress),
      json::optional("speed", &J::speed),
      json::optional("eta", &J::eta),
      json::optional("error", &J::error),
      json::optional("currentStep", &J::current_step),
      json::required("createdAt", &J::created_at),
      json::optional("modelId", &J::model_id),
      json::defaulted("outputJson", &J::output_json, true),
      json::defaulted("outputText", &J::output_text, false),
      json::optional("outputDir", &J::output_dir),
      json::optional("llmShortcutId", &J::llm_shortcut_id),
      json::optional("pipelineId", &J::pipeline_id),
      json::optional("llmSourceLang", &J::llm_source_lang),
      json::optional("llmTargetLang", &J::llm_target_lang),
      json::optional("llmSummaryTopics", &J::llm_summary_topics),
      json::optional("llmSummaryExecutive", &J::llm_summary_executive),
      json::optional("llmSummaryActions", &J::llm_summary_actions),
      json::optional("outputPath", &J::output_path),
      json::defaulted("streaming", &J::streaming, false),
      json::defaulted("enableDiarization", &J::enable_diarization, false),
      json::defaulted("useOffline", &J::use_offline, false),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::Job)
