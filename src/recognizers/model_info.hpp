#pragma once
// The installed-model registry entry, and where its model file lies.

#include <filesystem>
#include <string>

#include "records/model_catalogue.hpp"

namespace kelvra::recognizers {

struct ModelInfo {
  std::string id;  // "tolva-" + the file's stem
  std::string name;
  records::ModelType model_type = records::ModelType::StreamingTransducer;
  std::string language;
  std::string download_url;
  std::string directory_name;  // the model's file name inside models/asr

  bool operator==(const ModelInfo&) const = default;
};

// The data folder joined with "models", "asr" and the entry's directory name: for a
// streaming model its ".data" file. Logs the path; checks nothing.
std::filesystem::path final_model_path(const ModelInfo& model);

}  // namespace kelvra::recognizers
