#pragma once
// Fetching the end-of-turn detector's files (the artefact table's turn-detector row) into its
// folder in the profile folder when the classifier or its tokenizer is missing, telling the
// pages through "turn-detector-status" events, and building the detector from them
// (recognizers/turn_detector.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "models/artefacts.hpp"
#include "recognizers/turn_detector.hpp"

namespace kelvra::models {

struct TurnDetectorSetup {
  std::string hub = std::string(kDefaultTurnModelHub);
  // Empty: the ONNX Runtime form (recognizers::load_turn_detector).
  recognizers::OpenTurnSession open_session;
};

// Fetches model_quant.onnx, tokenizer.json and tokenizer_config.json when the first or the
// second is missing and builds the detector. Blocks the calling thread for the whole download.
core::Result<std::shared_ptr<recognizers::TurnDetector>> download_turn_detector_model(core::EventSink& app,
                                                                                      const TurnDetectorSetup& setup = {});

}  // namespace kelvra::models
