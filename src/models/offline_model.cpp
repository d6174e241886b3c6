/*
 * Finds, downloads and records the model that transcribes files, and fetches the voice-activity
 * model it runs with. The search narrows the catalogue of the base language to one candidate and
 * settles its path, and that pair is what the installation takes. Both downloads run as spawned
 * tasks, so their results have two layers: whether the task survived, and whether the download
 * succeeded. The installation keeps an old file of the wrong size until the new one is in place,
 * and puts it back otherwise.
 */
#include "models/offline_model.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "download/download.hpp"
#include "models/artefacts.hpp"
#include "models/catalogue.hpp"
#include "models/model_download.hpp"
#include "models/model_id.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "models/vendor_model.hpp"
#include "platform/path_text.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

void info(std::string_view text) { core::log_info(kModelCommandsLogTarget, "{}", text); }

// The download as a task of its own: one that breaks down answers its failure instead of
// taking the caller with it.
core::Task<core::JoinResult<core::TextResult<>>> download_apart(std::shared_ptr<core::EventSink> events, FileDownload file) {
  // The closure owns the sink pointer and the request, because the spawned body reads them through
  // its captures and not through this coroutine's parameters.
  auto body = [events = std::move(events), file = std::move(file)]() -> core::Task<core::TextResult<>> {
    auto task = download_file_with_event(events, file);
    co_return co_await std::move(task);
  };
  auto handle = core::spawn(std::move(body));
  // The outer result fails when the task broke down, the inner one when the download answered an
  // error; callers check the outer one before they read the inner.
  co_return co_await handle.join();
}

}  // namespace

core::Task<core::TextResult<OfflineCounterpart>> find_offline_counterpart(records::TolvaModel model) {
  info(fmt::format("[Model] download_offline_model: finding offline counterpart for '{}'", model.name));
  const auto dash = model.language_iso.find('-');
  const std::string base = model.language_iso.substr(0, dash);
  std::optional<std::string> variant;
  if (dash != std::string::npos) {
    const auto next = model.language_iso.find('-', dash + 1);
    // The variant is the part between the first and second dash: "en-medical-x" has dashes at 2
    // and 10, so 7 characters from 3 give "medical". With a single dash it is all that follows.
    variant = model.language_iso.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  }
  const std::string query = ascii_upper(base);
  info(fmt::format("[Model] download_offline_model: fetching model list for base language '{}'", query));
  auto fetch = fetch_tolva_catalogue(query);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected("Failed to fetch models: " + fetched.error().message);
  std::vector<records::TolvaModel> offline = retain_offline_models(std::move(*fetched));
  if (variant) {
    const std::string word = ascii_lower(*variant);
    std::vector<records::TolvaModel> matching;
    for (const auto& m : offline)
      if (ascii_lower(m.name).find(word) != std::string::npos) matching.push_back(m);
    // The variant is a preference, not a condition: the list is replaced only when some name
    // matches, so an unmatched variant still leaves the generic models to choose from.
    if (!matching.empty()) {
      offline = std::move(matching);
    } else {
      core::log_warn(kModelCommandsLogTarget, "[Model] No offline model found with variant '{}', falling back to generic.",
                     *variant);
    }
  }
  // The sort is stable, so candidates that compare equal keep the order they had in the list and
  // the choice does not vary between runs on the same catalogue.
  std::stable_sort(offline.begin(), offline.end(), [&](const records::TolvaModel& a, const records::TolvaModel& b) {
    return compare_offline_candidates(model.name, a.name, b.name);
  });
  if (offline.empty()) {
    co_return std::unexpected(fmt::format("No postprocessed model found for language '{}'", model.language_iso));
  }
  const records::TolvaModel chosen = offline.front();
  info(fmt::format("[Model] download_offline_model: postprocessed model '{}' (id: {})", chosen.name, chosen.model_id));
  // The id comes from the catalogue and is about to name a file; one that is no plain name ends
  // the search here, before anything is downloaded.
  auto target = model_file_for_stem(chosen.model_id);
  if (!target) co_return std::unexpected(std::string(kModelConfigNotFound));
  co_return OfflineCounterpart{chosen, std::move(*target)};
}

