/*
 * Transcribes whole audio files with a speech model held in one shared slot of the application
 * state. The probe looks for a model and a voice-activity file on disk and reports their paths as
 * JSON, in a form load_offline_model accepts. Loading must come before transcription, which fails
 * with kOfflineNotLoaded while the slot is empty. Loading and decoding both take the slot's lock,
 * and their slow work runs on the blocking pool. The recogniser's result is turned into JSON by a
 * separate function.
 */
#include "commands/offline_inference.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "audio/audio_convert.hpp"
#include "audio/audio_file.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "models/vendor_model.hpp"
#include "platform/path_text.hpp"
#include "recognizers/tolva_offline_recognizer.hpp"
#include "state/preferences.hpp"
#include "text_processing/unicode_classes.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {
namespace fs = std::filesystem;

namespace {

void offline_info(std::string_view text) { core::log_info(kOfflineTarget, "{}", text); }

// An absent value becomes a bare null, while an empty string stays a quoted string, so a reader
// can tell the two apart.
std::string json_or_null(const std::optional<std::string>& s) { return s ? core::json_string(*s) : "null"; }

// Resolves a relative path against the working folder; the file need not exist. The error-code
// overload reports failure without throwing, and the path is then used as it was given.
fs::path absolute_of(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(platform::path_from_bytes(text), ec);
  return ec ? platform::path_from_bytes(text) : p;
}

}  // namespace

core::Task<std::optional<fs::path>> pick_offline_file(std::shared_ptr<shell::Shell> app, PickerKind kind) {
  shell::FileDialog dialog;
  switch (kind) {
    case PickerKind::Wav: dialog.filters = {{"Audio", {"wav"}}}; break;
    case PickerKind::Model: dialog.filters = {{"Nuvrel Kelvra Model", {"data"}}}; break;
    case PickerKind::Silero: dialog.filters = {{"Silero VAD Model", {"onnx"}}}; break;
    case PickerKind::Audio: {
      std::vector<std::string> extensions;
      for (std::string_view e : audio::kPickableAudioExtensions) extensions.emplace_back(e);
      dialog.filters = {{"Audio", std::move(extensions)}};
      break;
    }
    case PickerKind::DiarizationModel: dialog.filters = {{"Speaker Recognition Model", {"onnx"}}}; break;
    case PickerKind::LanguageModel: dialog.filters = {{"Language model", {"gguf"}}}; break;
  }
  std::optional<fs::path> chosen;
  // The waiting dialog runs on the main thread; a blocking-pool thread waits for it.
  co_await core::blocking([&] { chosen = app->dialogs().pick_file(dialog); });
  co_return chosen;
}

