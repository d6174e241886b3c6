#pragma once
// Updates of installed vendor models: the check of the installed metadata files against the
// catalogue, and the installation of a newer version with its metadata file. What changes in
// the preferences and the active model after an update is the update command's work.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/model_catalogue.hpp"

namespace kelvra::models {

// Every installed model whose catalogue (one request per language key) offers a higher version
// of the same base name.
core::Task<std::vector<records::ModelUpdate>> check_model_updates();

// Downloads the model unless its file is there with the catalogue's size (a file of another
// size is replaced), then writes its metadata file. Errors: kModelConfigNotFound, "Failed to
// download model: …", "Failed to save model metadata: …".
core::Task<core::TextResult<>> install_model_update(std::shared_ptr<core::EventSink> events,
                                                                  records::TolvaModel model);

}  // namespace kelvra::models
