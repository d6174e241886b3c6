#pragma once
// The small records of the settings: the three user-edited lists (kept in the settings as
// JSON texts), the streaming recogniser's parameters, and two reports about settings.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace kelvra::records {

// A dictation text shortcut: the spoken phrase and the text typed in its place.
struct Shortcut {
  std::string trigger;
  std::string expansion;
};

// A spoken phrase that starts or stops a mode. Any action text reads; the voice-command
// matcher acts on the five below and ignores others.
struct WakeWord {
  std::string trigger;
  std::string action;
};

namespace wake_action {
inline constexpr std::string_view kStartDictation = "startDictation";
inline constexpr std::string_view kStopDictation = "stopDictation";
inline constexpr std::string_view kStartMeetingRecording = "startMeetingRecording";
inline constexpr std::string_view kStopMeetingRecording = "stopMeetingRecording";
inline constexpr std::string_view kStartScratchpad = "startScratchpad";
}  // namespace wake_action

// A prompt of the user's for the language model; "{{text}}" in the template stands for the
// transcript.
struct CustomPrompt {
  std::string id;
  std::string name;
  std::string template_text;
};

// The custom prompts as one compact JSON array ("[]" when empty).
std::string serialize_custom_prompts(const std::vector<CustomPrompt>& prompts);

// The streaming recogniser's parameters; the member initialisers are its defaults. Read as a
// whole (every key required) from a command argument; in the settings file the same keys
// stand flat among the other settings.
struct StreamingParams {
  std::string decoding_method = "modified_beam_search";
  bool enable_endpoint = true;
  float rule1_min_trailing_silence = 2.4F;
  float rule2_min_trailing_silence = 1.2F;
  float rule3_min_utterance_length = 20.0F;
  std::int32_t max_active_paths = 4;
  float hotwords_score = 1.5F;
  bool hotwords_enabled = false;
  std::string hotwords_list;
  std::string hotwords_mode = "cjkchar";
  std::string hotwords_bpe_model_path;
};

// Whether the language model is offloaded to the GPU, and the layers per model id.
struct LlmGpuSettings {
  bool enabled = false;
  std::map<std::string, std::uint32_t> layers_per_model;
};

struct SettingsTestResult {
  std::string name;
  bool passed = false;
  std::string message;
};

// The results of the settings self-test, in the order the tests ran.
struct SettingsTestReport {
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::vector<SettingsTestResult> results;
};

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::Shortcut> {
  using R = kelvra::records::Shortcut;
  static constexpr std::string_view name = "Shortcut";
  static constexpr auto fields = std::tuple{
      json::required("trigger", &R::trigger),
      json::required("expansion", &R::expansion),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::WakeWord> {
  using R = kelvra::records::WakeWord;
  static constexpr std::string_view name = "WakeWord";
  static constexpr auto fields = std::tuple{
      json::required("trigger", &R::trigger),
      json::required("action", &R::action),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::CustomPrompt> {
  using R = kelvra::records::CustomPrompt;
  static constexpr std::string_view name = "CustomPrompt";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("template", &R::template_text),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::StreamingParams> {
  using R = kelvra::records::StreamingParams;
  static constexpr std::string_view name = "StreamingParams";
  static constexpr auto fields = std::tuple{
      json::required("decoding_method", &R::decoding_method),
      json::required("enable_endpoint", &R::enable_endpoint),
      json::required("rule1_min_trailing_silence", &R::rule1_min_trailing_silence),
      json::required("rule2_min_trailing_silence", &R::rule2_min_trailing_silence),
      json::required("rule3_min_utterance_length", &R::rule3_min_utterance_length),
      json::required("max_active_paths", &R::max_active_paths),
      json::required("hotwords_score", &R::hotwords_score),
      json::required("hotwords_enabled", &R::hotwords_enabled),
      json::required("hotwords_list", &R::hotwords_list),
      json::required("hotwords_mode", &R::hotwords_mode),
      json::required("hotwords_bpe_model_path", &R::hotwords_bpe_model_path),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::LlmGpuSettings> {
  using R = kelvra::records::LlmGpuSettings;
  static constexpr std::string_view name = "LlmGpuSettings";
  static constexpr auto fields = std::tuple{
      json::required("enabled", &R::enabled),
      json::required("layers_per_model", &R::layers_per_model),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SettingsTestResult> {
  using R = kelvra::records::SettingsTestResult;
  static constexpr std::string_view name = "SettingsTestResult";
  static constexpr auto fields = std::tuple{
      json::required("name", &R::name),
      json::required("passed", &R::passed),
      json::required("message", &R::message),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SettingsTestReport> {
  using R = kelvra::records::SettingsTestReport;
  static constexpr std::string_view name = "SettingsTestReport";
  static constexpr auto fields = std::tuple{
      json::required("total", &R::total),
      json::required("passed", &R::passed),
      json::required("failed", &R::failed),
      json::required("results", &R::results),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::CustomPrompt)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::WakeWord)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::StreamingParams)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::Shortcut)
