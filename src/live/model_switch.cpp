/*
 * Replaces the speech model behind the live modes while the program runs. A switch holds the model
 * loading lock from start to end: it refuses while a mode is active, stops what still runs,
 * fetches missing files, drops the old transcriber, builds a new one on the pooled model, installs
 * it in the state and restarts what it stopped. The reload shares the build, install and pin
 * steps, but downloads nothing and stores no preference. Failures carry their text and whether the
 * pages have heard of them, so that select_model does not report the same one twice.
 */
#include "core/error.hpp"
#include "live/model_switch.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "audio/audio_recorder.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "live/uts.hpp"
#include "models/catalogue.hpp"
#include "models/model_services.hpp"
#include "models/registry.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {
using app_state::AppState;
using recognizers::ModelInfo;

namespace {

constexpr std::string_view kSwitchTarget = models::kModelCommandsLogTarget;

void info(std::string_view text) { core::log_info(kSwitchTarget, "{}", text); }

// ---- events ----

void loading_true(core::EventSink& e, std::string_view id) {
  (void)e.emit_all(events::kModelLoadingState, "{\"loading\":true,\"modelId\":" + core::json_string(id) + "}");
}
void loading_error(core::EventSink& e, std::string_view id, std::string_view error) {
  (void)e.emit_all(events::kModelLoadingState, "{\"loading\":false,\"modelId\":" + core::json_string(id) +
                                              ",\"error\":" + core::json_string(error) + "}");
}
// Two events in this order: the first ends the loading state, the second names the new model and
// its language.
void loading_success(core::EventSink& e, std::string_view id, std::string_view language) {
  (void)e.emit_all(events::kModelLoadingState,
                   "{\"loading\":false,\"modelId\":" + core::json_string(id) + ",\"success\":true}");
  (void)e.emit_all(events::kModelChanged,
                   "{\"modelId\":" + core::json_string(id) + ",\"language\":" + core::json_string(language) + "}");
}

// A failure of the switch, and whether its error state was sent already.
struct Failure {
  // What the caller gets; the text sent to the pages can differ, as for a rejected model type.
  std::string text;
  // True once loading_error has gone out for this failure; select_model then sends none of its
  // own.
  bool state_sent = false;
};
Failure plain(std::string text) { return Failure{std::move(text), false}; }
using Step = std::expected<void, Failure>;

// Without a default label a compiler can warn about an enumerator that has no name here; "Unknown"
// covers a value outside the enumeration.
std::string_view type_name(records::ModelType t) {
  switch (t) {
    case records::ModelType::Whisper: return "Whisper";
    case records::ModelType::StreamingTransducer: return "StreamingTransducer";
    case records::ModelType::OfflineTransducer: return "OfflineTransducer";
  }
  return "Unknown";
}

// "meeting", "subtitles" or "dictation" when one runs.
core::TextResult<std::optional<std::string>> busy_mode(AppState& s) {
  // Each flag is copied under its own lock, released before the next one is taken, so the locks
  // are not held together. The answer is a snapshot: a mode can start right after it.
  auto meeting = core::lock_or_text(*s.meeting_mode_active);
  if (!meeting) return std::unexpected(meeting.error());
  const bool m = **meeting;
  meeting->unlock();
  const bool subtitles = s.subtitles_active.load();
  auto typing = core::lock_or_text(*s.typing_active);
  if (!typing) return std::unexpected(typing.error());
  const bool d = **typing;
  typing->unlock();
  // The order decides which name is given when several run: with a meeting and dictation both
  // active the answer is "meeting".
  if (m) return std::string("meeting");
  if (subtitles) return std::string("subtitles");
  if (d) return std::string("dictation");
  return std::nullopt;
}

std::string busy_text(std::string_view mode) {
  return fmt::format("Cannot switch model while a {} is active. Stop it first to save your recording.", mode);
}

// Steps shared by the switch and the reload: the model loaded (or reused) in the pool and a
// new transcriber on it. The old transcriber is gone from here on.
struct Built {
  std::shared_ptr<recognizers::Transcriber> transcriber;
  std::string key;
  bool streaming = true;
};

// Takes the transcriber out of its slot and lets it go.
Step drop_transcriber(AppState& s, bool log_drop) {
  if (log_drop) info("[Model] Dropping old transcriber before creating new one...");
  // Declared outside the lock's block, so that the old transcriber is destroyed after the lock is
  // released and nobody waits on the slot meanwhile.
  std::shared_ptr<recognizers::Transcriber> old;
  {
    auto t = core::lock_or_text(*s.transcriber);
    if (!t) return std::unexpected(plain(t.error()));
    // From here the slot holds null until install_model fills it; whoever reads it in between must
    // cope with an empty pointer.
    old = std::exchange(**t, nullptr);
  }
  if (old) {
    // Gives up this reference; a holder of another copy keeps the object alive until it lets go
    // too.
    old.reset();
    if (log_drop) info("[Model] Old transcriber dropped");
  }
  return {};
}

core::Task<std::expected<Built, Failure>> build_transcriber(AppState& s, const ModelInfo& model, bool log_drop,
                                                            std::string_view missing_text, std::string_view missing_prefix) {
  // The detector is copied as a shared pointer under a short lock, since no lock should stay held
  // across the loading below.
  std::shared_ptr<recognizers::TurnDetector> detector;
  {
    auto d = core::lock_or_text(*s.turn_detector);
    if (!d) co_return std::unexpected(plain(d.error()));
    detector = **d;
  }
  // The old transcriber goes before the load, so the slot does not keep it alive beside the new
  // model. Any failure after this step leaves the slot empty.
  if (auto dropped = drop_transcriber(s, log_drop); !dropped) co_return std::unexpected(std::move(dropped.error()));
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  auto in_pool = co_await recognizers::load_into_pool(s.pool, model, params);
  if (!in_pool) co_return std::unexpected(plain(in_pool.error().message("Failed to load model: ")));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kSwitchTarget, "[Pool] Reusing cached model: {}", key);
  Built built;
  built.key = key;
  {
    // The load returned a key, not the model, so the handle is looked up under the pool's lock and
    // may be absent by now.
    auto pool = core::lock_or_text(*s.pool);
    if (!pool) co_return std::unexpected(plain(pool.error()));
    auto handle = (*pool)->get_model(key);
    // Both a lookup without a result and an empty handle leave built.transcriber null, which is
    // reported below.
    if (handle && *handle) {
      auto recognizer = std::make_shared<recognizers::StreamingRecognizer>(*handle, detector);
      // Read before the recognizer is moved into the transcriber on the next line.
      built.streaming = recognizer->is_streaming();
      built.transcriber = std::make_shared<recognizers::Transcriber>(model, std::move(recognizer));
    }
  }
  if (!built.transcriber) {
    if (log_drop) core::log_info(kSwitchTarget, "[Model] Failed to create transcriber: {}", missing_text);
    // The prefix comes first and the missing text last, because the callers recognise this failure
    // by the end of its text.
    co_return std::unexpected(Failure{std::string(missing_prefix) + std::string(missing_text), false});
  }
  co_return built;
}

