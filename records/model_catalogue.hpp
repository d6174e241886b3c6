#pragma once
// The speech-model vendor's catalogue as the system reads it and hands it on: one
// downloadable model, one language, a newer catalogue version of an installed model, and the
// kinds of installed speech models. All of them travel in the compact form only; none has a
// file of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace kelvra::records {

struct TolvaModel {
  std::string model_id;
  std::string name;
  std::string language_name;
  std::string language_iso;
  std::string description;
  bool streaming = false;
  std::optional<std::uint64_t> file_size;
  // The catalogue may send it empty; the catalogue client fills it then.
  std::string url;

  bool operator==(const TolvaModel&) const = default;
};

struct TolvaLanguage {
  std::uint32_t id = 0;
  std::string name;
  std::string iso;

  bool operator==(const TolvaLanguage&) const = default;
};

struct ModelUpdate {
  std::string language;
  std::string current_model_id;
  std::string current_name;
  std::uint32_t current_version = 0;
  std::uint32_t new_version = 0;
  bool is_streaming = false;
  std::string friendly_name;
  TolvaModel new_model;

  bool operator==(const ModelUpdate&) const = default;
};

enum class ModelType : std::uint8_t { Whisper, StreamingTransducer, OfflineTransducer };

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::TolvaModel> {
  using R = kelvra::records::TolvaModel;
  static constexpr std::string_view name = "TolvaModel";
  static constexpr auto fields = std::tuple{
      json::required("model_id", &R::model_id),
      json::required("name", &R::name),
      json::required("language_name", &R::language_name),
      json::required("language_iso", &R::language_iso),
      json::required("description", &R::description),
      json::required("streaming", &R::streaming),
      // Absent or null in an object; the array form must still carry it.
      json::optional("file_size", &R::file_size),
      json::required("url", &R::url),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::TolvaLanguage> {
  using R = kelvra::records::TolvaLanguage;
  static constexpr std::string_view name = "TolvaLanguage";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("iso", &R::iso),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::ModelUpdate> {
  using R = kelvra::records::ModelUpdate;
  static constexpr std::string_view name = "ModelUpdate";
  static constexpr auto fields = std::tuple{
      json::required("language", &R::language),
      json::required("current_model_id", &R::current_model_id),
      json::required("current_name", &R::current_name),
      json::required("current_version", &R::current_version),
      json::required("new_version", &R::new_version),
      json::required("is_streaming", &R::is_streaming),
      json::required("friendly_name", &R::friendly_name),
      json::required("new_model", &R::new_model),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::ModelType> {
  using E = kelvra::records::ModelType;
  static constexpr std::string_view name = "ModelType";
  static constexpr EnumText<E> texts[] = {
      {E::Whisper, "Whisper"},
      {E::StreamingTransducer, "StreamingTransducer"},
      {E::OfflineTransducer, "OfflineTransducer"},
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::TolvaModel)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::ModelUpdate)
