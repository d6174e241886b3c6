#include "app/idle_housekeeping.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "app/memory.hpp"
#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "diarization/diarization_stream.hpp"
#include "live/mode_ui.hpp"
#include "llm/llm_engine.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "recognizers/turn_detector.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {
namespace {

using std::chrono::steady_clock;

// Whole seconds from then to now; a time in the future counts as none.
std::int64_t whole_seconds_since(steady_clock::time_point then, steady_clock::time_point now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// A hidden toast holds a whole web view; the next dictation creates it again.
void destroy_hidden_toast(const std::weak_ptr<shell::Shell>& weak) {
  auto app = weak.lock();
  if (!app) return;
  auto toast = app->get_window(live::kToastLabel);
  if (!toast) return;
  auto visible = toast->is_visible();
  if (!visible || *visible) return;
  if (toast->destroy()) core::log_info(core::kRootTarget, "[MEMORY] Destroyed idle toast window to free WebView memory");
}

// Takes an optional object out of its slot with a plain lock and releases it after the
// lock; a poisoned slot is skipped without a word.
template <class T>
void release_from_slot(const core::SharedSlot<std::shared_ptr<T>>& slot, std::string_view message) {
  std::shared_ptr<T> taken;
  {
    auto guard = core::lock_or_err(slot);
    if (!guard || !**guard) return;
    core::log_info(core::kRootTarget, "{}", message);
    taken = std::move(**guard);
  }
  taken.reset();
}

void release_after_last_live_stream(const SpeechIdleInputs& in, recognizers::TranscriberPool& pool) {
  if (auto app = in.app.lock()) (void)app->emit_all(events::kModelUnloaded, "null");
  release_from_slot(in.turn_detector, "[ASR] Turn detector unloaded (memory optimization)");
  release_from_slot(in.diarizer, "[ASR] Diarizer unloaded (memory optimization)");
  release_from_slot(in.transcriber, "[ASR] Standalone transcriber unloaded (memory optimization)");
  // The selection stays: only the selected model's loaded recognizer goes, so that the next
  // recording loads it again instead of failing for want of a selected model.
  if (!in.state) return;
  auto current = core::lock_or_err(in.state->current_model);
  if (!current || !**current) return;
  (void)pool.release_pinned_model();
  core::log_info(core::kRootTarget, "[ASR] Current model reference cleared");
}

template <class F>
void loop(std::stop_token stop, F pass) {
  for (;;) {
    core::sleep_thread(kIdlePassPeriod);
    if (stop.stop_requested()) return;
    pass();
  }
}

}  // namespace

SpeechIdleInputs SpeechIdleInputs::from(std::weak_ptr<shell::Shell> app, const std::shared_ptr<app_state::AppState>& state) {
  return SpeechIdleInputs{std::move(app), state, state->prefs_models, state->pool, state->turn_detector, state->diarizer,
                          state->transcriber};
}

LlmIdleInputs LlmIdleInputs::from(const app_state::AppState& state) {
  return LlmIdleInputs{state.prefs_models, state.llm_engine, state.llm_last_activity, state.llm_loaded_model_id};
}

void memory_housekeeping_pass(const SpeechIdleInputs& in) {
  destroy_hidden_toast(in.app);

  const std::uint32_t minutes = core::lock_or_recover(in.prefs_models)->asr_idle_timeout_minutes;
  if (minutes == 0) return;
  const std::int64_t limit = static_cast<std::int64_t>(minutes) * 60;

  auto pool = core::lock_or_recover(in.pool);
  if (pool->stream_count() > 0 || pool->model_count() > 0) {
    core::log_info(core::kRootTarget, "[ASR Idle Check] timeout={}min, streams={}, models={}", minutes,
                   pool->stream_count(), pool->model_count());
  }

  const auto now = core::clock().now();
  std::vector<std::string> idle;
  bool live_before = false;
  for (const auto& s : pool->streams()) {
    if (!s.background) live_before = true;
    if (s.last_activity && whole_seconds_since(*s.last_activity, now) > limit) idle.push_back(s.name);
  }
  for (const auto& name : idle) {
    core::log_info(core::kRootTarget, "[Pool] Releasing idle stream '{}' - {} minute inactivity timeout", name, minutes);
    (void)pool->remove_stream(name);
  }

  const std::size_t unloaded = pool->unload_unused_models(std::nullopt);
  if (unloaded == 0) return;
  core::log_info(core::kRootTarget, "[Pool] Cleaned up {} unused model(s)", unloaded);

  // Only when the last live stream has just gone and no stream at all is left: a running
  // automation job may still need the detector, the diarizer and the transcriber.
  if (live_before && pool->stream_count() == 0) release_after_last_live_stream(in, *pool);

  collect_memory("model unload");
}

void llm_idle_unload_pass(const LlmIdleInputs& in) {
  const std::uint32_t minutes = core::lock_or_recover(in.prefs_models)->llm_idle_timeout_minutes;
  if (minutes == 0) return;

  std::int64_t elapsed = 0;
  {
    auto last = core::lock_or_recover(in.llm_last_activity);
    if (!*last) return;
    elapsed = whole_seconds_since(**last, core::clock().now());
  }
  if (elapsed <= static_cast<std::int64_t>(minutes) * 60) return;

  // A use that renewed the activity time since the look above is unloaded all the same.
  auto engine = core::lock_or_recover(in.llm_engine);
  std::shared_ptr<llm::LlmEngine> released;
  if (*engine) {
    core::log_info(core::kRootTarget, "[LLM] Engine unloaded - {} minute inactivity timeout", minutes);
    released = std::move(*engine);
    released.reset();
  }
  core::lock_or_recover(in.llm_last_activity)->reset();
  core::lock_or_recover(in.llm_loaded_model_id)->reset();
  collect_memory("llm unload");
}

void memory_housekeeping_loop(SpeechIdleInputs in, std::stop_token stop) {
  loop(std::move(stop), [&] { memory_housekeeping_pass(in); });
}

void llm_idle_unload_loop(LlmIdleInputs in, std::stop_token stop) {
  loop(std::move(stop), [&] { llm_idle_unload_pass(in); });
}

std::thread start_memory_housekeeping(SpeechIdleInputs in, std::stop_token stop) {
  return core::spawn_thread(std::string(kSpeechIdleThreadName),
                            [in = std::move(in), stop = std::move(stop)]() mutable {
                              memory_housekeeping_loop(std::move(in), std::move(stop));
                            });
}

std::thread start_llm_idle_unload(LlmIdleInputs in, std::stop_token stop) {
  return core::spawn_thread(std::string(kLlmIdleThreadName), [in = std::move(in), stop = std::move(stop)]() mutable {
    llm_idle_unload_loop(std::move(in), std::move(stop));
  });
}

}  // namespace kelvra::app
