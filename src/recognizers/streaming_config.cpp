#include "core/error.hpp"
#include "recognizers/streaming_config.hpp"

#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "platform/environment.hpp"
#include "recognizers/profile_folder.hpp"
#include "speech-binding/debug_form.hpp"
#include "speech-binding/utils.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::recognizers {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::string text(const std::filesystem::path& p) { return speech_binding::path_text(p); }

// Creations that use the user's hotwords list write the one shared file and the engine reads
// it while it builds the recogniser; they go one at a time so that each reads its own list.
std::mutex& custom_hotwords_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string debug_form(const records::StreamingParams& p) {
  return speech_binding::DebugForm("StreamingParams")
      .field("decoding_method", p.decoding_method)
      .field("enable_endpoint", p.enable_endpoint)
      .field("rule1_min_trailing_silence", p.rule1_min_trailing_silence)
      .field("rule2_min_trailing_silence", p.rule2_min_trailing_silence)
      .field("rule3_min_utterance_length", p.rule3_min_utterance_length)
      .field("max_active_paths", p.max_active_paths)
      .field("hotwords_score", p.hotwords_score)
      .field("hotwords_enabled", p.hotwords_enabled)
      .field("hotwords_list", p.hotwords_list)
      .field("hotwords_mode", p.hotwords_mode)
      .field("hotwords_bpe_model_path", p.hotwords_bpe_model_path)
      .finish();
}

std::filesystem::path custom_hotwords_path() {
  const auto dir = kelvra_profile_dir();
  if (dir.empty()) return "last_custom_hotwords.txt";
  return dir / "last_custom_hotwords.txt";
}

core::TextResult<std::shared_ptr<speech_binding::OnlineRecognizer>> create_online_recognizer(
    const std::filesystem::path& model_path, records::StreamingParams params) {
  const bool present = path_exists(model_path);
  core::log_info(kStreamingTarget, "DEBUG [streaming]: Loading model from {}", text(model_path));
  core::log_info(kStreamingTarget, "DEBUG [streaming]: Path exists: {}", present);
  if (!present) return std::unexpected("Model file not found at " + text(model_path));
  if (model_path.extension() != ".data")
    return std::unexpected("Expected .data model file, got " + text(model_path));

  const auto folder = model_path.parent_path();
  // A bare file name has no folder to hold a token list: the engine gets no path at all
  // rather than one that would be looked up in the working directory.
  const std::string tokens = folder.empty() ? std::string() : text(folder / "tokens.txt");

  std::optional<std::filesystem::path> bpe;
  if (!params.hotwords_bpe_model_path.empty()) {
    const std::filesystem::path custom(params.hotwords_bpe_model_path);
    if (path_exists(custom))
      bpe = custom;
    else
      core::log_info(kStreamingTarget, "WARNING [streaming]: Custom BPE model path does not exist: {}",
                     params.hotwords_bpe_model_path);
  } else if (path_exists(folder / "bpe.model")) {
    bpe = folder / "bpe.model";
  }

  std::string unit = params.hotwords_mode;
  if ((unit == "bpe" || unit == "cjkchar+bpe") && !bpe) {
    core::log_info(kStreamingTarget,
                   "DEBUG [streaming]: Requested BPE mode but bpe.model not found. Falling back to cjkchar.");
    unit = "cjkchar";
  }

  std::unique_lock<std::mutex> custom_lock(custom_hotwords_mutex(), std::defer_lock);
  std::optional<std::filesystem::path> hotwords;
  if (params.hotwords_enabled) {
    if (!params.hotwords_list.empty()) {
      custom_lock.lock();
      const auto path = custom_hotwords_path();
      // The file goes only into a folder that is there: the writer would make a missing one.
      std::error_code ec;
      const auto parent = path.parent_path();
      const bool folder_there = parent.empty() || std::filesystem::is_directory(parent, ec);
      if (folder_there && state::atomic_write(path, params.hotwords_list).has_value()) {
        core::log_info(kStreamingTarget, "DEBUG [streaming]: Using custom hotwords list at {}", text(path));
        hotwords = path;
      } else {
        custom_lock.unlock();
      }
    } else if (path_exists(folder / "hotwords.txt")) {
      hotwords = folder / "hotwords.txt";
      core::log_info(kStreamingTarget, "DEBUG [streaming]: Found auto-detected hotwords file at {}", text(*hotwords));
    }
  }

  speech_binding::OnlineRecognizerConfig config;
  config.model_path = text(model_path);
  config.tokens = tokens;
  config.sample_rate = 16000;
  config.feature_dim = 80;
  config.num_threads = 1;
  config.provider = "cpu";
  config.decoding_method = params.decoding_method;
  config.enable_endpoint = params.enable_endpoint;
  config.rule1_min_trailing_silence = params.rule1_min_trailing_silence;
  config.rule2_min_trailing_silence = params.rule2_min_trailing_silence;
  config.rule3_min_utterance_length = params.rule3_min_utterance_length;
  config.max_active_paths = params.max_active_paths;
  config.hotwords_file = hotwords ? std::optional(text(*hotwords)) : std::nullopt;
  config.hotwords_score = params.hotwords_score;
  config.modeling_unit = unit;
  config.bpe_vocab = bpe ? std::optional(text(*bpe)) : std::nullopt;
  config.debug = false;
  core::log_info(kStreamingTarget, "DEBUG [streaming]: Creating OnlineRecognizer with config: {}",
                 speech_binding::debug_form(config));

  auto recognizer = speech_binding::OnlineRecognizer::create(config);
  if (!recognizer && config.hotwords_file) {
    // An engine that cannot favour words refuses a hotwords file; recognition goes on without
    // the hotwords rather than not at all, and the log says they are not used.
    core::log_info(kStreamingTarget, "WARNING [streaming]: Hotwords not used, the engine refused them: {}",
                   recognizer.error());
    config.hotwords_file.reset();
    recognizer = speech_binding::OnlineRecognizer::create(config);
  }
  if (!recognizer) return std::unexpected("Failed to create OnlineRecognizer: " + recognizer.error());
  return std::make_shared<speech_binding::OnlineRecognizer>(std::move(*recognizer));
}

}  // namespace kelvra::recognizers
