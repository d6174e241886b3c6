#pragma once
// The offline counterpart of a model: the vendor's post-processed model of the same language
// (and variant) that transcribes files, installed in models/asr with its metadata file, and the
// voice-activity model the offline recogniser runs with, beside it. Which file the pages'
// offline transcription uses (the preferences' override) is the command's to record.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "records/model_catalogue.hpp"

namespace kelvra::models {

struct OfflineCounterpart {
  records::TolvaModel model;
  std::filesystem::path file;  // models/asr/<model id>.data
};

// From the catalogue of the model's base language, the offline models (those naming the
// model's variant when any does), the best by compare_offline_candidates. Errors: "Failed to
// fetch models: …", "No postprocessed model found for language '…'", kModelConfigNotFound.
core::Task<core::TextResult<OfflineCounterpart>> find_offline_counterpart(records::TolvaModel model);

// Downloads the counterpart ("offline-download-progress") and writes its metadata file; true
// once done. A file there of the wrong size is set aside for the download and comes back when
// the download fails; one of the right size that already is the override (override_path) is
// kept with a single "complete" event, and the answer is false.
core::Task<core::TextResult<bool>> install_offline_counterpart(std::shared_ptr<core::EventSink> events,
                                                                         OfflineCounterpart counterpart,
                                                                         std::string override_path);

// The offline voice-activity model (kOfflineVadFileName of models/artefacts.hpp) beside the
// offline models, fetched when missing.
core::Task<core::TextResult<>> ensure_offline_vad_model(std::shared_ptr<core::EventSink> events);

}  // namespace kelvra::models
