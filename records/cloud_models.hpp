#pragma once
// The model lists of the cloud language-model providers, as read from their answers (never
// written), and what the user interface receives of each entry: an id and a display name.
//
//   provider "openai" / "custom"   OpenAiModelsResponse    { "data": [ OpenAiModel ] }
//   provider "anthropic"           AnthropicModelsResponse { "data": [ AnthropicModel ] }
//   provider "gemini"              GeminiModelsResponse    { "models": [ GeminiModel ] }

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace kelvra::records {

struct OpenAiModel {
  std::string id;

  bool operator==(const OpenAiModel&) const = default;
};

struct OpenAiModelsResponse {
  std::vector<OpenAiModel> data;

  bool operator==(const OpenAiModelsResponse&) const = default;
};

struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;

  bool operator==(const AnthropicModel&) const = default;
};

struct AnthropicModelsResponse {
  std::vector<AnthropicModel> data;

  bool operator==(const AnthropicModelsResponse&) const = default;
};

struct GeminiModel {
  std::string name;  // the resource name, "models/..."
  std::optional<std::string> display_name;

  bool operator==(const GeminiModel&) const = default;
};

struct GeminiModelsResponse {
  std::vector<GeminiModel> models;

  bool operator==(const GeminiModelsResponse&) const = default;
};

// One model of a cloud provider as the user interface receives it (compact form).
struct CloudModelInfo {
  std::string id;
  std::string name;

  bool operator==(const CloudModelInfo&) const = default;
};

// One entry each, in the provider's order; nothing is filtered, sorted or merged.
// OpenAI-style: the id is also the name.
CloudModelInfo cloud_model_info(const OpenAiModel& m);
// Anthropic: the display name, or the id when there is none.
CloudModelInfo cloud_model_info(const AnthropicModel& m);
// Gemini: the resource name without a leading "models/" (a name without it is taken whole);
// the display name, or that id when there is none.
CloudModelInfo cloud_model_info(const GeminiModel& m);

std::vector<CloudModelInfo> cloud_model_infos(const OpenAiModelsResponse& r);
std::vector<CloudModelInfo> cloud_model_infos(const AnthropicModelsResponse& r);
std::vector<CloudModelInfo> cloud_model_infos(const GeminiModelsResponse& r);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::OpenAiModel> {
  using R = kelvra::records::OpenAiModel;
  static constexpr std::string_view name = "OpenAiModel";
  static constexpr auto fields = std::tuple{json::required("id", &R::id)};
};

template <>
struct kelvra::json::Describe<kelvra::records::OpenAiModelsResponse> {
  using R = kelvra::records::OpenAiModelsResponse;
  static constexpr std::string_view name = "OpenAiModelsResponse";
  static constexpr auto fields = std::tuple{json::required("data", &R::data)};
};

template <>
struct kelvra::json::Describe<kelvra::records::AnthropicModel> {
  using R = kelvra::records::AnthropicModel;
  static constexpr std::string_view name = "AnthropicModel";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::optional("display_name", &R::display_name),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::AnthropicModelsResponse> {
  using R = kelvra::records::AnthropicModelsResponse;
  static constexpr std::string_view name = "AnthropicModelsResponse";
  static constexpr auto fields = std::tuple{json::required("data", &R::data)};
};

template <>
struct kelvra::json::Describe<kelvra::records::GeminiModel> {
  using R = kelvra::records::GeminiModel;
  static constexpr std::string_view name = "GeminiModel";
  static constexpr auto fields = std::tuple{
      json::required("name", &R::name),
      json::optional("displayName", &R::display_name),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::GeminiModelsResponse> {
  using R = kelvra::records::GeminiModelsResponse;
  static constexpr std::string_view name = "GeminiModelsResponse";
  static constexpr auto fields = std::tuple{json::required("models", &R::models)};
};

template <>
struct kelvra::json::Describe<kelvra::records::CloudModelInfo> {
  using R = kelvra::records::CloudModelInfo;
  static constexpr std::string_view name = "CloudModelInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
  };
};
