/*
 * Changes the active speech model and downloads, updates and cancels model files, reporting to the
 * pages through events. A selection takes model_loading_lock, stops running sessions, fetches a
 * missing file, builds a transcriber on the pooled model, stores it in AppState and then restarts
 * what it stopped. The reload shares the build and store steps but neither downloads nor stops a
 * session. Choosing or updating a listed model does its file work first and goes through the same
 * selection if the model is streaming. AppState's slots have separate locks, held briefly and
 * released before a co_await; only model_loading_lock is kept across one.
 */
#include "commands/model_selection.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "app_state/app_state.hpp"
#include "audio/audio_recorder.hpp"
#include "commands/model.hpp"
#include "commands/settings.hpp"
#include "commands/slot_lock.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "diarization/provisioning.hpp"
#include "live/uts.hpp"
#include "models/catalogue.hpp"
#include "models/model_download.hpp"
#include "models/model_id.hpp"
#include "models/model_services.hpp"
#include "models/model_updates.hpp"
#include "models/offline_model.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "models/vendor_model.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {
namespace fs = std::filesystem;
using app_state::AppState;
using recognizers::ModelInfo;
using records::TolvaModel;

namespace {

using Text = std::expected<std::string, std::string>;
using Void = std::expected<void, std::string>;

// The text goes in as an argument and not as the format, so braces in a model's name are logged as
// they are and not read as placeholders.
void info(std::string_view text) { core::log_info(kModelTarget, "{}", text); }

using detail::lock;

// ---- events ----

void loading_true(core::EventSink& e, std::string_view id) {
  (void)e.emit_all("model-loading-state", "{\"loading\":true,\"modelId\":" + core::json_string(id) + "}");
}
// Ends the loading state on the pages with an error. The id and the error pass through
// json_string, so quotes in them cannot break the payload. A failed emit is ignored, here as in
// the other event helpers.
void loading_error(core::EventSink& e, std::string_view id, std::string_view error) {
  (void)e.emit_all("model-loading-state", "{\"loading\":false,\"modelId\":" + core::json_string(id) +
                                              ",\"error\":" + core::json_string(error) + "}");
}
// Sends two events in this order: the first ends the loading state, the second announces the new
// model and its language.
void loading_success(core::EventSink& e, std::string_view id, std::string_view language) {
  (void)e.emit_all("model-loading-state",
                   "{\"loading\":false,\"modelId\":" + core::json_string(id) + ",\"success\":true}");
  (void)e.emit_all("model-changed",
                   "{\"modelId\":" + core::json_string(id) + ",\"language\":" + core::json_string(language) + "}");
}

// A failure of the switch, and whether its error state was sent already.
struct Failure {
  std::string text;
  // select_model sends the error event for a failure only while this is false. A path that has
  // sent its own event must set it, or the pages get two errors for one failure.
  bool state_sent = false;
};
// For failures that have sent no event; select_model then decides whether one is due.
Failure plain(std::string text) { return Failure{std::move(text), false}; }

// Used for the log line of a refused model. The last return covers a value outside the listed
// kinds.
std::string_view type_name(records::ModelType t) {
  switch (t) {
    case records::ModelType::Whisper: return "Whisper";
    case records::ModelType::StreamingTransducer: return "StreamingTransducer";
    case records::ModelType::OfflineTransducer: return "OfflineTransducer";
  }
  return "Unknown";
}

// "meeting", "subtitles" or "dictation" when one runs.
std::expected<std::optional<std::string>, std::string> busy_mode(AppState& s) {
  // The outer result fails when a slot cannot be locked; an empty inner value means that nothing
  // runs.
  auto meeting = lock(*s.meeting_mode_active);
  if (!meeting) return std::unexpected(meeting.error());
  const bool m = **meeting;
  // Each flag is copied and its lock released before the next is taken, so this function does not
  // hold two slots at once.
  meeting->unlock();
  const bool subtitles = s.subtitles_active.load();
  auto typing = lock(*s.typing_active);
  if (!typing) return std::unexpected(typing.error());
  const bool d = **typing;
  typing->unlock();
  // The order decides which mode is named when several run: with a meeting and dictation both
  // active the answer is "meeting".
  if (m) return std::string("meeting");
  if (subtitles) return std::string("subtitles");
  if (d) return std::string("dictation");
  return std::nullopt;
}

// With "meeting" this gives "Cannot switch model while a meeting is active. Stop it first to save
// your recording."
std::string busy_text(std::string_view mode) {
  return fmt::format("Cannot switch model while a {} is active. Stop it first to save your recording.", mode);
}

// Steps shared by the switch and the reload: the model loaded (or reused) in the pool and a
// new transcriber on it. The old transcriber is gone from here on.
struct Built {
  std::shared_ptr<recognizers::Transcriber> transcriber;
  // The pool's key for the loaded model. It may not be assumed equal to the model's id: pin uses
  // this key for unloading but the id for pinning.
  std::string key;
  bool streaming = true;
};
// This is a coroutine with reference and string_view parameters, so the state, the model and both
// texts must outlive it; the callers pass constants for the texts. missing_prefix and missing_text
// form the error for a model that is not in the pool after loading, and callers recognise that
// case by its ending.
core::Task<std::expected<Built, Failure>> build_transcriber(AppState& s, const ModelInfo& model, bool log_drop,
                                                            std::string_view missing_text, std::string_view missing_prefix) {
  std::shared_ptr<recognizers::TurnDetector> detector;
  {
    // Copied before the old transcriber is taken out, so a failure to lock this slot leaves the
    // old transcriber in place.
    auto d = lock(*s.turn_detector);
    if (!d) co_return std::unexpected(plain(d.error()));
    detector = **d;
  }
  if (log_drop) info("[Model] Dropping old transcriber before creating new one...");
  std::shared_ptr<recognizers::Transcriber> old;
  {
    auto t = lock(*s.transcriber);
    if (!t) co_return std::unexpected(plain(t.error()));
    // Only the exchange happens under the lock. The reference is released after the block, so
    // destroying the transcriber does not hold up other users of the slot. From here until
    // install_model the slot is empty, and it stays empty if the load fails.
    old = std::exchange(**t, nullptr);
  }
  if (old) {
    old.reset();
    if (log_drop) info("[Model] Old transcriber dropped");
  }
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  auto in_pool = co_await recognizers::load_into_pool(s.pool, model, params);
  if (!in_pool) co_return std::unexpected(plain(in_pool.error().message("Failed to load model: ")));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kModelTarget, "[Pool] Reusing cached model: {}", key);
  Built built;
  built.key = key;
  {
    // The load was awaited without this lock, so the model is looked up again by its key. Both the
    // lookup and the pointer it gives are checked; if either is empty, built.transcriber stays
    // null and the check below reports it.
    auto pool = lock(*s.pool);
    if (!pool) co_return std::unexpected(plain(pool.error()));
    auto handle = (*pool)->get_model(key);
    if (handle && *handle) {
      auto recognizer = std::make_shared<recognizers::StreamingRecognizer>(*handle, detector);
      // Must be asked before the recognizer is moved into the transcriber on the next line.
      built.streaming = recognizer->is_streaming();
      built.transcriber = std::make_shared<recognizers::Transcriber>(model, std::move(recognizer));
    }
  }
  if (!built.transcriber) {
    if (log_drop) core::log_info(kModelTarget, "[Model] Failed to create transcriber: {}", missing_text);
    // The fixed text comes last on purpose for the callers, who test the error with ends_with to
    // tell this case from other load failures.
    co_return std::unexpected(Failure{std::string(missing_prefix) + std::string(missing_text), false});
  }
  co_return built;
}

