#pragma once
// The shared end-of-turn detector: a small transformer classifier that tells from the text of
// a finished utterance whether the speaker has finished the turn or only paused. Shared by
// reference counting; releasing the last share frees its model session (the idle
// housekeeping and the shutdown rely on that).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "recognizers/tokenizer.hpp"

namespace kelvra::core {
class EventSink;
}

namespace kelvra::recognizers {

inline constexpr std::string_view kTurnDetectorStatusEvent = "turn-detector-status";
inline constexpr std::string_view kTurnDetectorLogTarget = "nuvrel_kelvra::turn_detector";
// The model hub; tests use their own loopback server.
inline constexpr std::string_view kDefaultTurnModelHub = "https://huggingface.co";
inline constexpr std::string_view kTurnModelUrlPath = "/videosdk-live/Namo-Turn-Detector-v1-English/resolve/main/";
inline constexpr std::size_t kTurnMaxTokens = 512;

// The classifier run: token ids and attention mask (1 × n each) in, the "logits" out.
class TurnSession {
 public:
  virtual ~TurnSession() = default;
  virtual core::Result<std::vector<float>> logits(const std::vector<std::int64_t>& ids,
                                                  const std::vector<std::int64_t>& mask) = 0;
};

struct TurnDetector {
  TurnDetector(Tokenizer tokenizer, std::unique_ptr<TurnSession> session);
  virtual ~TurnDetector() = default;

  // (end of turn, confidence): end of turn when class 1 is more likely than class 0, and the
  // probability of the answer given. Texts longer than 512 tokens lose their end. Safe to
  // call from several threads: tokenizing runs in parallel, the runs one at a time.
  virtual core::Result<std::pair<bool, float>> predict(std::string_view text);

  Tokenizer tokenizer;
  core::Slot<std::unique_ptr<TurnSession>> session;
  std::size_t max_length = kTurnMaxTokens;

 protected:
  // For detectors of tests, which answer predict themselves.
  TurnDetector();
};

// <profile>/.voice-kelvra/namo_turn_detector, the profile folder being the one the recogniser
// configuration keeps the user's hotwords under (recognizers/profile_folder.hpp); empty
// when there is none.
std::filesystem::path turn_detector_dir();

struct TurnDetectorSetup {
  std::string hub = std::string(kDefaultTurnModelHub);
  // Opens the classifier from model_quant.onnx. Empty: ONNX Runtime, all graph
  // optimisations, one intra-op thread.
  std::function<core::Result<std::unique_ptr<TurnSession>>(const std::filesystem::path& model)> open_session;
};

// Fetches model_quant.onnx, tokenizer.json and tokenizer_config.json when the first or the
// second is missing (telling the pages through "turn-detector-status" events) and builds the
// detector. Blocks the calling thread for the whole download.
core::Result<std::shared_ptr<TurnDetector>> download_turn_detector_model(core::EventSink& app,
                                                                         const TurnDetectorSetup& setup = {});

// The ONNX Runtime form of the classifier (the runtime must be initialised).
core::Result<std::unique_ptr<TurnSession>> open_onnx_turn_session(const std::filesystem::path& model);

}  // namespace kelvra::recognizers
