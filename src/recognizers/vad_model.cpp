/*
 * Makes sure the TenVAD model file is on disk, downloading it when it is missing, and builds a
 * speech detector from it with the caller's thresholds. Both public initialisers run the same
 * steps and differ only in where the progress messages go: one drops them, the other writes them
 * to the dictation log. Folder, download and construction failures all come back as an error
 * result. Once the model is there, later calls go straight to building the detector.
 */
#include "recognizers/vad_model.hpp"

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "core/log.hpp"
#include "download/download.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::recognizers {
namespace fs = std::filesystem;

namespace {

// progress is called without a check, so it must hold a callable. Some messages are temporaries,
// so a callback that wants to keep one has to copy it.
core::Result<speech_binding::TenVad> init_vad(float threshold, float min_speech_duration, float min_silence_duration,
                                              std::int32_t sample_rate, std::string_view host,
                                              const std::function<void(std::string_view)>& progress) {
  const fs::path model = vad_model_path();
  std::error_code ec;
  fs::create_directories(model.parent_path(), ec);
  if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));

  if (!fs::exists(model, ec)) {
    progress("Downloading TenVAD model...");
    core::log_info(kVadLogTarget, "Downloading VAD model to {}...", model.string());
    download::Request request;
    // The two parts are joined with nothing between them, so the slash must come from one of them.
    request.url = std::string(host) + std::string(kVadModelUrlPath);
    request.target = model;
    request.user_agent = std::string(kVadUserAgent);
    // Two callers that find the file missing together: the second waits and uses the first's.
    auto fetched = download::fetch_if_missing(request);
    if (!fetched) {
      const auto& e = fetched.error();
      // A disk error that carries details keeps its I/O form for the caller; an Io failure without
      // them falls through and becomes text like the others.
      if (e.kind == download::ErrorKind::Io && e.io) return core::fail(core::AppError::io(*e.io));
      std::string text = e.kind == download::ErrorKind::Body
                             ? "Failed to read VAD model response: " + e.display()
                             : "Failed to download VAD model: " + e.display();
      // Only an HTTP status failure is also reported as progress, and that has to happen before
      // the text is moved into the error.
      if (e.kind == download::ErrorKind::HttpStatus) progress(text);
      return core::fail(core::AppError::other(std::move(text)));
    }
    core::log_info(kVadLogTarget, "VAD model downloaded successfully");
    progress("VAD model downloaded successfully");
  } else {
    progress("VAD model already present");
  }

  progress(fmt::format("Initializing TenVAD with threshold {}, min speech {}s, min silence {}s, sample_rate {}...",
                       threshold, min_speech_duration, min_silence_duration, sample_rate));
  speech_binding::TenVadConfig config;
  config.model = model.string();
  config.provider = "cpu";
  config.num_threads = 1;
  config.threshold = threshold;
  config.min_silence_duration = min_silence_duration;
  config.min_speech_duration = min_speech_duration;
  config.max_speech_duration = 30.0F;
  config.sample_rate = sample_rate;
  config.window_size = 256;
  config.debug = false;
  auto vad = speech_binding::TenVad::create(config, 60.0F);
  if (!vad) return core::fail(core::AppError::other(std::move(vad.error())));
  progress("TenVAD initialized successfully");
  return std::move(*vad);
}

}  // namespace

fs::path vad_model_path() { return paths::app_paths().vad_models_dir / "ten_vad.onnx"; }

core::Result<speech_binding::TenVad> init_ten_vad(float threshold, float min_speech_duration,
                                                  float min_silence_duration, std::int32_t sample_rate,
                                                  std::string_view host) {
  return init_vad(threshold, min_speech_duration, min_silence_duration, sample_rate, host, [](std::string_view) {});
}

core::Result<speech_binding::TenVad> init_dictation_vad(float threshold, float min_speech_duration,
                                                        float min_silence_duration, std::int32_t sample_rate,
                                                        std::string_view host) {
  return init_vad(threshold, min_speech_duration, min_silence_duration, sample_rate, host,
                  [](std::string_view m) { vad_debug_log(m); });
}

// The message is passed as an argument, not as the format string, so braces in it are printed as
// they are.
void vad_debug_log(std::string_view message) { core::log_info(kDictationLogTarget, "DEBUG [vad]: {}", message); }

}  // namespace kelvra::recognizers