// Puts the new transcriber and the model's id, kind and language into the state.
Void install_model(AppState& s, const ModelInfo& model, const Built& built, bool store_preference) {
  {
    // The slots are locked one after the other, each in its own block. A failed lock returns at
    // once, with the slots before it already holding the new values.
    auto t = lock(*s.transcriber);
    if (!t) return std::unexpected(t.error());
    **t = built.transcriber;
  }
  {
    auto c = lock(s.current_model);
    if (!c) return std::unexpected(c.error());
    **c = model.id;
  }
  {
    auto st = lock(s.is_streaming);
    if (!st) return std::unexpected(st.error());
    **st = built.streaming;
  }
  // True for a selection, which becomes the stored choice; false for a reload, which loads an id
  // already chosen. The settings are unlocked before persist_preferences runs.
  if (store_preference) {
    {
      auto prefs = lock(*s.prefs_models);
      if (!prefs) return std::unexpected(prefs.error());
      (*prefs)->active_model_id = model.id;
    }
    (void)state::persist_preferences(s.preferences());
  }
  auto language = lock(*s.current_model_language);
  if (!language) return std::unexpected(language.error());
  **language = model.language;
  return {};
}

// A streaming model's id is pinned; for any other model the pin is cleared. With free_unused the
// pool is also asked to unload what is unused, given the key of the model just built. Called after
// install_model, so the new transcriber is in place by then.
Void pin(AppState& s, const Built& built, const ModelInfo& model, bool free_unused) {
  auto pool = lock(*s.pool);
  if (!pool) return std::unexpected(pool.error());
  (*pool)->set_pinned_streaming_model(built.streaming ? std::optional<std::string>(model.id) : std::nullopt);
  if (free_unused) {
    const std::size_t freed = (*pool)->unload_unused_models(built.key);
    if (freed > 0) core::log_info(kModelTarget, "[Model] Freed {} unused model(s) from pool", freed);
  }
  return {};
}

