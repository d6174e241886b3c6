/*
 * Fetches the voice-activity model when it is not on disk and creates a detector from it. Both
 * public forms run the same init_vad and differ only in the progress callback they pass: one
 * discards the messages, the other writes them to the dictation log. The steps run in order on the
 * calling thread, and the first failure is returned as the error.
 */
#include "models/vad_model.hpp"

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "core/log.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

// The three float settings share one type, so a swapped argument compiles silently; the order is
// threshold, minimum speech, minimum silence, with both durations in seconds. The callback is
// called only during this call and is not kept.
core::Result<speech_binding::TenVad> init_vad(float threshold, float min_speech_duration, float min_silence_duration,
                                              std::int32_t sample_rate, std::string_view host,
                                              const std::function<void(std::string_view)>& progress) {
  const fs::path model = vad_model_path();
  std::error_code ec;
  fs::create_directories(model.parent_path(), ec);
  if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));

  // An error while looking for the file also reads as not there and leads to a download.
  if (!fs::exists(model, ec)) {
    progress("Downloading TenVAD model...");
    core::log_info(kVadLogTarget, "Downloading VAD model to {}...", model.string());
    ArtefactFetch fetch;
    fetch.url = artefact_url(ArtefactKind::VadModel, host);
    fetch.target = model;
    auto fetched = fetch_artefact(ArtefactKind::VadModel, fetch);
    if (!fetched) {
      // Only an HTTP status failure is also reported as progress; other kinds reach the caller
      // through the result alone.
      if (fetched.error().kind == download::ErrorKind::HttpStatus) progress(fetched.error().error.display());
      return core::fail(std::move(fetched.error().error));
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
  // Counted in samples, so its duration follows the sample rate, unlike the settings in seconds:
  // at 16000 Hz, 256 samples last 16 ms, while the 30 s speech limit is 480000 samples and the 60
  // s buffer 960000.
  config.window_size = 256;
  config.debug = false;
  auto vad = speech_binding::TenVad::create(config, 60.0F);
  if (!vad) return core::fail(core::AppError::other(std::move(vad.error())));
  progress("TenVAD initialized successfully");
  return std::move(*vad);
}

}  // namespace

fs::path vad_model_path() { return artefact_path(ArtefactKind::VadModel); }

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

void vad_debug_log(std::string_view message) { core::log_info(kDictationLogTarget, "DEBUG [vad]: {}", message); }

}  // namespace kelvra::models
