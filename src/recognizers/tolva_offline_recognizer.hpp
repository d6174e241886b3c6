#pragma once
// The offline recogniser for the speech-model vendor's offline models, as the application
// state holds it (outside the pool): the engine's offline recogniser over one model file.

#include <utility>

#include "speech-binding/offline_tolva.hpp"

namespace kelvra::recognizers {

struct TolvaOfflineRecognizer {
  explicit TolvaOfflineRecognizer(speech_binding::TolvaOfflineRecognizer r) : engine(std::move(r)) {}
  speech_binding::TolvaOfflineRecognizer engine;
};

}  // namespace kelvra::recognizers