// Takes the running speech-model download's handle out and aborts it.
Void abort_running_download(AppState& s) {
  // An empty slot is a success. Unlike cancel_download, this leaves download_path and the files
  // alone.
  auto handle = lock(*s.download_abort_handle);
  if (!handle) return std::unexpected(handle.error());
  if (auto h = std::exchange(**handle, std::nullopt)) h->abort();
  return {};
}

// What the switch had to stop. switch_model fills this through a reference, and select_model reads
// it after a success to know what to start again.
struct SwitchFlags {
  bool service = false;
  bool dictation = false;
};

// Expects the caller to hold model_loading_lock and to keep the arguments alive until the task
// ends. loading_sent tells the caller whether the pages already show a loading state that a
// failure has to end.
core::Task<std::expected<std::string, Failure>> switch_model(ModelContext& ctx, const std::string& id,
                                                             SwitchFlags& flags, bool& loading_sent) {
  AppState& s = *ctx.state;
  auto busy = busy_mode(s);
  if (!busy) co_return std::unexpected(plain(busy.error()));
  // The outer star opens the result, the inner one the optional: a mode that is running refuses
  // the switch here, before anything is stopped or sent.
  if (*busy) co_return std::unexpected(plain(busy_text(**busy)));

  // A session started since the check by code that does not take the loading lock.
  {
    auto meeting = lock(*s.meeting_mode_active);
    if (!meeting) co_return std::unexpected(plain(meeting.error()));
    flags.service = **meeting;
  }
  // Meetings and subtitles both run on the service, so either one is enough to have it stopped
  // here and restarted by select_model.
  flags.service = flags.service || s.subtitles_active.load();
  if (flags.service) {
    info("[Model] UTS is active. Stopping it before model switch...");
    // Awaited to its end before going on, since the transcriber is taken out further down. A
    // failed stop ends the switch while the old model is still in place.
    auto stopped = co_await live::stop_uts_thread(ctx.state);
    if (!stopped) co_return std::unexpected(plain(stopped.error()));
    info("[Model] UTS thread joined.");
  }
  {
    auto typing = lock(*s.typing_active);
    if (!typing) co_return std::unexpected(plain(typing.error()));
    flags.dictation = **typing;
    // Read and cleared under one lock, so no other code can change the flag between the two.
    if (flags.dictation) **typing = false;
  }
  if (flags.dictation) {
    info("[Model] Dictation is active. Stopping it before model switch...");
    {
      auto recorder = lock(*s.recorder);
      if (!recorder) co_return std::unexpected(plain(recorder.error()));
      // The recorder is taken out and stopped while its slot is locked, so other code sees the
      // slot either with the running recorder or empty after the stop.
      if (auto r = std::exchange(**recorder, nullptr)) r->stop();
    }
    // A pause of 100 ms between stopping the recorder and replacing the transcriber. It suspends
    // the coroutine and does not block its thread.
    co_await core::sleep_for(std::chrono::milliseconds(100));
  }

  loading_true(*ctx.events, id);
  // Set together with the event. A failure before this line sends no error event, because the
  // pages have not been told of any loading.
  loading_sent = true;
  // There is one slot for a download's handle, so the earlier download is aborted before this
  // switch may put its own there.
  if (auto aborted = abort_running_download(s); !aborted) co_return std::unexpected(plain(aborted.error()));

  std::optional<ModelInfo> model;
  // The registry is asked on the blocking pool; the model is written by reference into this frame,
  // which waits for it.
  co_await core::blocking([&] { model = ctx.registry->get_model_by_id(id); });
  if (!model) co_return std::unexpected(plain(std::string(kModelNotFound)));
  const std::string display = models::friendly_model_name(model->name);
  core::log_info(kModelTarget, "[Model] SELECTING: '{}' (id: {})", display, id);
  if (model->model_type != records::ModelType::StreamingTransducer) {
    core::log_error(kModelTarget, "[Model] select_model: Rejected incompatible model type: {}",
                    type_name(model->model_type));
    // The pages and the caller get different texts: the event carries kTypeNotSupported, the
    // returned error kOfflineOnly. The true flag keeps select_model from sending a second event.
    loading_error(*ctx.events, id, kTypeNotSupported);
    co_return std::unexpected(Failure{std::string(kOfflineOnly), true});
  }

  bool installed = true;
  co_await core::blocking([&] { installed = ctx.registry->is_downloaded(*model); });
  if (!installed) {
    // No expected size is given here and no existing file is to be replaced, since this branch is
    // reached only when the model is not installed. select_tolva_model fills in both.
    models::ModelFileDownload d{*model, std::nullopt, std::nullopt, false, std::chrono::milliseconds(500)};
    // A lambda coroutine reads its captures from the closure object, not from its own frame. The
    // closure is therefore handed to spawn whole, and not called here with only its task passed
    // on.
    auto body = [events = ctx.events, d = std::move(d)]() -> core::Task<Void> {
      auto task = models::download_model_file(events, d);
      co_return co_await std::move(task);
    };
    auto handle = core::spawn(std::move(body));
    {
      auto slot = lock(*s.download_abort_handle);
      if (!slot) {
        // Without its handle in the slot the download could not be cancelled, so it is aborted and
        // not left running.
        handle.abort();
        co_return std::unexpected(plain(slot.error()));
      }
      **slot = app_state::AbortHandle(handle);
    }
    // Awaited with the slot unlocked, so that cancel_download can take the handle and abort the
    // task. The wait then ends with a join error.
    auto joined = co_await handle.join();
    {
      auto slot = lock(*s.download_abort_handle);
      if (!slot) co_return std::unexpected(plain(slot.error()));
      **slot = std::nullopt;
    }
    // Two levels of failure: no joined value means the task itself was aborted or broke off,
    // handled here; a joined value holding an error means the download ran and reported it,
    // handled below. For a reason "x" the event says "x" and the caller gets "Download task
    // failed: x".
    if (!joined) {
      const std::string why = joined.error().display();
      loading_error(*ctx.events, id, why);
      co_return std::unexpected(Failure{"Download task failed: " + why, true});
    }
    if (!*joined) {
      loading_error(*ctx.events, id, joined->error());
      co_return std::unexpected(Failure{joined->error(), true});
    }
  }

  auto built = co_await build_transcriber(s, *model, true, kLoadedNotInPool, "Failed to load model: ");
  if (!built) {
    // Only this failure gets its event here, with the bare text, while the returned error keeps
    // its prefix. Other build failures are left for select_model to announce with their full text.
    if (built.error().text.ends_with(kLoadedNotInPool)) {
      loading_error(*ctx.events, id, kLoadedNotInPool);
      built.error().state_sent = true;
    }
    co_return std::unexpected(std::move(built.error()));
  }
  // The state is filled before the success events go out, so a page that reacts to "model-changed"
  // finds the new model there.
  if (auto done = install_model(s, *model, *built, true); !done) co_return std::unexpected(plain(done.error()));
  core::log_info(kModelTarget, "[Model] LOADED: {} (id: {})", display, id);
  loading_success(*ctx.events, id, model->language);
  if (auto pinned = pin(s, *built, *model, true); !pinned) co_return std::unexpected(plain(pinned.error()));
  co_return std::string(kSelectSucceeded);
}

}  // namespace

