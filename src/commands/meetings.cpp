/*
 * Serves the meeting commands of the pages and readies the speech model before a meeting. A table
 * leads each command name to its handler; except for the toggle, a handler first fetches the
 * application state and rejects the call when there is none. The work itself goes to the live
 * functions or to prepare_meeting_mode, and the outcome goes back through the call's resolver. The
 * handlers that wait are coroutines, which keep what they fetched alive in their own frame until
 * the awaited task ends. A preparation holds the model-loading lock from start to end, so
 * preparations run one after another.
 */
#include "commands/meetings.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "automation/pipeline_store.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "json/record.hpp"
#include "live/meeting.hpp"
#include "models/model_services.hpp"
#include "records/pipeline.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"

namespace kelvra::commands {

namespace {

constexpr std::string_view T = kMeetingCommandsTarget;

// Milliseconds since the Unix epoch; a clock before the epoch counts as 0.
std::int64_t now_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

core::Task<core::TextResult<std::string>> prepare_meeting_mode(MeetingPreparation c) {
  // These wall-clock stamps serve the log lines only; no decision rests on them.
  const auto t0 = now_millis();
  core::log_info(T, "[MEETING] [{}] prepare_meeting_mode called, waiting for lock...", t0);
  // The guard lives in the coroutine's frame, so each co_return below releases the lock. The model
  // id is read only after this wait, so a change made by an earlier holder is seen.
  auto held = co_await c.model_loading_lock.lock();
  const auto t1 = now_millis();
  core::log_info(T, "[MEETING] [{}] Lock acquired (waited {}ms)", t1, t1 - t0);
  core::log_info(T, "{}", "[MEETING] Preparing meeting mode (pre-loading model into pool)...");

  // The id is copied out in a scope of its own, so that the slot's lock is gone before the
  // co_await of the load; held across it, the lock would block other users of the slot for the
  // whole load.
  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_text(c.current_model, "current_model");
    if (!current) co_return std::unexpected(std::move(current.error()));
    model_id = *current.value();
  }
  if (!model_id) co_return std::unexpected(std::string(kNoModelForMeeting));
  std::optional<recognizers::ModelInfo> model;
  // Without model services the lookup is skipped and the id ends in the same "not found" answer as
  // an unknown one.
  if (c.models != nullptr) model = c.models->get_model_by_id(*model_id);
  if (!model) co_return std::unexpected(fmt::format("Model '{}' not found", *model_id));

  const records::StreamingParams params = state::streaming_params_from_prefs(c.preferences);
  const auto t2 = now_millis();
  core::log_info(T, "[MEETING] [{}] Loading model into pool...", t2);
  const recognizers::ModelInfo& entry = *model;
  auto in_pool = co_await recognizers::load_into_pool(c.pool, entry, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to pre-load model: "));
  if (in_pool->reused) core::log_info(T, "[Pool] Reusing cached model: {}", in_pool->key);
  const auto t3 = now_millis();
  // Counted from t2, so the wait for the lock is left out: with t0=1000, t1=1400, t2=1410 and
  // t3=3410 this logs 2000ms.
  core::log_info(T, "[MEETING] [{}] Model loaded into pool. Total prepare time: {}ms", t3, t3 - t2);
  co_return fmt::format("Meeting mode ready: {}", *model_id);
}

// ---- routes ----

namespace {

constexpr std::string_view kNoAppState = "the application state is not registered";

core::Task<void> h_start_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) co_return reject(inv.resolver, kNoAppState);
  auto started = co_await live::start_meeting_recording(app, st);
  if (!started) co_return reject(inv.resolver, started.error());
  answer_string(inv.resolver, *started);
}

core::Task<void> h_stop_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) co_return reject(inv.resolver, kNoAppState);
  auto stopped = co_await live::stop_meeting_recording(app, st);
  answer(inv.resolver, stopped);
}

core::Task<void> h_toggle_meeting_recording(std::shared_ptr<shell::Shell> app, shell::Invocation inv,
                                            nlohmann::json) {
  // No state is looked up here: the callee gets just the shell.
  auto toggled = co_await live::toggle_meeting_recording(app);
  answer(inv.resolver, toggled);
}

