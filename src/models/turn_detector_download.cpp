/*
 * Prepares the turn detector in one blocking call: it makes the folder, fetches the files if one
 * of the two it checks is missing, and loads the detector from that folder. Progress goes out as
 * status events while the outcome goes back as the result, so a failure reaches the caller as an
 * error. The loading step runs whether or not anything was fetched.
 */
#include "models/turn_detector_download.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

void send_status(core::EventSink& app, std::string_view text) {
  // The pages may be gone; the download goes on regardless.
  (void)app.emit_all(events::kTurnDetectorStatus, core::json_string(text));
}

}  // namespace

core::Result<std::shared_ptr<recognizers::TurnDetector>> download_turn_detector_model(core::EventSink& app,
                                                                                      const TurnDetectorSetup& setup) {
  const fs::path dir = recognizers::turn_detector_dir();
  // Without a profile folder the files would land wherever the program was started.
  if (dir.empty()) {
    return core::fail(core::AppError::other("Turn detector model folder unknown: HOME is not set to an absolute path"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));

  // With an error code argument, exists answers false on an error, so a file that cannot be
  // examined counts as missing. One missing file is enough for the loop to request the whole row,
  // including a file already there.
  if (!fs::exists(dir / recognizers::kTurnModelFile, ec) || !fs::exists(dir / recognizers::kTurnTokenizerFile, ec)) {
    send_status(app, "Downloading NAMO Turn Detector model...");
    for (std::string_view name : artefact(ArtefactKind::TurnDetector).files) {
      send_status(app, "Downloading " + std::string(name) + "...");
      ArtefactFetch fetch;
      fetch.url = artefact_url(ArtefactKind::TurnDetector, setup.hub, name);
      fetch.target = dir / name;
      fetch.label = std::string(name);
      core::log_info(recognizers::kTurnDetectorLogTarget, "Downloading {} to {}", fetch.url, fetch.target.string());
      // The first failed file ends the call before the detector is built.
      if (auto fetched = fetch_artefact(ArtefactKind::TurnDetector, fetch); !fetched) {
        return core::fail(std::move(fetched.error().error));
      }
    }
    send_status(app, "\u2705 NAMO Turn Detector model downloaded successfully");
  }
  return recognizers::load_turn_detector(dir, setup.open_session);
}

}  // namespace kelvra::models