std::optional<ModelContext> model_context(const std::shared_ptr<shell::Shell>& app) {
  auto state = app->state().try_get<AppState>();
  if (!state) return std::nullopt;
  auto registry = app->state().try_get<models::ModelServices>();
  // With no model services registered, the plain installed-model registry is used, so the context
  // always has a registry.
  if (!registry) registry = std::make_shared<models::InstalledModels>();
  ModelContext ctx;
  ctx.state = state;
  ctx.events = app;
  ctx.registry = std::move(registry);
  // The closure holds its own references to the shell and the state, so both live as long as a
  // copy of the context does. select_model accepts a context without this function and then skips
  // the restart.
  ctx.start_service = [app, state]() { return live::start_uts(app, state); };
  return ctx;
}

core::Task<std::expected<std::string, std::string>> select_model(ModelContext ctx, std::string id) {
  // Held until the coroutine ends, restart included, so two selections run one after the other.
  // The context and the id are taken by value because switch_model works on references to them.
  auto held = co_await ctx.state->model_loading_lock.lock();
  SwitchFlags flags;
  bool loading_sent = false;
  auto run = switch_model(ctx, id, flags, loading_sent);
  auto switched = co_await std::move(run);
  if (!switched) {
    // The pages show a loading state from the first event on: every failure after it ends
    // that state, with the error.
    if (loading_sent && !switched.error().state_sent) loading_error(*ctx.events, id, switched.error().text);
    co_return std::unexpected(std::move(switched.error().text));
  }
  if (flags.service) {
    info("[Model] Restarting UTS with new model...");
    // Cleared before the service starts, so that a stop request left set does not meet the new
    // run.
    if (auto stop = lock(*ctx.state->stop_processing)) **stop = false;
    if (ctx.start_service) {
      auto start = ctx.start_service();
      auto started = co_await std::move(start);
      // A failed restart is only logged: the model has been switched by now, and the answer stays
      // a success.
      if (!started) core::log_error(kModelTarget, "[Model] Failed to restart UTS: {}", started.error());
    }
  }
  // Dictation is not restarted here. The event leaves that to whoever listens for it.
  if (flags.dictation) {
    info("[Model] Dictation was active. Emitting restart event...");
    (void)ctx.events->emit_all("restart-dictation", "null");
  }
  co_return std::move(*switched);
}