// Puts the new transcriber and the model's id, kind and language into the state.
core::TextResult<> install_model(AppState& s, const ModelInfo& model, const Built& built, bool store_preference) {
  {
    // Each slot is locked and released in turn, so a reader can briefly see the new transcriber
    // beside the old model id. When a lock fails, the slots set before it keep their new values.
    auto t = core::lock_or_text(*s.transcriber);
    if (!t) return std::unexpected(t.error());
    **t = built.transcriber;
  }
  {
    auto c = core::lock_or_text(s.current_model);
    if (!c) return std::unexpected(c.error());
    **c = model.id;
  }
  {
    auto st = core::lock_or_text(s.is_streaming);
    if (!st) return std::unexpected(st.error());
    **st = built.streaming;
  }
  // True for a switch the user chose, false for a reload. The lock on the preferences is released
  // before they are gathered and saved, and a failed save does not fail the switch: the choice
  // still holds in memory.
  if (store_preference) {
    {
      auto prefs = core::lock_or_text(*s.prefs_models);
      if (!prefs) return std::unexpected(prefs.error());
      (*prefs)->active_model_id = model.id;
    }
    (void)state::persist_preferences(s.preferences());
  }
  auto language = core::lock_or_text(*s.current_model_language);
  if (!language) return std::unexpected(language.error());
  **language = model.language;
  return {};
}