core::Task<void> h_prepare_meeting_mode(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto st = app->state().try_get<app_state::AppState>();
  if (!st) co_return reject(inv.resolver, kNoAppState);
  auto models = app->state().try_get<models::ModelServices>();
  // The context holds references into st and a bare pointer from models. Both locals must outlive
  // the co_await below, so neither may be moved away or narrowed in scope.
  MeetingPreparation context{st->model_loading_lock, st->current_model, st->pool, st->preferences(), models.get()};
  auto task = prepare_meeting_mode(context);
  auto prepared = co_await std::move(task);
  if (!prepared) co_return reject(inv.resolver, prepared.error());
  answer_string(inv.resolver, *prepared);
}

void h_get_meeting_transcripts(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // The first star opens the checked result, the second the pointer inside it.
  answer(c.resolver, live::get_meeting_transcripts(**st));
}

void h_unload_meeting_mode(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, live::unload_meeting_mode(**st));
}

// The built-in pipelines a meeting may queue, each with whether it can run now: one that needs
// a language model cannot while no performance profile selects one.
void h_get_available_meeting_pipelines(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  const std::string profile = core::lock_or_recover(*(*st)->prefs_general)->performance_profile;
  // This guard stays until the handler returns, whereas the locks on the profile and on the
  // pipeline list last for one statement each, as both values are copied.
  auto store = core::lock_or_text(*(*st)->pipeline_store);
  if (!store) return reject(c.resolver, "Pipeline store lock error: " + store.error());
  const std::vector<records::Pipeline> pipelines = *core::lock_or_recover(*(*store)->pipelines);
  // Each option's keys in the record's order: pipeline (in its field order), available, reason.
  std::string text = "[";
  for (const auto& pipeline : pipelines) {
    if (!pipeline.is_builtin || pipeline.id == "builtin-translate") continue;
    // With profile "off", a pipeline with an enabled language-model step gives false; with another
    // profile it gives true, and one without such a step gives true under either.
    const bool available = !(records::has_enabled_llm_step(pipeline) && profile == "off");
    // A size of 1 means that only the bracket is there, so skipped pipelines leave no stray comma
    // and an empty selection gives "[]".
    if (text.size() > 1) text += ",";
    text += "{\"pipeline\":" + json::to_compact(pipeline) + ",\"available\":" + (available ? "true" : "false") +
            ",\"reason\":" +
            (available ? std::string("null")
                       : core::json_string("This pipeline requires an AI model. Go to Settings \u2192 AI to select a "
                                           "performance profile.")) +
            "}";
  }
  text += "]";
  c.resolver.resolve(std::move(text));
}

// Whether a meeting is recording now, for a page opened or reloaded during one.
void h_is_meeting_mode_active(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  bool active = *core::lock_or_recover((*st)->meeting_mode_active);
  answer(c.resolver, active);
}

// The kind must fit the handler's signature: the Async handlers are coroutines taking shell,
// invocation and arguments, the Sync and Dispatcher ones take a Call.
const Route kMeetingsRoutes[] = {
    {"get_meeting_transcripts", CommandKind::Sync, &h_get_meeting_transcripts},
    {"is_meeting_mode_active", CommandKind::Sync, &h_is_meeting_mode_active},
    {"unload_meeting_mode", CommandKind::Sync, &h_unload_meeting_mode},
    {"prepare_meeting_mode", CommandKind::Async, &h_prepare_meeting_mode},
    {"start_meeting_recording", CommandKind::Async, &h_start_meeting_recording},
    {"stop_meeting_recording", CommandKind::Async, &h_stop_meeting_recording},
    {"toggle_meeting_recording", CommandKind::Async, &h_toggle_meeting_recording},
    {"get_available_meeting_pipelines", CommandKind::Dispatcher, &h_get_available_meeting_pipelines},
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the program.
std::span<const Route> meetings_routes() { return kMeetingsRoutes; }

}  // namespace kelvra::commands
