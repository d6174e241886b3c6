/*
 * Chooses the files for an offline transcription from what is on disk, and downloads only the
 * voice-activity model. A caller gets the language of the active model, resolves the model file
 * for it, and passes the voice-activity file found beside an override, if any, on to the last
 * lookup, which searches the other folders before it fetches. The functions keep no state between
 * calls, so each call sees the files as they are then.
 */
#include "models/offline_model_files.hpp"

#include <algorithm>
#include <system_error>

#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/model_info.hpp"
#include "state/text_file.hpp"

namespace kelvra::models {

namespace fs = std::filesystem;

namespace {

void offline_system_log(core::EventSink* sink, std::string_view line) {
  // The sink may be null; the lines then go to the log alone.
  if (sink != nullptr) (void)sink->emit_all(events::kSystemLog, core::json_string(line));
}

// The language the override's metadata file names, upper case; empty when it names none.
std::string override_language(const fs::path& model) {
  fs::path meta = model;
  // Only the last extension is replaced: "a.b.data" becomes "a.b.meta.json", the name the registry
  // reads too.
  meta.replace_extension("meta.json");
  auto text = state::read_text_file(meta);
  // A missing, unreadable or malformed metadata file answers the same as one without a language,
  // which lets the override stand.
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("language");
  if (it == doc->end() || !it->is_string()) return {};
  return ascii_upper(it->get<std::string>());
}

std::optional<fs::path> find_vad_in(const fs::path& folder) {
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop does not start, and an
  // error on the way ends it with nothing found.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // The name is compared without regard to case here, while the lookups beside the override and
    // in the diarization folder ask for kOfflineVadFileName as it is spelled.
    if (ascii_upper(it->path().filename().string()) == "SILERO_VAD.ONNX") return it->path();
  }
  return std::nullopt;
}

}  // namespace

OfflineModelFiles resolve_offline_model(std::string_view override_path, const std::string& language, OfflineLog log) {
  OfflineModelFiles out;
  std::error_code ec;
  bool use_override = !override_path.empty() && fs::exists(fs::path(override_path), ec);
  if (use_override) {
    const std::string named = override_language(fs::path(override_path));
    // The whole code is compared: for the language "EN", metadata naming "en" keeps the override,
    // but "en-US" becomes "EN-US" and sends the lookup to the registry.
    if (!named.empty() && named != language) {
      core::log_info(log.target, "{} Offline override language mismatch: {} != {}. Falling back to scan.", log.tag, named,
                     language);
      use_override = false;
    }
  }
  if (use_override) {
    core::log_info(log.target, "{} Using valid offline model path override: {}", log.tag, override_path);
    out.model = fs::path(override_path);
    const fs::path parent = out.model->parent_path();
    // An override given as a bare file name has an empty parent, and no folder is searched for it
    // here.
    if (!parent.empty() && fs::exists(parent / kOfflineVadFileName, ec)) out.vad = parent / kOfflineVadFileName;
    return out;
  }
  if (auto found = find_offline_model_for_language(language)) {
    out.model = recognizers::final_model_path(*found);
    core::log_info(log.target, "{} Found model via registry: {} (lang: {})", log.tag, out.model->string(), language);
  }
  // On this way vad stays empty even when a model was found, and model is empty too when the
  // registry has none for the language.
  return out;
}

std::string offline_target_language(std::string_view active_model_id, OfflineLog log) {
  const auto registry = list_models();
  const auto entry =
      std::find_if(registry.begin(), registry.end(), [&](const auto& m) { return m.id == active_model_id; });
  if (entry != registry.end()) return ascii_upper(entry->language);
  core::log_error(log.target, "{} WARNING: Could not find model '{}' to determine language, defaulting to EN", log.tag,
                  active_model_id);
  return "EN";
}

std::optional<fs::path> find_or_fetch_offline_vad(core::EventSink* sink, std::optional<fs::path> beside,
                                                  const std::string& vad_url, OfflineLog log) {
  const paths::AppPaths places = paths::app_paths();
  std::optional<fs::path> vad = std::move(beside);
  if (!vad) vad = find_vad_in(places.asr_models_dir);
  if (!vad) {
    std::error_code ec;
    const fs::path secondary = places.diarization_models_dir / kOfflineVadFileName;
    if (fs::exists(secondary, ec)) vad = secondary;
  }
  // Whatever was found first is returned before the sink hears anything, so "system-log" lines
  // appear only when a download is attempted.
  if (vad) return vad;
  const std::string_view missing = "Silero VAD missing (silero_vad.onnx), attempting auto-download...";
  core::log_info(log.target, "{} {}", log.tag, missing);
  offline_system_log(sink, missing);
  const fs::path target = artefact_path(ArtefactKind::OfflineVadModel);
  ArtefactFetch fetch;
  fetch.url = vad_url;
  fetch.target = target;
  fetch.label = std::string(kOfflineVadFileName);
  // A failed fetch is neither logged nor sent to the sink here; the empty answer is the caller's
  // only sign of it.
  if (!fetch_artefact(ArtefactKind::OfflineVadModel, fetch)) return std::nullopt;
  core::log_info(log.target, "{} Auto-downloaded Silero VAD to {}", log.tag, target.string());
  offline_system_log(sink, "Silero VAD downloaded successfully.");
  return target;
}

}  // namespace kelvra::models