// Loads an installed model without a selection's other work: it does not take model_loading_lock,
// stop or restart a session, download a file or store the choice in the settings.
core::Task<std::expected<std::string, std::string>> load_transcriber_only(ModelContext ctx, std::string id) {
  AppState& s = *ctx.state;
  core::log_info(kModelTarget, "[Model] load_transcriber_only: Loading model {} (no UTS restart)", id);
  std::optional<ModelInfo> model;
  bool installed = false;
  co_await core::blocking([&] {
    model = ctx.registry->get_model_by_id(id);
    // The file is checked only for a model that was found, since the optional must not be opened
    // when empty. Both questions share one trip to the blocking pool.
    if (model) installed = ctx.registry->is_downloaded(*model);
  });
  if (!model) co_return std::unexpected(std::string(kModelNotFound));
  if (!installed) co_return std::unexpected(fmt::format("Model {} is not downloaded", id));
  auto build = build_transcriber(s, *model, false, kNotInPoolAfterLoading, "Failed to load transcriber: ");
  auto built = co_await std::move(build);
  if (!built) {
    // Only the case of a model missing from the pool is announced to the pages; the other failures
    // reach the caller through the returned text alone.
    if (built.error().text.ends_with(kNotInPoolAfterLoading)) loading_error(*ctx.events, id, kNotInPoolAfterLoading);
    co_return std::unexpected(std::move(built.error().text));
  }
  if (auto done = install_model(s, *model, *built, false); !done) co_return std::unexpected(done.error());
  // The last argument is false, so a reload pins its model but leaves the others in the pool
  // loaded.
  if (auto pinned = pin(s, *built, *model, false); !pinned) co_return std::unexpected(pinned.error());
  core::log_info(kModelTarget, "[Model] Transcriber reloaded successfully for {}", id);
  loading_success(*ctx.events, id, model->language);
  co_return std::string(kTranscriberLoaded);
}

core::Task<std::expected<std::string, std::string>> reload_main_transcriber(ModelContext ctx) {
  std::optional<std::string> id;
  {
    // The model in the state comes first; the stored choice is a fallback for when none has been
    // set there. The id is copied out so that the slot is unlocked before the load.
    auto current = lock(ctx.state->current_model);
    if (!current) co_return std::unexpected(current.error());
    id = **current;
  }
  if (!id) {
    auto prefs = lock(*ctx.state->prefs_models);
    if (!prefs) co_return std::unexpected(prefs.error());
    id = (*prefs)->active_model_id;
  }
  // An empty id in either place counts as no model.
  if (!id || id->empty()) co_return std::unexpected(std::string(kNoModelConfigured));
  auto load = load_transcriber_only(std::move(ctx), *id);
  co_return co_await std::move(load);
}