// Pins a streaming model by its id and clears the pin for any other kind. With free_unused the
// pool is then asked to unload unused models, and is given the new model's key, which differs from
// the id used for the pin.
core::TextResult<> pin(AppState& s, const Built& built, const ModelInfo& model, bool free_unused) {
  auto pool = core::lock_or_text(*s.pool);
  if (!pool) return std::unexpected(pool.error());
  (*pool)->set_pinned_streaming_model(built.streaming ? std::optional<std::string>(model.id) : std::nullopt);
  if (free_unused) {
    const std::size_t freed = (*pool)->unload_unused_models(built.key);
    if (freed > 0) core::log_info(kSwitchTarget, "[Model] Freed {} unused model(s) from pool", freed);
  }
  return {};
}

// Which live modes the switch stopped, to start again after it.
struct SwitchFlags {
  // Stands for a meeting and for subtitles alike: both are stopped and started again as the one
  // live service.
  bool service = false;
  bool dictation = false;
};

// Stops the live service (a session started since the busy check by code that does not take
// the loading lock) and dictation, remembering which ran.
core::Task<Step> stop_live_modes(ModelContext& ctx, SwitchFlags& flags) {
  AppState& s = *ctx.state;
  {
    auto meeting = core::lock_or_text(*s.meeting_mode_active);
    if (!meeting) co_return std::unexpected(plain(meeting.error()));
    flags.service = **meeting;
  }
  // Subtitles run on the same service, so either flag is enough to stop it.
  flags.service = flags.service || s.subtitles_active.load();
  if (flags.service) {
    info("[Model] UTS is active. Stopping it before model switch...");
    // Awaited to its end, so the processing thread no longer runs when the model is replaced.
    auto stopped = co_await stop_uts_thread(ctx.state);
    if (!stopped) co_return std::unexpected(plain(stopped.error()));
    info("[Model] UTS thread joined.");
  }
  {
    auto typing = core::lock_or_text(*s.typing_active);
    if (!typing) co_return std::unexpected(plain(typing.error()));
    flags.dictation = **typing;
    // Cleared under the same lock that read it, so no other thread can change the flag between the
    // two.
    if (flags.dictation) **typing = false;
  }
  if (flags.dictation) {
    info("[Model] Dictation is active. Stopping it before model switch...");
    {
      auto recorder = core::lock_or_text(*s.recorder);
      if (!recorder) co_return std::unexpected(plain(recorder.error()));
      // The recorder is taken out of the slot before it is stopped; an empty slot is skipped.
      if (auto r = std::exchange(**recorder, nullptr)) r->stop();
    }
    // The recorder's lock is released before this pause, so nobody waits on it for the 100 ms.
    co_await core::sleep_for(std::chrono::milliseconds(100));
  }
  co_return Step{};
}

