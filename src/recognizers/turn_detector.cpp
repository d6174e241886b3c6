/*
 * Judges from an utterance's text whether the speaker has finished: the text is tokenized, a
 * classifier runs over the ids, and its logits become a yes or no with a probability. The
 * classifier sits behind an interface, so a caller can supply its own way of opening one;
 * otherwise ONNX Runtime is initialised and used. Loading opens the classifier before the
 * tokenizer, and a failure of either returns an error instead of a detector.
 */
#include "recognizers/turn_detector.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/profile_folder.hpp"

namespace kelvra::recognizers {
namespace fs = std::filesystem;

namespace {

class OnnxTurnSession final : public TurnSession {
 public:
  // Needs at least two input names, as logits indexes the first two without a check;
  // open_onnx_turn_session makes sure of that.
  OnnxTurnSession(std::unique_ptr<onnx_runtime::Session> session, std::vector<std::string> inputs)
      : session_(std::move(session)), inputs_(std::move(inputs)) {}

  core::Result<std::vector<float>> logits(const std::vector<std::int64_t>& ids,
                                          const std::vector<std::int64_t>& mask) override {
    // A batch of one: 5 tokens give the shape {1, 5}. The mask uses the same shape, so it must be
    // as long as ids.
    const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(ids.size())};
    std::vector<std::pair<std::string, onnx_runtime::Tensor>> in;
    in.emplace_back(inputs_[0], onnx_runtime::Tensor{ids, shape});
    in.emplace_back(inputs_[1], onnx_runtime::Tensor{mask, shape});
    auto out = session_->run(in, {"logits"});
    if (!out) return core::fail(std::move(out.error()));
    return std::move((*out)[0]);
  }

 private:
  std::unique_ptr<onnx_runtime::Session> session_;
  std::vector<std::string> inputs_;  // token ids first, attention mask second
};

}  // namespace

TurnDetector::TurnDetector() : session("session") {}

TurnDetector::TurnDetector(Tokenizer t, std::unique_ptr<TurnSession> s)
    : tokenizer(std::move(t)), session("session", std::move(s)) {}

core::Result<std::pair<bool, float>> TurnDetector::predict(std::string_view text) {
  auto encoding = tokenizer.encode(text);
  if (!encoding) return core::fail(core::AppError::other("Tokenization failed: " + encoding.error()));
  // Keeps the front of a long text: 600 tokens are cut to the first 512 by default. The mask is
  // cut to the same n and must therefore be no shorter than the ids.
  const std::size_t n = std::min(max_length, encoding->ids.size());
  std::vector<std::int64_t> ids(encoding->ids.begin(), encoding->ids.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::int64_t> mask(encoding->attention_mask.begin(),
                                 encoding->attention_mask.begin() + static_cast<std::ptrdiff_t>(n));

  // The lambda limits the lock to the model run, so tokenizing and the arithmetic below do not
  // hold up other threads.
  core::Result<std::vector<float>> logits = [&]() -> core::Result<std::vector<float>> {
    auto guard = core::lock_or_recover(session, "session");
    if (!*guard) return core::fail(core::AppError::other("Turn detector has no model session"));
    return (*guard)->logits(ids, mask);
  }();
  if (!logits) return core::fail(std::move(logits.error()));
  // Two classes at least: 0 "keeps talking", 1 "finished".
  if (logits->size() < 2) {
    return core::fail(core::AppError::other("Turn detector model gave " + std::to_string(logits->size()) +
                                            " logits, expected 2"));
  }
  // Softmax with the largest logit subtracted first, which keeps exp from overflowing and the sum
  // at 1 or more. Logits 1 and 3 become 0.135 and 1, then 0.12 and 0.88, so the answer is true
  // with 0.88.
  const float top = *std::ranges::max_element(*logits);
  std::vector<float> p;
  float sum = 0;
  for (float l : *logits) {
    p.push_back(std::exp(l - top));
    sum += p.back();
  }
  for (float& v : p) v /= sum;
  // A tie counts as not finished. Further classes share in the sum but cannot win, so the
  // confidence may then fall below one half.
  const bool end = p[1] > p[0];
  return std::pair{end, end ? p[1] : p[0]};
}

fs::path turn_detector_dir() {
  const fs::path profile = kelvra_profile_dir();
  // Without this test, joining onto an empty path would give a folder relative to the working
  // directory.
  if (profile.empty()) return {};
  return profile / "namo_turn_detector";
}

core::Result<std::unique_ptr<TurnSession>> open_onnx_turn_session(const fs::path& model) {
  onnx_runtime::SessionOptions options;
  options.all_optimizations = true;
  options.intra_op_threads = 1;
  auto session = onnx_runtime::create_session(model, options);
  if (!session) return core::fail(std::move(session.error()));
  auto names = (*session)->input_names();
  if (!names) return core::fail(std::move(names.error()));
  // Only the number of inputs is checked; their order decides which gets the ids and which the
  // mask.
  if (names->size() < 2) {
    return core::fail(core::AppError::other("Turn detector model takes " + std::to_string(names->size()) +
                                            " inputs, expected token ids and attention mask"));
  }
  return std::unique_ptr<TurnSession>(std::make_unique<OnnxTurnSession>(std::move(*session), std::move(*names)));
}

core::Result<std::shared_ptr<TurnDetector>> load_turn_detector(const fs::path& dir, const OpenTurnSession& open_session) {
  const fs::path model = dir / kTurnModelFile;
  const fs::path tokenizer_file = dir / kTurnTokenizerFile;
  core::Result<std::unique_ptr<TurnSession>> session = [&]() -> core::Result<std::unique_ptr<TurnSession>> {
    // A supplied opener bypasses the runtime's initialisation, which the default path must do
    // before it creates a session.
    if (open_session) return open_session(model);
    // The runtime comes from the program's own folder; the models folder is only created.
    if (auto ok = onnx_runtime::init_onnx_runtime(paths::app_paths().models_dir); !ok) {
      return core::fail(std::move(ok.error()));
    }
    return open_onnx_turn_session(model);
  }();
  if (!session) return core::fail(std::move(session.error()));

  auto tokenizer = Tokenizer::from_file(tokenizer_file);
  if (!tokenizer) return core::fail(core::AppError::other("Failed to load tokenizer: " + tokenizer.error()));
  core::log_info(kTurnDetectorLogTarget, "Turn detector ready ({})", model.string());
  return std::make_shared<TurnDetector>(std::move(*tokenizer), std::move(*session));
}

}  // namespace kelvra::recognizers
