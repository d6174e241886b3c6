#pragma once
// One watched folder of the automation and the settings its jobs inherit. Kept in
// watchers.json (indented array), listed by `get_watchers` (compact) and handed in by
// `add_watcher` / `update_watcher`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace kelvra::records {

// How long a new file must stay quiet before it becomes a job, when the folder says nothing.
inline constexpr std::chrono::seconds kDefaultStabilizationDelay{30};

struct WatchConfig {
  std::string id;
  std::optional<std::string> name;
  std::string path;
  // Three states each: absent is kept apart from false, and written back as null.
  std::optional<bool> recursive;
  bool enabled = false;
  std::string model_id;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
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
  std::optional<std::uint64_t> stabilization_delay;  // whole seconds
  std::optional<bool> scan_existing;
  std::optional<bool> monitor_new;
  bool enable_diarization = false;
  bool use_offline = false;

  // What the watching does with the tri-state switches: subfolders only when asked for,
  // the scan of existing files and the watch for new ones unless turned off.
  bool watches_subfolders() const { return recursive.value_or(false); }
  bool scans_existing() const { return scan_existing.value_or(true); }
  bool monitors_new() const { return monitor_new.value_or(true); }
  std::chrono::seconds stabilization() const;

  bool operator==(const WatchConfig&) const = default;
};

// The folder's name where folders are listed: its name, else "Watcher (<id>)".
std::string listed_name(const WatchConfig& config);

// watchers.json: one indented array of every watched folder.
std::string serialize_watchers_pretty(const std::vector<WatchConfig>& configs);

}  // namespace kelvra::records

// The array form must reach "monitorNew"; only the two booleans after it may be left off.
template <>
struct kelvra::json::Describe<kelvra::records::WatchConfig> {
  using W = kelvra::records::WatchConfig;
  static constexpr std::string_view name = "WatchConfig";
  static constexpr auto fields = std::tuple{
      json::required("id", &W::id),
      json::optional("name", &W::name),
      json::required("path", &W::path),
      json::optional("recursive", &W::recursive),
      json::required("enabled", &W::enabled),
      json::required("modelId", &W::model_id),
      json::optional("language", &W::language),
      json::optional("prompt", &W::prompt),
      json::defaulted("outputJson", &W::output_json, true),
      json::defaulted("outputText", &W::output_text, false),
      json::optional("outputDir", &W::output_dir),
      json::optional("llmShortcutId", &W::llm_shortcut_id),
      json::optional("pipelineId", &W::pipeline_id),
      json::optional("llmSourceLang", &W::llm_source_lang),
      json::optional("llmTargetLang", &W::llm_target_lang),
      json::optional("llmSummaryTopics", &W::llm_summary_topics),
      json::optional("llmSummaryExecutive", &W::llm_summary_executive),
      json::optional("llmSummaryActions", &W::llm_summary_actions),
      json::optional("stabilizationDelay", &W::stabilization_delay),
      json::optional("scanExisting", &W::scan_existing),
      json::optional("monitorNew", &W::monitor_new),
      json::defaulted("enableDiarization", &W::enable_diarization, false),
      json::defaulted("useOffline", &W::use_offline, false),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::WatchConfig)