// The model's files, downloaded when they are not installed; a failed download has sent its
// error state.
core::Task<Step> fetch_if_missing(ModelContext& ctx, const ModelInfo& model, const std::string& id) {
  AppState& s = *ctx.state;
  bool installed = true;
  // The check runs on the blocking pool; it may write to the local by reference because this
  // coroutine waits for it.
  co_await core::blocking([&] { installed = ctx.registry->is_downloaded(model); });
  if (installed) co_return Step{};
  models::ModelFileDownload d{model, std::nullopt, std::nullopt, false, std::chrono::milliseconds(500)};
  auto run = run_model_download(s, ctx.events, std::move(d));
  auto ran = co_await std::move(run);
  // Three results are nested here. This outer one fails when the abort handle could not be stored;
  // the next tells whether the task ran to its end; the innermost is the download's own result.
  if (!ran) co_return std::unexpected(plain(std::move(ran.error())));
  {
    // The task is over, so its handle is taken out: a later abort must not find a finished
    // download.
    auto slot = core::lock_or_text(*s.download_abort_handle);
    if (!slot) co_return std::unexpected(plain(slot.error()));
    **slot = std::nullopt;
  }
  const auto& joined = *ran;
  if (!joined) {
    const std::string why = joined.error().display();
    // The pages get the bare reason, the caller the same reason behind a prefix; the flag keeps
    // select_model from sending it again.
    loading_error(*ctx.events, id, why);
    co_return std::unexpected(Failure{"Download task failed: " + why, true});
  }
  if (!*joined) {
    loading_error(*ctx.events, id, joined->error());
    co_return std::unexpected(Failure{joined->error(), true});
  }
  co_return Step{};
}

// The installed model loaded, made the current and the active one, and pinned in the pool.
core::Task<Step> load_selected(ModelContext& ctx, const ModelInfo& model, const std::string& id) {
  AppState& s = *ctx.state;
  auto build = build_transcriber(s, model, true, kLoadedNotInPool, "Failed to load model: ");
  auto built = co_await std::move(build);
  if (!built) {
    // The text arrives as "Failed to load model: " plus this constant, hence the comparison at the
    // end. The pages get the constant without the prefix.
    if (built.error().text.ends_with(kLoadedNotInPool)) {
      loading_error(*ctx.events, id, kLoadedNotInPool);
      built.error().state_sent = true;
    }
    co_return std::unexpected(std::move(built.error()));
  }
  // Installed before the success events, so that a page asking for the current model on "changed"
  // finds the new one.
  if (auto done = install_model(s, model, *built, true); !done) co_return std::unexpected(plain(done.error()));
  core::log_info(kSwitchTarget, "[Model] LOADED: {} (id: {})", models::friendly_model_name(model.name), id);
  loading_success(*ctx.events, id, model.language);
  if (auto pinned = pin(s, *built, model, true); !pinned) co_return std::unexpected(plain(pinned.error()));
  co_return Step{};
}

core::Task<std::expected<std::string, Failure>> switch_model(ModelContext& ctx, const std::string& id,
                                                             SwitchFlags& flags, bool& loading_sent) {
  AppState& s = *ctx.state;
  // Comes before the loading event and before anything is stopped, so a refusal leaves the modes
  // and the pages as they were.
  if (auto idle = refuse_while_recording(s); !idle) co_return std::unexpected(plain(std::move(idle.error())));
  auto stop = stop_live_modes(ctx, flags);
  if (auto stopped = co_await std::move(stop); !stopped) co_return std::unexpected(std::move(stopped.error()));

  loading_true(*ctx.events, id);
  // Set through the reference right after the event; from here on select_model has a loading state
  // to close on failure.
  loading_sent = true;
  // An earlier download is cancelled first, since the one slot for an abort handle is about to be
  // needed for this switch.
  if (auto aborted = abort_running_download(s); !aborted) co_return std::unexpected(plain(aborted.error()));

  std::optional<ModelInfo> model;
  co_await core::blocking([&] { model = ctx.registry->get_model_by_id(id); });
  if (!model) co_return std::unexpected(plain(std::string(kModelNotFound)));
  core::log_info(kSwitchTarget, "[Model] SELECTING: '{}' (id: {})", models::friendly_model_name(model->name), id);
  // Streaming transducers alone pass; Whisper and OfflineTransducer models end here, before any
  // download. The pages and the caller get different texts.
  if (model->model_type != records::ModelType::StreamingTransducer) {
    core::log_error(kSwitchTarget, "[Model] select_model: Rejected incompatible model type: {}", type_name(model->model_type));
    loading_error(*ctx.events, id, kTypeNotSupported);
    co_return std::unexpected(Failure{std::string(kOfflineOnly), true});
  }
  auto fetch = fetch_if_missing(ctx, *model, id);
  if (auto fetched = co_await std::move(fetch); !fetched) co_return std::unexpected(std::move(fetched.error()));
  auto load = load_selected(ctx, *model, id);
  if (auto loaded = co_await std::move(load); !loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::string(kSelectSucceeded);
}

// Starts again what the switch stopped: the live service, and dictation through the pages.
core::Task<void> restart_live_modes(ModelContext& ctx, const SwitchFlags& flags) {
  if (flags.service) {
    info("[Model] Restarting UTS with new model...");
    // The stop flag must be down before the service starts, or the new processing thread would
    // take the old request for its own.
    if (auto stop = core::lock_or_text(*ctx.state->stop_processing)) **stop = false;
    // The function may be empty, in which case the service stays stopped. A failed restart is
    // logged and the switch still counts as done.
    if (ctx.start_service) {
      auto start = ctx.start_service();
      auto started = co_await std::move(start);
      if (!started) core::log_error(kSwitchTarget, "[Model] Failed to restart UTS: {}", started.error());
    }
  }
  // Dictation is not started from here: its flag was cleared by the stop, and the pages start it
  // when they hear this event.
  if (flags.dictation) {
    info("[Model] Dictation was active. Emitting restart event...");
    (void)ctx.events->emit_all(events::kRestartDictation, "null");
  }
}

}  // namespace