// Stops the task first and removes its files afterwards, so that the deletion follows the request
// to abort the writer. Empty slots are passed over, and the call then still succeeds.
std::expected<void, std::string> cancel_download(AppState& s) {
  info("[Model] Cancelling download...");
  {
    auto handle = lock(*s.download_abort_handle);
    if (!handle) return std::unexpected(handle.error());
    if (auto h = std::exchange(**handle, std::nullopt)) {
      h->abort();
      info("[Model] Download task aborted");
    }
  }
  auto path_slot = lock(*s.download_path);
  if (!path_slot) return std::unexpected(path_slot.error());
  // Only select_tolva_model records a path in this file. For a download begun by switch_model the
  // slot is not filled, so such a cancel may do no more than abort the task. The slot stays locked
  // while the files go, so a new selection cannot record its path in between.
  if (auto path = std::exchange(**path_slot, std::nullopt)) {
    core::log_info(kModelTarget, "[Model] Cleaning up partial download: \"{}\"", platform::path_bytes(*path));
    // Covers both the final name and the neighbouring name used while downloading. A file that
    // cannot be removed is logged and does not fail the cancel.
    for (const fs::path& p : {*path, models::downloading_sibling(*path)}) {
      std::error_code ec;
      if (!fs::exists(p, ec)) continue;
      if (fs::remove(p, ec) && !ec) {
        core::log_info(kModelTarget, "[Model] Removed \"{}\"", platform::path_bytes(p));
      } else {
        core::log_error(kModelTarget, "[Model] Warning: failed to remove \"{}\": {}", platform::path_bytes(p),
                        core::IoError::from_error_code(ec).display());
      }
    }
  }
  path_slot->unlock();
  info("[Model] Download cancelled successfully");
  return {};
}

namespace {

// Clears the two download slots only while they still describe this download: a newer
// selection may have put its own there meanwhile.
void release_download_slots(AppState& s, const fs::path& own) {
  // lock_or_recover is used because this cleanup returns nothing and so could not report a failed
  // lock.
  auto path = core::lock_or_recover(*s.download_path);
  // If this download's path is a.bin and the slot now holds b.bin, the function leaves, and the
  // handle of the newer download stays untouched. The same happens when cancel_download has
  // already emptied the slot.
  if (*path != std::optional<fs::path>(own)) return;
  *path = std::nullopt;
  // Released before the handle's slot is locked, so the two locks are not held together.
  path.unlock();
  auto handle = core::lock_or_recover(*s.download_abort_handle);
  *handle = std::nullopt;
}

}  // namespace

