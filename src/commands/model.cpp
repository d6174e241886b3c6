/*
 * Does the work behind the speech-model commands: listing, deleting, installing, updating and
 * cancelling, and fetching the offline and diarization files. Installing a vendor model records
 * its target path in a download slot, runs the download, then writes metadata and, for a streaming
 * model, hands over to live::select_model. The download's path and abort handle are shared with
 * cancel_download, which empties both and removes the partial file. Settings are read and changed
 * under short locks that are released before an awaited step. Changes to the installed speech
 * models end with a models-updated event, except that the offline download sends none itself.
 */
#include "commands/model.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/settings.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "live/model_switch.hpp"
#include "models/catalogue.hpp"
#include "models/diarization_provisioning.hpp"
#include "models/maintenance.hpp"
#include "models/model_download.hpp"
#include "models/model_id.hpp"
#include "models/model_updates.hpp"
#include "models/offline_model.hpp"
#include "models/registry.hpp"
#include "models/vendor_model.hpp"
#include "paths/file_tree.hpp"
#include "platform/path_text.hpp"
#include "state/model_debug_log.hpp"
#include "state/preferences.hpp"

namespace kelvra::commands {
namespace fs = std::filesystem;
using app_state::AppState;

namespace {

// The text goes in as an argument and not as the format, so braces in a model's name are printed
// as they are.
void log_step(std::string_view text) { core::log_info(kModelTarget, "{}", text); }

}  // namespace

std::vector<recognizers::ModelInfo> get_models() {
  std::vector<recognizers::ModelInfo> list = models::list_models();
  core::log_info(kModelTarget, "DEBUG: Returning {} models", list.size());
  for (const auto& m : list) core::log_info(kModelTarget, "  - {} ({})", m.name, m.id);
  return list;
}

// Works from the cheapest refusal to the removal: active model, id, registry entry, location,
// existence. Nothing on disk is touched until all of them have passed.
core::TextResult<> delete_model(std::string_view id, core::Slot<std::optional<std::string>>& current_model,
                                              core::EventSink& events) {
  // Logged before the checks, so a refused request leaves a trace too.
  state::append_model_log(state::kModelTagInfo, fmt::format("Request to delete model: {}", id));
  {
    auto loaded = core::lock_or_text(current_model);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The stars open the lock result, the guard and the optional in turn. The empty slot is tested
    // first, because with no model loaded there is no id to compare.
    if (**loaded && ***loaded == id) return std::unexpected(std::string(kDeleteActiveModel));
  }
  // Only an id that names a plain file of models/asr is looked up at all.
  const std::optional<std::string> stem = models::stem_of_model_id(id);
  std::optional<recognizers::ModelInfo> model;
  if (stem) model = models::get_model_by_id(id);
  if (!model) return std::unexpected(std::string(models::kModelConfigNotFound));
  const fs::path path = recognizers::final_model_path(*model);
  const fs::path asr = models::asr_dir();
  // The removal below can take a whole folder, so the path from the registry must lie directly in
  // the models folder. An entry that points elsewhere is answered as not configured and stays
  // untouched.
  if (!models::is_direct_child(asr, path)) return std::unexpected(std::string(models::kModelConfigNotFound));
  std::error_code ec;
  // A check that itself fails counts as a missing file.
  if (!fs::exists(path, ec) || ec) return std::unexpected(std::string(kModelFileNotFound));
  if (auto removed = paths::remove_path(path); !removed) return std::unexpected(removed.error().display());
  // The metadata goes with the model (left behind, it would still be offered updates), and so
  // does the pronunciation dictionary installed beside it.
  for (const char* sibling : {".meta.json", ".dict"}) {
    std::error_code ignored;
    fs::remove(asr / platform::path_from_bytes(*stem + sibling), ignored);
  }
  state::append_model_log(state::kModelTagInfo, fmt::format("Deleted model files at {}", platform::path_bytes(path)));
  (void)events.emit_all(events::kModelsUpdated, "null");
  return {};
}


// Stops the task first and cleans up after it. Each slot is emptied as it is read, so a second
// cancel finds nothing to do and still succeeds.
core::TextResult<> cancel_download(AppState& s) {
  log_step("[Model] Cancelling download...");
  {
    auto handle = core::lock_or_text(*s.download_abort_handle);
    if (!handle) return std::unexpected(handle.error());
    if (auto h = std::exchange(**handle, std::nullopt)) {
      h->abort();
      log_step("[Model] Download task aborted");
    }
  }
  // Held until the unlock further down, so a new download cannot record its path while the old
  // partial file is being removed.
  auto path_slot = core::lock_or_text(*s.download_path);
  if (!path_slot) return std::unexpected(path_slot.error());
  // Emptying the slot also tells the stopped download that it no longer owns it:
  // release_download_slots then sees a different path and leaves both slots alone.
  if (auto path = std::exchange(**path_slot, std::nullopt)) {
    core::log_info(kModelTarget, "[Model] Cleaning up partial download: \"{}\"", platform::path_bytes(*path));
    // The file at the model's own path is never the download's work in progress: the download
    // writes beside it and puts its file there only once complete (and takes it out again, with
    // the file it replaced put back, when the stop meets it there). It may be the installed
    // model that a re-download was to replace, so it stays.
    const fs::path p = models::downloading_sibling(*path);
    if (std::error_code ec; fs::exists(p, ec)) {
      // A failed removal is only logged; the cancel still reports success, as the slots are
      // already empty.
      if (fs::remove(p, ec) && !ec) {
        core::log_info(kModelTarget, "[Model] Removed \"{}\"", platform::path_bytes(p));
      } else {
        core::log_error(kModelTarget, "[Model] Warning: failed to remove \"{}\": {}", platform::path_bytes(p),
                        core::IoError::from_error_code(ec).display());
      }
    }
  }
  path_slot->unlock();
  log_step("[Model] Download cancelled successfully");
  return {};
}

namespace {

// Clears the two download slots only while they still describe this download: a newer
// selection may have put its own there meanwhile.
void release_download_slots(AppState& s, const fs::path& own) {
  auto path = core::lock_or_recover(*s.download_path);
  if (*path != std::optional<fs::path>(own)) return;
  *path = std::nullopt;
  // Given up before the handle is locked, so the two slot locks are not held together;
  // cancel_download keeps to the same rule, which rules out a deadlock between them.
  path.unlock();
  auto handle = core::lock_or_recover(*s.download_abort_handle);
  *handle = std::nullopt;
}

}  // namespace

// Refuses first, then stops any earlier download, fetches the file if needed, and activates the
// model only if it is a streaming one. A file already present with the right size skips straight
// to the activation.
core::Task<core::TextResult<>> select_tolva_model(live::ModelContext ctx, records::TolvaModel model) {
  AppState& s = *ctx.state;
  core::log_info(kModelTarget, "[Model] Tolva model: name={}, id={}, language={}, url={}", model.name, model.model_id,
                 model.language_iso, model.url);
  core::log_info(kModelTarget, "[Model] Selected Tolva Model: '{}' (id: {})", models::friendly_model_name(model.name),
                 model.model_id);
  if (auto idle = live::refuse_while_recording(s); !idle) co_return std::unexpected(std::move(idle.error()));
  const bool streaming = models::is_streaming_entry(model);
  std::optional<recognizers::ModelInfo> entry = models::registry_entry(model);
  if (!entry) co_return std::unexpected(std::string(models::kModelConfigNotFound));
  // Asked even when the file is already installed, and before the running download is stopped, so
  // a model that cannot be fetched does not cost another one its progress.
  if (entry->download_url.empty()) co_return std::unexpected(std::string("Model has no download address"));
  // There is a single pair of download slots, so the earlier download has to end before this one
  // records its path.
  if (auto aborted = live::abort_running_download(s); !aborted) co_return std::unexpected(aborted.error());

  const fs::path final_path = recognizers::final_model_path(*entry);
  bool download = false;
  bool present = false;
  // The disk checks run on the blocking pool. Capturing by reference is sound because the
  // coroutine waits here, with its locals alive, until the lambda is done.
  co_await core::blocking([&] {
    present = models::is_downloaded(*entry);
    if (!present) {
      // Three outcomes: a missing file sets download alone; a file of 640 bytes where 1000 are
      // expected leaves both flags true; a file of the right size leaves only present true.
      download = true;
    } else if (auto length = models::wrong_size(final_path, model.file_size)) {
      core::log_warn(kModelTarget, "[Model] Integrity check failed for {}: expected {} bytes, found {}. Re-downloading...",
                     model.name, *model.file_size, *length);
      download = true;
    }
  });
  if (download) {
    core::log_info(kModelTarget, "[Model] Downloading: '{}'", models::friendly_model_name(model.name));
    {
      // Recorded before the download starts, so that a cancel can find the partial file from the
      // first byte on. The scope ends the lock before the co_await.
      auto path = core::lock_or_text(*s.download_path);
      if (!path) co_return std::unexpected(path.error());
      **path = final_path;
    }
    // The entry is copied, not moved, as its id is still needed for the selection.
    models::ModelFileDownload d{*entry, model.file_size, std::nullopt, present, std::chrono::milliseconds(500)};
    auto run = live::run_model_download(s, ctx.events, std::move(d));
    auto ran = co_await std::move(run);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    const auto& joined = *ran;
    // Three layers of failure: ran says whether the download could be run, joined how its task
    // ended, and the value inside joined what the download itself reported.
    if (!joined || !*joined) {
      // Only this download's own files go; the slots only while they are still its own.
      std::error_code ignored;
      if (present) {
        // The file it was to replace is kept: the download failed, not the file.
      } else {
        fs::remove(final_path, ignored);
      }
      fs::remove(models::downloading_sibling(final_path), ignored);
      release_download_slots(s, final_path);
      if (!joined) {
        // A task that was aborted and a download that noticed the stop itself give the caller the
        // same text.
        if (joined.error().cancelled()) co_return std::unexpected(std::string(models::kDownloadCancelled));
        co_return std::unexpected("Download task panicked: " + joined.error().display());
      }
      if (joined->error() == models::kDownloadCancelled) co_return std::unexpected(std::string(models::kDownloadCancelled));
      co_return std::unexpected("Failed to download model: " + joined->error());
    }
    log_step("Download complete");
    // Without its metadata the model still counts as installed, so a failure here is logged and
    // the selection goes on.
    if (auto meta = models::write_model_meta(final_path, model, streaming); !meta) {
      core::log_error(kModelTarget, "Warning: Failed to save model metadata: {}", meta.error());
    }
    // Released before the model is loaded, so a cancel during the loading does not find this
    // finished file.
    release_download_slots(s, final_path);
  }
  if (streaming) {
    core::log_info(kModelTarget, "[Model] Model is streaming (streaming={}, name={}). Loading as active model...",
                   model.streaming, model.name);
    // Takes the registry's id, not the vendor's model_id. A failed selection returns before the
    // event is sent, and the installed file stays.
    auto select = live::select_model(ctx, entry->id);
    auto selected = co_await std::move(select);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    add_supported_language(s.preferences(), model.language_iso);
  } else {
    log_step("[Model] Model is offline/postprocessed. Skipping active model selection.");
  }
  (void)ctx.events->emit_all(events::kModelsUpdated, "null");
  co_return core::TextResult<>{};
}

// Notes what depended on the old version, installs the new one, moves the settings over, and
// removes the old files last. A failure on the way returns before that removal.
core::Task<core::TextResult<>> apply_model_update(live::ModelContext ctx, records::ModelUpdate update) {
  AppState& s = *ctx.state;
  const records::TolvaModel& next = update.new_model;
  core::log_info(kModelTarget, "[Model] apply_model_update: '{}' (v{}) -> '{}' (v{})", update.current_name,
                 update.current_version, next.name, update.new_version);
  const bool streaming = models::is_streaming_entry(next);
  auto old_file = models::model_file_for_stem(update.current_model_id);
  if (!old_file) co_return std::unexpected(std::string(models::kModelConfigNotFound));
  // The replacement brings its own dot: "abc.bin" becomes "abc.meta.json".
  fs::path old_meta = *old_file;
  old_meta.replace_extension("meta.json");
  // The preferences store ids with the prefix, whereas the update carries the bare one.
  const std::string old_id = std::string(models::kIdPrefix) + update.current_model_id;
  bool was_active = false;
  bool was_override = false;
  {
    // Both flags are taken before the install, from the saved preferences and not from the loaded
    // model, and each lock ends before the co_await.
    auto prefs = core::lock_or_text(*s.prefs_models);
    if (!prefs) co_return std::unexpected(prefs.error());
    was_active = (*prefs)->active_model_id == std::optional<std::string>(old_id);
  }
  {
    auto general = core::lock_or_text(*s.prefs_general);
    if (!general) co_return std::unexpected(general.error());
    was_override = (*general)->offline_model_path_override == platform::path_bytes(*old_file);
  }
  auto install = models::install_model_update(ctx.events, next);
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto new_file = models::model_file_for_stem(next.model_id);
  // An override that pointed at some other file is the user's own choice and is left as it is.
  if (!streaming && was_override && new_file) {
    {
      auto general = core::lock_or_text(*s.prefs_general);
      if (general) (*general)->offline_model_path_override = platform::path_bytes(*new_file);
    }
    (void)state::persist_preferences(s.preferences());
  }
  if (streaming && was_active) {
    auto select = live::select_model(ctx, std::string(models::kIdPrefix) + next.model_id);
    auto selected = co_await std::move(select);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    add_supported_language(s.preferences(), next.language_iso);
  }
  // With equal ids the old path is also the new one, so removing it would delete the model just
  // installed.
  if (next.model_id != update.current_model_id) {
    std::error_code ignored;
    fs::remove(*old_file, ignored);
    fs::remove(old_meta, ignored);
  }
  (void)ctx.events->emit_all(events::kModelsUpdated, "null");
  co_return core::TextResult<>{};
}

core::Task<core::TextResult<>> download_offline_model(live::ModelContext ctx, records::TolvaModel model) {
  AppState& s = *ctx.state;
  log_step(fmt::format("[Model] download_offline_model: starting for '{}'", model.name));
  auto find = models::find_offline_counterpart(std::move(model));
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Taken now because found is moved into the install below.
  const std::string path_text = platform::path_bytes(found->file);
  std::string override_path;
  {
    auto general = core::lock_or_text(*s.prefs_general);
    if (!general) co_return std::unexpected(general.error());
    override_path = (*general)->offline_model_path_override;
  }
  auto install = models::install_offline_counterpart(ctx.events, std::move(*found), std::move(override_path));
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // False ends the command successfully with the override unchanged and without the voice-activity
  // step.
  if (!*installed) co_return core::TextResult<>{};
  {
    auto general = core::lock_or_text(*s.prefs_general);
    // If the lock fails here, the override is not recorded but the command carries on, since the
    // file is already in place.
    if (general) {
      (*general)->offline_model_path_override = path_text;
      log_step(fmt::format("[Model] download_offline_model: offline_model_path_override set to '{}'", path_text));
    }
  }
  (void)state::persist_preferences(s.preferences());
  auto vad = models::ensure_offline_vad_model(ctx.events);
  auto ready = co_await std::move(vad);
  // By now the override has been set, so this error does not take back the installed model.
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  log_step("[Model] download_offline_model: complete.");
  co_return core::TextResult<>{};
}

models::ProvisioningSources diarization_sources(const state::ModelPrefs& prefs) {
  return models::provisioning_sources(prefs.onnx_runtime_release_host, prefs.diarization_model_repository);
}

core::Task<core::TextResult<>> download_diarization_model(std::shared_ptr<core::EventSink> events,
                                                                        models::ProvisioningSources sources) {
  core::log_info(kSettingsTarget, "[SETTINGS] download_diarization_model: Starting...");
  core::TextResult<> result;
  // The shared pointer in this frame keeps the event sink alive while the blocking work uses it by
  // reference.
  co_await core::blocking([&] { result = models::provision_diarization(*events, sources); });
  if (result) core::log_info(kSettingsTarget, "[SETTINGS] download_diarization_model: Complete!");
  co_return result;
}

core::Task<core::TextResult<>> install_diarization_model(std::shared_ptr<core::EventSink> events,
                                                                       std::filesystem::path chosen,
                                                                       models::ProvisioningSources sources) {
  core::log_info(kSettingsTarget, "[SETTINGS] install_diarization_model: {}", chosen.string());
  core::TextResult<> result;
  co_await core::blocking([&] {
    auto installed = models::install_diarization_model_file(*events, chosen, sources);
    // Only an error is carried over; a default-made result already means success.
    if (!installed) result = std::unexpected(std::move(installed.error()));
  });
  co_return result;
}

}  // namespace kelvra::commands