std::optional<ModelContext> model_context(const std::shared_ptr<shell::Shell>& app) {
  auto state = app->state().try_get<AppState>();
  if (!state) return std::nullopt;
  auto registry = app->state().try_get<models::ModelServices>();
  // The application state is required, the model registry is not: without a registered one the
  // installed models are used.
  if (!registry) registry = std::make_shared<models::InstalledModels>();
  ModelContext ctx;
  ctx.state = state;
  ctx.events = app;
  ctx.registry = std::move(registry);
  // Captured by value, so the shell and the state live as long as a copy of this function does.
  ctx.start_service = [app, state]() { return start_uts(app, state); };
  return ctx;
}

core::TextResult<> refuse_while_recording(AppState& s) {
  auto busy = busy_mode(s);
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return std::unexpected(busy_text(**busy));
  return {};
}

core::TextResult<> abort_running_download(AppState& s) {
  auto handle = core::lock_or_text(*s.download_abort_handle);
  if (!handle) return std::unexpected(handle.error());
  // Emptying the slot first means the same handle is not aborted twice; with no download running
  // this succeeds and does nothing.
  if (auto h = std::exchange(**handle, std::nullopt)) h->abort();
  return {};
}

core::Task<core::TextResult<core::JoinResult<core::TextResult<>>>> run_model_download(
    AppState& s, std::shared_ptr<core::EventSink> events, models::ModelFileDownload download) {
  // The task owns its event sink and download description, so it does not depend on this
  // coroutine's parameters.
  auto body = [events = std::move(events), d = std::move(download)]() -> core::Task<core::TextResult<>> {
    auto task = models::download_model_file(events, d);
    co_return co_await std::move(task);
  };
  // Spawned rather than awaited directly, because that gives a handle through which
  // abort_running_download can cancel it.
  auto handle = core::spawn(std::move(body));
  {
    auto slot = core::lock_or_text(*s.download_abort_handle);
    if (!slot) {
      // A download whose handle could not be stored could not be cancelled later, so it is ended
      // at once.
      handle.abort();
      co_return std::unexpected(slot.error());
    }
    **slot = app_state::AbortHandle(handle);
  }
  // The slot's lock is released by now; held across the join it would block the very abort this
  // handle is for. Clearing the slot afterwards is left to the caller.
  auto joined = co_await handle.join();
  co_return joined;
}

