#pragma once
// The installed speech models, read afresh from models/asr on every call: each model is a
// regular file STEM.data directly in that folder, described by STEM.meta.json beside it
// (language, model_id, name, streaming). Nothing is cached; every operation does blocking
// file work, takes no lock and never fails: what cannot be read counts as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/model_catalogue.hpp"
#include "recognizers/model_info.hpp"

namespace kelvra::models {

inline constexpr std::string_view kLogTarget = "nuvrel_kelvra::models";
inline constexpr std::string_view kModelConfigNotFound = "Model configuration not found";
// What the model commands and the work they run in this library log under.
inline constexpr std::string_view kModelCommandsLogTarget = "nuvrel_kelvra::commands::model";

using recognizers::ModelInfo;

// The data root joined with "models" and "asr".
std::filesystem::path asr_dir();

// Every installed model in the folder listing's order; empty when the folder is missing or
// cannot be listed. The first file of a stem wins.
std::vector<ModelInfo> list_models();

// The entry whose id equals id byte for byte.
std::optional<ModelInfo> get_model_by_id(std::string_view id);

// The first entry whose language equals language, compared in lower case; any kind. A tagged
// language (en-medical) matches only the same tag.
std::optional<ModelInfo> find_model_for_language(std::string_view language);
// The same among the streaming models only: what a language code stored as the active model
// resolves to, since only a streaming model can be loaded for live recognition.
std::optional<ModelInfo> find_streaming_model_for_language(std::string_view language);
// The first offline model whose language equals language ignoring case.
std::optional<ModelInfo> find_offline_model_for_language(std::string_view language);

// The upper-cased language of the entry with this id; without one, the upper-cased first
// "-"-separated piece of the id after "tolva-" (empty when there is nothing to take).
std::string model_language(std::string_view id);

// Whether the entry's final path exists, as a file or a folder (an error counts as not).
// Logs the check.
bool is_downloaded(const ModelInfo& model);

// {"id","name","model_type","language","download_url","directory_name"}, compact.
std::string serialize_model_info(const ModelInfo& model);

// What a metadata file says, for the update check: files whose model_id and name are
// non-empty strings; language empty and streaming false when absent or of another type.
struct InstalledModelMeta {
  std::string model_id;
  std::string name;
  std::string language;
  bool streaming = false;

  bool operator==(const InstalledModelMeta&) const = default;
};

// Every "*.meta.json" of models/asr in listing order whose STEM.data is there (unreadable or
// invalid files skipped).
std::vector<InstalledModelMeta> read_installed_model_metas();

// A metadata file as readers take it: any key order, unknown keys ignored, and a value of the
// wrong JSON type counted as absent.
struct ModelMeta {
  std::optional<std::string> language;
  std::optional<std::string> model_id;
  std::optional<std::string> name;
  std::optional<bool> streaming;
};
// Missing, unreadable, not UTF-8 or not a JSON object: nothing.
std::optional<ModelMeta> read_model_meta(const std::filesystem::path& path);

// The metadata file as writers produce it: these four keys in this order, compact.
struct ModelMetaFile {
  std::string language;
  std::string model_id;
  std::string name;
  bool streaming = false;
};
std::string model_meta_text(const ModelMetaFile& meta);

}  // namespace kelvra::models

template <>
struct kelvra::json::Describe<kelvra::recognizers::ModelInfo> {
  using R = kelvra::recognizers::ModelInfo;
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("model_type", &R::model_type),
      json::required("language", &R::language),
      json::required("download_url", &R::download_url),
      json::required("directory_name", &R::directory_name),
  };
};

template <>
struct kelvra::json::Describe<kelvra::models::ModelMetaFile> {
  using R = kelvra::models::ModelMetaFile;
  static constexpr std::string_view name = "ModelMetaFile";
  static constexpr auto fields = std::tuple{
      json::required("language", &R::language),
      json::required("model_id", &R::model_id),
      json::required("name", &R::name),
      json::required("streaming", &R::streaming),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::recognizers::ModelInfo)