// A configured override wins if its file exists and its described language does not contradict the
// model's. Otherwise the registry is asked for a model of that language and the models folder is
// scanned for the voice-activity file. Finding nothing is not an error: the paths are then null.
std::string probe_offline_models_in_downloads(app_state::AppState& state, std::string_view model_id) {
  const std::string language = models::language_code_of_model(model_id);
  // The string is copied within this one statement, so the preferences lock is gone before the
  // disk is touched.
  const std::string override_path = core::lock_or_recover(*state.prefs_general)->offline_model_path_override;
  auto result = [&](const std::optional<std::string>& model, const std::optional<std::string>& silero) {
    return "{\"language\":" + core::json_string(language) + ",\"model_path\":" + json_or_null(model) +
           ",\"silero_path\":" + json_or_null(silero) + "}";
  };
  std::error_code ec;
  if (!override_path.empty()) {
    const fs::path p = platform::path_from_bytes(override_path);
    // An error while checking counts as a missing file, so an unreadable override also leads to
    // the scan.
    if (!fs::exists(p, ec) || ec) {
      core::log_info(kOfflineTarget, "[OFFLINE] Override path does not exist: {}", override_path);
    } else {
      fs::path meta = p;
      // Replaces the last extension: "de.data" gives "de.meta.json" in the same folder.
      meta.replace_extension("meta.json");
      bool mismatch = false;
      // Metadata that is missing, unreadable or without a language does not rule the override out;
      // it takes a stated, different language to do that.
      if (auto m = models::read_model_meta(meta); m && m->language) {
        // Upper-casing lets "en" in the metadata match the code "EN".
        const std::string described = text_processing::to_upper(*m->language);
        if (!described.empty() && described != language) {
          core::log_info(kOfflineTarget, "[OFFLINE] Override language mismatch: {} != {}. Falling back to scan.",
                         described, language);
          mismatch = true;
        }
      }
      if (!mismatch) {
        core::log_info(kOfflineTarget, "[OFFLINE] Using override/downloaded model path: {}", override_path);
        // With an override, the voice-activity file is looked for beside that model, not in the
        // models folder, and null is reported when it is absent.
        const fs::path silero = p.parent_path() / std::string(models::kOfflineVadFileName);
        std::optional<std::string> silero_text;
        if (fs::exists(silero, ec)) silero_text = platform::path_bytes(silero);
        return result(override_path, silero_text);
      }
    }
  }
  std::optional<std::string> model_path;
  if (auto found = models::find_offline_model_for_language(language)) {
    model_path = platform::path_bytes(recognizers::final_model_path(*found));
    core::log_info(kOfflineTarget, "[OFFLINE] Found matching fallback model via registry: {}", *model_path);
  }
  std::optional<std::string> silero;
  const fs::path asr = models::asr_dir();
  for (fs::directory_iterator it(asr, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed type check from ending the loop, which stops on ec;
    // that entry is just skipped.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // The name is compared without regard to ASCII case, so "Silero_VAD.onnx" matches too. The
    // first match ends the scan.
    if (models::ascii_upper(platform::path_bytes(it->path().filename())) == "SILERO_VAD.ONNX") {
      silero = platform::path_bytes(it->path());
      core::log_info(kOfflineTarget, "[OFFLINE] Found silero VAD model: {}", *silero);
      break;
    }
  }
  if (!model_path) {
    core::log_info(kOfflineTarget, "[OFFLINE] No offline .data model found for language '{}' in {}", language,
                   platform::path_bytes(asr));
  }
  return result(model_path, silero);
}

// The new recogniser is built before the slot is touched, so a failed load leaves the previous
// model in place and usable. Until the swap both models are in memory.
core::Task<core::TextResult<std::string>> load_offline_model(std::shared_ptr<app_state::AppState> state,
                                                                       std::string model_path,
                                                                       std::optional<std::string> silero_path) {
  speech_binding::TolvaOfflineRecognizerConfig config;
  config.model = platform::path_bytes(absolute_of(model_path));
  if (silero_path) config.vad_model = platform::path_bytes(absolute_of(*silero_path));
  // Starts as an error because the result is filled in by the lambda below. Capturing by reference
  // works because the coroutine's frame stays alive while it awaits.
  core::TextResult<speech_binding::TolvaOfflineRecognizer> made = std::unexpected(std::string());
  co_await core::blocking([&] { made = speech_binding::TolvaOfflineRecognizer::create(config); });
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto fresh = std::make_shared<recognizers::TolvaOfflineRecognizer>(std::move(*made));
  std::shared_ptr<recognizers::TolvaOfflineRecognizer> old;
  {
    auto slot = core::lock_or_text(*state->offline_tolva_recognizer);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // Only the pointer swap happens under the lock.
    old = std::exchange(**slot, std::move(fresh));
  }
  // Dropped after the lock is released, so tearing down a large model does not hold up others. A
  // transcription that already copied the pointer keeps the old recogniser alive until it ends.
  old.reset();
  offline_info("[OFFLINE] Offline model loaded: " + config.model);
  co_return std::string(kOfflineLoaded);
}

// Decodes the file to samples, takes a reference to the loaded recogniser, mixes down to one
// channel and runs the recogniser. The file is read first, so an undecodable file is reported even
// when no model is loaded.
core::Task<core::TextResult<speech_binding::OfflineRecognizerResult>> transcribe_wav_offline(
    std::shared_ptr<app_state::AppState> state, std::string wav_path, std::optional<std::string> silero_path) {
  // The voice-activity model was given to the recogniser when it was loaded, by its absolute
  // path: nothing needs the working folder, which is the whole process's and stays as it is.
  (void)silero_path;
  const fs::path wav = absolute_of(wav_path);
  core::TextResult<audio::DecodedAudio> decoded = std::unexpected(std::string());
  co_await core::blocking([&] {
    auto r = audio::load_audio_file(wav);
    if (r) decoded = std::move(*r);
    else decoded = std::unexpected("Decoding failed: " + r.error().display());
  });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  std::shared_ptr<recognizers::TolvaOfflineRecognizer> recognizer;
  {
    auto slot = core::lock_or_text(*state->offline_tolva_recognizer);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // The copy shares ownership: if a load swaps the slot before decoding starts, this call still
    // finishes on the recogniser it took.
    recognizer = **slot;
  }
  if (!recognizer) co_return std::unexpected(std::string(kOfflineNotLoaded));
  // Single-channel samples are moved, not copied, so decoded->samples must not be read after this;
  // the sample rate remains valid.
  std::vector<float> mono = decoded->channels > 1 ? audio::downmix_to_mono(decoded->samples, decoded->channels)
                                                  : std::move(decoded->samples);
  const auto rate = static_cast<std::int32_t>(decoded->sample_rate);
  core::TextResult<speech_binding::OfflineRecognizerResult> out = std::unexpected(std::string());
  // One transcription at a time on a recogniser, and a load waits for it: the slot's lock is
  // held while it decodes, on the blocking pool.
  co_await core::blocking([&] {
    auto slot = core::lock_or_recover(*state->offline_tolva_recognizer);
    auto r = recognizer->engine.decode_with_overlap(rate, mono);
    if (r) out = std::move(*r);
    else out = std::unexpected("Transcription failed: " + r.error());
  });
  co_return out;
}

// The recogniser's own JSON goes in as an escaped string, not a nested object, so {"a":1} arrives
// as "{\"a\":1}" and must be parsed a second time.
std::string offline_result_json(const speech_binding::OfflineRecognizerResult& r) {
  // Created explicitly as an array so that no timestamps gives [] and not null; the tokens below
  // follow the same rule.
  nlohmann::json ts = nlohmann::json::array();
  for (float t : r.timestamps) ts.push_back(t);
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& t : r.tokens) tokens.push_back(t);
  return "{\"text\":" + core::json_string(r.text) + ",\"lang\":" + core::json_string(r.lang) +
         ",\"json\":" + core::json_string(r.json) + ",\"timestamps\":" + json::write_compact(ts) +
         ",\"tokens\":" + json::write_compact(tokens) + "}";
}

}  // namespace kelvra::commands
