#pragma once
// The stand-alone transcriber of the selected model: file transcription uses it, model
// selection builds it.

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/slot.hpp"
#include "recognizers/model_info.hpp"

namespace kelvra::recognizers {

// The recogniser interface; the streaming recogniser is its implementation.
class SpeechRecognizer;

struct Transcriber {
  Transcriber(ModelInfo model_info, std::shared_ptr<SpeechRecognizer> speech_recognizer)
      : model(std::move(model_info)),
        recognizer(std::move(speech_recognizer)),
        last_activity(core::make_shared_slot<std::chrono::steady_clock::time_point>("transcriber.last_activity", core::clock().now())) {}

  // Releasing it frees its recogniser; the housekeeping's tests watch that through a subclass.
  virtual ~Transcriber() = default;

  ModelInfo model;
  std::shared_ptr<SpeechRecognizer> recognizer;
  // Stamped before every chunk the file loop feeds; the idle housekeeping reads it.
  core::SharedSlot<std::chrono::steady_clock::time_point> last_activity;
};

}  // namespace kelvra::recognizers