core::Task<std::expected<void, std::string>> select_tolva_model(ModelContext ctx, TolvaModel model) {
  AppState& s = *ctx.state;
  core::log_info(kModelTarget, "[Model] Tolva model: name={}, id={}, language={}, url={}", model.name, model.model_id,
                 model.language_iso, model.url);
  core::log_info(kModelTarget, "[Model] Selected Tolva Model: '{}' (id: {})", models::friendly_model_name(model.name),
                 model.model_id);
  // Checked before any download is aborted or begun, so a refusal during a session changes
  // nothing.
  auto busy = busy_mode(s);
  if (!busy) co_return std::unexpected(busy.error());
  if (*busy) co_return std::unexpected(busy_text(**busy));
  const bool streaming = models::is_streaming_entry(model);
  std::optional<ModelInfo> entry = models::registry_entry(model);
  if (!entry) co_return std::unexpected(std::string(models::kModelConfigNotFound));
  if (entry->download_url.empty()) co_return std::unexpected(std::string("Model has no download address"));
  // Comes after the checks of the entry, so an entry that cannot be downloaded does not cost the
  // user a download already running.
  if (auto aborted = abort_running_download(s); !aborted) co_return std::unexpected(aborted.error());

  const fs::path final_path = recognizers::final_model_path(*entry);
  bool download = false;
  bool present = false;
  co_await core::blocking([&] {
    present = models::is_downloaded(*entry);
    if (!present) {
      download = true;
    } else if (auto length = models::wrong_size(final_path, model.file_size)) {
      // Suppose 1000 bytes are listed and 400 are found: wrong_size gives 400, and the file is
      // downloaded again with present still true. The log line opens file_size, so it relies on a
      // length being returned only when a size was listed.
      core::log_warn(kModelTarget, "[Model] Integrity check failed for {}: expected {} bytes, found {}. Re-downloading...",
                     model.name, *model.file_size, *length);
      download = true;
    }
  });
  if (download) {
    core::log_info(kModelTarget, "[Model] Downloading: '{}'", models::friendly_model_name(model.name));
    {
      // Recorded before the task starts, so that a cancel knows which files belong to the
      // download.
      auto path = lock(*s.download_path);
      if (!path) co_return std::unexpected(path.error());
      **path = final_path;
    }
    // The listed size goes along, and present tells the download that a file already stands at the
    // final path.
    models::ModelFileDownload d{*entry, model.file_size, std::nullopt, present, std::chrono::milliseconds(500)};
    auto body = [events = ctx.events, d = std::move(d)]() -> core::Task<Void> {
      auto task = models::download_model_file(events, d);
      co_return co_await std::move(task);
    };
    auto handle = core::spawn(std::move(body));
    {
      auto slot = lock(*s.download_abort_handle);
      if (!slot) {
        handle.abort();
        co_return std::unexpected(slot.error());
      }
      **slot = app_state::AbortHandle(handle);
    }
    auto joined = co_await handle.join();
    // Joins both levels of failure, the task's and the download's, because the cleanup is the
    // same; the texts are told apart afterwards.
    if (!joined || !*joined) {
      // Only this download's own files go; the slots only while they are still its own.
      std::error_code ignored;
      if (present) {
        // The file it was to replace is kept: the download failed, not the file.
      } else {
        fs::remove(final_path, ignored);
      }
      // The partial file goes in either case, also when the existing model file is kept.
      fs::remove(models::downloading_sibling(final_path), ignored);
      release_download_slots(s, final_path);
      if (!joined) {
        // A cancel can show up as a cancelled join or as the download's own error. Both are
        // returned as kDownloadCancelled, so the caller has one text to compare with.
        if (joined.error().cancelled()) co_return std::unexpected(std::string(models::kDownloadCancelled));
        co_return std::unexpected("Download task panicked: " + joined.error().display());
      }
      if (joined->error() == models::kDownloadCancelled) co_return std::unexpected(std::string(models::kDownloadCancelled));
      co_return std::unexpected("Failed to download model: " + joined->error());
    }
    info("Download complete");
    if (auto meta = models::write_model_meta(final_path, model, streaming); !meta) {
      // Failing to write the metadata is only logged; the model file is there and the selection
      // goes on.
      core::log_error(kModelTarget, "Warning: Failed to save model metadata: {}", meta.error());
    }
    release_download_slots(s, final_path);
  }
  if (streaming) {
    core::log_info(kModelTarget, "[Model] Model is streaming (streaming={}, name={}). Loading as active model...",
                   model.streaming, model.name);
    // The context is copied and not moved, because its event sink is still needed below.
    // select_model finds the file installed and takes model_loading_lock itself.
    auto select = select_model(ctx, entry->id);
    auto selected = co_await std::move(select);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    // Added only after the model was selected, so a failed selection does not add its language.
    add_supported_language(s.preferences(), model.language_iso);
  } else {
    info("[Model] Model is offline/postprocessed. Skipping active model selection.");
  }
  (void)ctx.events->emit_all("models-updated", "null");
  co_return std::expected<void, std::string>{};
}

// Works in a fixed order: note how the old model is used, install the new file, move the settings
// or the selection over, and delete the old files last. An error on the way returns before the
// deletion. The update is taken by value, which keeps the reference to its new entry valid across
// the waits.
core::Task<std::expected<void, std::string>> apply_model_update(ModelContext ctx, records::ModelUpdate update) {
  AppState& s = *ctx.state;
  const TolvaModel& next = update.new_model;
  core::log_info(kModelTarget, "[Model] apply_model_update: '{}' (v{}) -> '{}' (v{})", update.current_name,
                 update.current_version, next.name, update.new_version);
  const bool streaming = models::is_streaming_entry(next);
  auto old_file = models::model_file_for_stem(update.current_model_id);
  if (!old_file) co_return std::unexpected(std::string(models::kModelConfigNotFound));
  fs::path old_meta = *old_file;
  // The metadata lies beside the model under the same stem: m.bin gives m.meta.json. Only the last
  // extension is replaced, so m-1.2.bin gives m-1.2.meta.json.
  old_meta.replace_extension("meta.json");
  // The update names the bare stem while active_model_id carries the prefix, so it is added before
  // the comparison.
  const std::string old_id = std::string(models::kIdPrefix) + update.current_model_id;
  bool was_active = false;
  bool was_override = false;
  {
    auto prefs = lock(*s.prefs_models);
    if (!prefs) co_return std::unexpected(prefs.error());
    was_active = (*prefs)->active_model_id == std::optional<std::string>(old_id);
  }
  {
    auto general = lock(*s.prefs_general);
    if (!general) co_return std::unexpected(general.error());
    // Both uses are noted before the installation, while the settings still describe the old
    // model.
    was_override = (*general)->offline_model_path_override == platform::path_bytes(*old_file);
  }
  auto install = models::install_model_update(ctx.events, next);
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto new_file = models::model_file_for_stem(next.model_id);
  // An offline model is not selected but referred to by its path in the settings. That path is
  // moved only if it pointed at the old file and the new file can be found.
  if (!streaming && was_override && new_file) {
    {
      auto general = lock(*s.prefs_general);
      if (general) (*general)->offline_model_path_override = platform::path_bytes(*new_file);
    }
    (void)state::persist_preferences(s.preferences());
  }
  if (streaming && was_active) {
    // A failed selection returns here, before the old files are deleted and before the pages are
    // told of a change.
    auto select = select_model(ctx, std::string(models::kIdPrefix) + next.model_id);
    auto selected = co_await std::move(select);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    add_supported_language(s.preferences(), next.language_iso);
  }
  // With an unchanged id the new file has taken the old one's place, and deleting the old path
  // would delete the model just installed. Errors of the deletion are ignored.
  if (next.model_id != update.current_model_id) {
    std::error_code ignored;
    fs::remove(*old_file, ignored);
    fs::remove(old_meta, ignored);
  }
  (void)ctx.events->emit_all("models-updated", "null");
  co_return std::expected<void, std::string>{};
}