core::Task<core::TextResult<bool>> install_offline_counterpart(std::shared_ptr<core::EventSink> events,
                                                                         OfflineCounterpart counterpart,
                                                                         std::string override_path) {
  const records::TolvaModel& chosen = counterpart.model;
  const fs::path& target = counterpart.file;
  const std::string path_text = platform::path_bytes(target);
  std::error_code ec;
  // A file of the wrong size is moved aside before the download, which would otherwise find
  // the target present and keep it; it comes back only when the download fails.
  std::optional<fs::path> set_aside;
  // A present file goes one of three ways. Of the wrong size, it is set aside and fetched anew. Of
  // the right size and already the override, it ends the call with false. Of the right size but
  // not the override, it goes on: the download answers success at once for a present target, the
  // metadata is written again and the answer is true.
  if (fs::exists(target, ec)) {
    if (const auto length = wrong_size(target, chosen.file_size)) {
      core::log_warn(kModelCommandsLogTarget,
                     "[Model] Offline integrity check failed: expected {} bytes, found {}. Re-downloading...",
                     *chosen.file_size, *length);
      // Under a name of this process, so that the next start puts it back if a kill ends this
      // run before the new file is in place.
      const fs::path aside = download::working_name(target, download::kSetAsideSuffix);
      fs::rename(target, aside, ec);
      // Going on after a failed rename would leave the old file at the target, and the download
      // would take it as present and report success.
      if (ec) co_return std::unexpected("Offline model download failed: " + core::IoError::from_error_code(ec).display());
      set_aside = aside;
    } else if (override_path == path_text) {
      info(fmt::format("[Model] download_offline_model: already present and verified at '{}', skipping.", path_text));
      (void)events->emit_all(events::kOfflineDownloadProgress, progress_json({chosen.name, 1, 1, 100.0F, "complete"}));
      co_return false;
    }
  }
  core::log_info(kModelCommandsLogTarget, "[Model] download_offline_model: downloading to \"{}\"", path_text);
  fs::create_directories(target.parent_path(), ec);
  std::string url = chosen.url;
  if (url.empty()) {
    // The address ends in the catalogue's name for the model, while the local file is named after
    // its id.
    url = vendor_endpoints().download_base + "/models/" + chosen.name;
    info("[Model] download_offline_model: url empty, constructed URL: " + url);
  }
  info("[Model] download_offline_model: URL resolved, starting download");
  {
    auto download = download_apart(
        events, FileDownload{ArtefactKind::OfflineModel, url, target, chosen.name,
                             std::string(events::kOfflineDownloadProgress), chosen.file_size, std::nullopt,
                             std::nullopt});
    auto joined = co_await std::move(download);
    if (!joined || !*joined) {
      std::error_code ignored;
      // The target is cleared before the old file returns to its name. Errors of both steps go to
      // a separate code and are dropped, so the caller hears why the download failed.
      fs::remove(target, ignored);
      if (set_aside) fs::rename(*set_aside, target, ignored);
      if (!joined) co_return std::unexpected("Download task panicked: " + joined.error().display());
      co_return std::unexpected("Offline model download failed: " + joined->error());
    }
    // Only now, with the new file in place, is the old one given up.
    if (set_aside) fs::remove(*set_aside, ec);
  }
  // The model itself is installed by now, so a metadata file that cannot be written is logged and
  // the answer stays true. The false marks the model as not streaming.
  if (auto meta = write_model_meta(target, chosen, false); !meta) {
    core::log_error(kModelCommandsLogTarget, "[Model] Warning: could not save postprocessed model metadata: {}",
                    meta.error());
  }
  co_return true;
}

core::Task<core::TextResult<>> ensure_offline_vad_model(std::shared_ptr<core::EventSink> events) {
  const fs::path silero = artefact_path(ArtefactKind::OfflineVadModel);
  std::error_code ec;
  // Presence alone decides, as no size or hash is given for this file. The path is the one
  // find_or_fetch_offline_vad downloads to, so a file fetched by either serves both.
  if (fs::exists(silero, ec)) co_return core::TextResult<>{};
  info("[Model] download_offline_model: silero_vad.onnx missing, downloading...");
  auto download = download_apart(
      events, FileDownload{ArtefactKind::OfflineVadModel,
                           artefact_url(ArtefactKind::OfflineVadModel, vendor_endpoints().code_hosting_base), silero,
                           std::string(kOfflineVadFileName), std::string(events::kOfflineDownloadProgress),
                           std::nullopt, std::nullopt, std::nullopt});
  auto joined = co_await std::move(download);
  if (!joined) co_return std::unexpected("Silero VAD download task panicked: " + joined.error().display());
  if (!*joined) co_return std::unexpected("Silero VAD download failed: " + joined->error());
  info("[Model] download_offline_model: silero_vad.onnx downloaded successfully");
  co_return core::TextResult<>{};
}

}  // namespace kelvra::models
