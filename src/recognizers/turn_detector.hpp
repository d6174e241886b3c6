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

namespace kelvra::recognizers {

inline constexpr std::string_view kTurnDetectorLogTarget = "nuvrel_kelvra::turn_detector";
inline constexpr std::size_t kTurnMaxTokens = 512;
// The detector's files in its folder: the classifier, its tokenizer and the tokenizer's
// configuration (fetched with the others, read by none).
inline constexpr std::string_view kTurnModelFile = "model_quant.onnx";
inline constexpr std::string_view kTurnTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kTurnTokenizerConfigFile = "tokenizer_config.json";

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
// when there is none. The files are fetched into it by models/turn_detector_download.hpp.
std::filesystem::path turn_detector_dir();

// Opens the classifier from its model file.
using OpenTurnSession =
    std::function<core::Result<std::unique_ptr<TurnSession>>(const std::filesystem::path& model)>;

// Builds the detector from the classifier and the tokenizer in dir. Empty open_session: ONNX
// Runtime (from the program's own folder), all graph optimisations, one intra-op thread.
core::Result<std::shared_ptr<TurnDetector>> load_turn_detector(const std::filesystem::path& dir,
                                                               const OpenTurnSession& open_session = {});

// The ONNX Runtime form of the classifier (the runtime must be initialised).
core::Result<std::unique_ptr<TurnSession>> open_onnx_turn_session(const std::filesystem::path& model);

}  // namespace kelvra::recognizers