// ---- offline and diarization downloads ----

core::Task<std::expected<void, std::string>> download_offline_model(ModelContext ctx, TolvaModel model) {
  AppState& s = *ctx.state;
  info(fmt::format("[Model] download_offline_model: starting for '{}'", model.name));
  auto find = models::find_offline_counterpart(std::move(model));
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Taken now because the counterpart is moved into the installation below, and the path is still
  // needed for the settings.
  const std::string path_text = platform::path_bytes(found->file);
  std::string override_path;
  {
    auto general = lock(*s.prefs_general);
    if (!general) co_return std::unexpected(general.error());
    // Copied under the lock, so the settings are free while the installation is awaited.
    override_path = (*general)->offline_model_path_override;
  }
  auto install = models::install_offline_counterpart(ctx.events, std::move(*found), std::move(override_path));
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // False is not an error: the command ends as a success, with the settings unchanged and no event
  // sent.
  if (!*installed) co_return std::expected<void, std::string>{};
  {
    auto general = lock(*s.prefs_general);
    if (general) {
      (*general)->offline_model_path_override = path_text;
      info(fmt::format("[Model] download_offline_model: offline_model_path_override set to '{}'", path_text));
    }
  }
  (void)state::persist_preferences(s.preferences());
  // The last step, after the override has been saved. Its failure is returned to the caller but
  // does not take the new path back.
  auto vad = models::ensure_offline_vad_model(ctx.events);
  if (auto ready = co_await std::move(vad); !ready) co_return std::unexpected(std::move(ready.error()));
  info("[Model] download_offline_model: complete.");
  co_return std::expected<void, std::string>{};
}

core::Task<std::expected<void, std::string>> download_diarization_model(std::shared_ptr<core::EventSink> events) {
  core::log_info(kSettingsTarget, "[SETTINGS] download_diarization_model: Starting...");
  const fs::path folder = paths::app_data_dir() / "models" / "diarization";
  std::error_code ignored;
  // An error here is not reported on its own; the steps below that need the folder return theirs.
  fs::create_directories(folder, ignored);
  const fs::path model_path = folder / std::string(diarization::kModelFileName);
  // Starts as a success, so the blocking work writes to it only on a failure.
  std::expected<void, std::string> result;
  co_await core::blocking([&] {
    const diarization::ProvisioningSources sources;
    // The runtime comes first, and a failure there returns from the lambda, so the model is not
    // fetched. The prefix of the error tells the caller which of the two failed.
    if (auto rt = diarization::ensure_onnx_runtime(*events, folder, sources); !rt) {
      result = std::unexpected("ONNX Runtime download failed: " + rt.error().display());
      return;
    }
    if (auto m = diarization::ensure_diarization_model(*events, model_path, sources); !m) {
      result = std::unexpected("Diarization model download failed: " + m.error().display());
    }
  });
  if (result) core::log_info(kSettingsTarget, "[SETTINGS] download_diarization_model: Complete!");
  co_return result;
}

}  // namespace kelvra::commands