core::Task<core::TextResult<std::string>> select_model(ModelContext ctx, std::string id) {
  // Held until this coroutine returns, the restart included, so a second switch waits and then
  // starts from the state the first one left.
  auto held = co_await ctx.state->model_loading_lock.lock();
  SwitchFlags flags;
  bool loading_sent = false;
  // The id, the flags and loading_sent are passed by reference; they live in this frame, which
  // outlasts the awaited switch.
  auto run = switch_model(ctx, id, flags, loading_sent);
  auto switched = co_await std::move(run);
  if (!switched) {
    // The pages show a loading state from the first event on: every failure after it ends
    // that state, with the error.
    if (loading_sent && !switched.error().state_sent) loading_error(*ctx.events, id, switched.error().text);
    co_return std::unexpected(std::move(switched.error().text));
  }
  auto restart = restart_live_modes(ctx, flags);
  co_await std::move(restart);
  co_return std::move(*switched);
}

core::Task<core::TextResult<>> switch_speech_model(std::weak_ptr<shell::Shell> weak, std::string id) {
  // Locked once; this reference keeps the shell alive for the rest of the switch.
  auto app = weak.lock();
  if (!app) co_return std::unexpected(std::string("the window shell is gone"));
  auto ctx = model_context(app);
  if (!ctx) co_return std::unexpected(std::string("the application state is not registered"));
  auto task = select_model(std::move(*ctx), std::move(id));
  auto selected = co_await std::move(task);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return core::TextResult<>{};
}

core::Task<core::TextResult<std::string>> load_transcriber_only(ModelContext ctx, std::string id) {
  AppState& s = *ctx.state;
  core::log_info(kSwitchTarget, "[Model] load_transcriber_only: Loading model {} (no UTS restart)", id);
  std::optional<ModelInfo> model;
  bool installed = false;
  // Both questions go to the blocking pool in one trip, and installed stays false for an unknown
  // id, which is told apart below.
  co_await core::blocking([&] {
    model = ctx.registry->get_model_by_id(id);
    if (model) installed = ctx.registry->is_downloaded(*model);
  });
  if (!model) co_return std::unexpected(std::string(kModelNotFound));
  if (!installed) co_return std::unexpected(fmt::format("Model {} is not downloaded", id));
  auto build = build_transcriber(s, *model, false, kNotInPoolAfterLoading, "Failed to load transcriber: ");
  auto built = co_await std::move(build);
  if (!built) {
    if (built.error().text.ends_with(kNotInPoolAfterLoading)) loading_error(*ctx.events, id, kNotInPoolAfterLoading);
    co_return std::unexpected(std::move(built.error().text));
  }
  // False: the stored preference is left alone.
  if (auto done = install_model(s, *model, *built, false); !done) co_return std::unexpected(done.error());
  // False: other models stay in the pool.
  if (auto pinned = pin(s, *built, *model, false); !pinned) co_return std::unexpected(pinned.error());
  core::log_info(kSwitchTarget, "[Model] Transcriber reloaded successfully for {}", id);
  loading_success(*ctx.events, id, model->language);
  co_return std::string(kTranscriberLoaded);
}

core::Task<core::TextResult<std::string>> reload_main_transcriber(ModelContext ctx) {
  std::optional<std::string> id;
  {
    auto current = core::lock_or_text(ctx.state->current_model);
    if (!current) co_return std::unexpected(current.error());
    // Copied, so the lock is not held while the model loads.
    id = **current;
  }
  // The model in use comes first; the stored preference answers when none has been set yet, and an
  // empty id counts as no model.
  if (!id) {
    auto prefs = core::lock_or_text(*ctx.state->prefs_models);
    if (!prefs) co_return std::unexpected(prefs.error());
    id = (*prefs)->active_model_id;
  }
  if (!id || id->empty()) co_return std::unexpected(std::string(kNoModelConfigured));
  // Moving the context is fine here, as the id is a local copy and not part of it.
  auto load = load_transcriber_only(std::move(ctx), *id);
  co_return co_await std::move(load);
}

}  // namespace kelvra::live
