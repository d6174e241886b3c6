#pragma once
// The engine form of an offline configuration, shared by the offline recogniser and the
// streaming-offline decoder; it owns the converted strings the engine form points into.

#include <expected>
#include <memory>
#include <string>

#include "speech-binding/offline_tolva.hpp"
#include "speech-engine/c_api.h"

namespace kelvra::speech_binding::detail {

struct EngineOfflineConfig {
  std::string model, method, provider, vad_model;
  SherpaOnnxOfflineRecognizerConfig config{};
};

// The engine configuration for the config, with engine debug output as given.
std::expected<std::unique_ptr<EngineOfflineConfig>, std::string> engine_offline_config(
    const TolvaOfflineRecognizerConfig& c, bool debug);

}  // namespace kelvra::speech_binding::detail
