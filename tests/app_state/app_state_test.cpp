/*
 * Checks the shared application state from creation to use: its starting values, the lock names it
 * reports, the order in which its stored data is loaded, and the interrupt flag, abort handle and
 * toggle guards that coordinate work on it. Most values sit in named slots that are read under a
 * lock, while a few flags are plain atomics. The toggle flags are global to the process and not
 * part of a state object, so each guard test has to leave them false for the next one.
 */
#include "app_state/app_state.hpp"

#include "app_state/always_on_state.hpp"
#include "app_state/processing_thread.hpp"
#include "audio/audio_recorder.hpp"
#include "automation/pipeline_store.hpp"
#include "oauth/token_set.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "typing/streaming_typer.hpp"
#include "window-shell/hotkey_manager.hpp"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra::app_state {
namespace {

// Copies the value out while the lock is held, so callers can compare it after the guard is gone.
// The first dereference unwraps the result of locking and the second goes through the guard. A
// poisoned slot is reported by name and not recovered.
template <class T>
T value_of(const core::SharedSlot<T>& slot) {
  auto guard = core::lock_or_err(slot);
  EXPECT_TRUE(guard.has_value()) << slot->name();
  return **guard;
}

TEST(AppState, AFreshStateHoldsTheCreationValues) {
  auto s = AppState::create();
  EXPECT_EQ(value_of(s->recorder), nullptr);
  EXPECT_EQ(value_of(s->transcriber), nullptr);
  EXPECT_EQ(value_of(s->offline_tolva_recognizer), nullptr);
  // This slot is a direct member and not a shared pointer, so it is acquired in place and not
  // passed to `value_of`.
  EXPECT_EQ(*s->current_model.acquire(), std::nullopt);
  EXPECT_EQ(value_of(s->current_model_language), "en");
  EXPECT_FALSE(*s->is_streaming.acquire());
  // The content is inspected through the guard without being copied: the first arrow reaches the
  // slot, the second the value inside it.
  EXPECT_FALSE(s->processing_thread->acquire()->has_value());
  EXPECT_FALSE(value_of(s->stop_processing));
  EXPECT_EQ(value_of(s->turn_detector), nullptr);
  EXPECT_FALSE(s->download_abort_handle->acquire()->has_value());
  EXPECT_EQ(value_of(s->download_path), std::nullopt);
  EXPECT_FALSE(s->model_loading_lock.is_locked());
  EXPECT_FALSE(value_of(s->typing_active));
  EXPECT_EQ(value_of(s->streaming_typer).typed, "");
  EXPECT_EQ(value_of(s->streaming_typer).counter, 0u);
  EXPECT_EQ(value_of(s->hotkey_manager).registered, std::nullopt);
  EXPECT_FALSE(value_of(s->meeting_mode_active));
  EXPECT_FALSE(s->queue_interrupt->load());
  EXPECT_EQ(value_of(s->dual_audio_capturer), nullptr);
  EXPECT_EQ(value_of(s->dual_transcriber), nullptr);
  EXPECT_EQ(value_of(s->diarizer), nullptr);
  EXPECT_EQ(value_of(s->device_watcher), nullptr);
  EXPECT_FALSE(s->subtitles_active.load());
  EXPECT_EQ(value_of(s->recording_service), nullptr);
  EXPECT_EQ(value_of(s->llm_engine), nullptr);
  EXPECT_EQ(value_of(s->llm_loaded_model_id), std::nullopt);
  EXPECT_FALSE(s->llm_abort_requested->load());
  EXPECT_EQ(value_of(s->llm_last_activity), std::nullopt);
  EXPECT_FALSE(s->llm_download_abort_handle->acquire()->has_value());
  EXPECT_EQ(value_of(s->llm_download_path), std::nullopt);
  EXPECT_EQ(value_of(s->dictation_session_text), "");
  EXPECT_EQ(value_of(s->dictation_segment_screen), "");
  EXPECT_EQ(value_of(s->always_on_state), live::AlwaysOnState::Disabled);
  EXPECT_EQ(value_of(s->always_on_listen_start), std::nullopt);
  EXPECT_FALSE(s->oauth_session->acquire()->has_value());
}

// A slot's name is its lock name: what a poisoned lock reports.
TEST(AppState, EverySlotCarriesItsLockName) {
  auto s = AppState::create();
  // Names equal the member names except for the four preference sections, which use a dot:
  // `prefs_vad` reports "prefs.vad".
  const std::vector<std::pair<std::string, std::string>> names = {
      {s->recorder->name(), "recorder"},
      {s->transcriber->name(), "transcriber"},
      {s->offline_tolva_recognizer->name(), "offline_tolva_recognizer"},
      {s->current_model.name(), "current_model"},
      {s->current_model_language->name(), "current_model_language"},
      {s->is_streaming.name(), "is_streaming"},
      {s->processing_thread->name(), "processing_thread"},
      {s->stop_processing->name(), "stop_processing"},
      {s->turn_detector->name(), "turn_detector"},
      {s->download_abort_handle->name(), "download_abort_handle"},
      {s->download_path->name(), "download_path"},
      {s->prefs_vad->name(), "prefs.vad"},
      {s->prefs_audio->name(), "prefs.audio"},
      {s->prefs_models->name(), "prefs.models"},
      {s->prefs_general->name(), "prefs.general"},
      {s->typing_active->name(), "typing_active"},
      {s->streaming_typer->name(), "streaming_typer"},
      {s->hotkey_manager->name(), "hotkey_manager"},
      {s->meeting_mode_active->name(), "meeting_mode_active"},
      {s->dual_audio_capturer->name(), "dual_audio_capturer"},
      {s->dual_transcriber->name(), "dual_transcriber"},
      {s->diarizer->name(), "diarizer"},
      {s->device_watcher->name(), "device_watcher"},
      {s->recording_service->name(), "recording_service"},
      {s->history_store->name(), "history_store"},
      {s->llm_engine->name(), "llm_engine"},
      {s->llm_loaded_model_id->name(), "llm_loaded_model_id"},
      {s->llm_last_activity->name(), "llm_last_activity"},
      {s->llm_download_abort_handle->name(), "llm_download_abort_handle"},
      {s->llm_download_path->name(), "llm_download_path"},
      {s->pool->name(), "pool"},
      {s->dictation_session_text->name(), "dictation_session_text"},
      {s->dictation_segment_screen->name(), "dictation_segment_screen"},
      {s->always_on_state->name(), "always_on_state"},
      {s->always_on_listen_start->name(), "always_on_listen_start"},
      {s->oauth_session->name(), "oauth_session"},
  };
  for (const auto& [actual, expected] : names) EXPECT_EQ(actual, expected);

  try {
    // The guard needs a name to live until the throw. It is then destroyed during unwinding, which
    // is what poisons the slot; an unnamed guard would already have been released normally.
    auto g = s->pool->acquire();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The strict lock refuses a poisoned slot, and its message carries the slot's name, which is why
  // the names above matter.
  auto strict = core::lock_or_err(s->pool);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "Internal state lock poisoned: pool");
}

// Each loader appends its own name when called. Comparing the whole list checks the order and also
// that none ran twice or was skipped.
TEST(AppState, LoadsSettingsThenHistoryThenPipelinesEachOnce) {
  std::vector<std::string> order;
  AppStateSources sources;
  sources.preferences = [&] {
    order.push_back("settings");
    return state::PreferenceSections{};
  };
  sources.history = [&] {
    order.push_back("history");
    return state::HistoryStore{};
  };
  sources.pipelines = [&] {
    order.push_back("pipelines");
    return automation::PipelineStore{};
  };
  AppState::create(std::move(sources));
  EXPECT_EQ(order, (std::vector<std::string>{"settings", "history", "pipelines"}));
}

// The interrupt is a flag and not a counter: two raises leave one true, the first consume takes it
// and resets it to false, and the second finds nothing.
TEST(AppState, AnInterruptRaisedTwiceIsConsumedByOneSwap) {
  auto s = AppState::create();
  s->queue_interrupt->exchange(true);
  s->queue_interrupt->exchange(true);
  EXPECT_TRUE(consume_queue_interrupt(*s->queue_interrupt));
  EXPECT_FALSE(consume_queue_interrupt(*s->queue_interrupt));
  EXPECT_FALSE(s->queue_interrupt->load());
}

TEST(AppState, AbortHandleStopsTheTaskItWasMadeFrom) {
  auto task = core::spawn([]() -> core::Task<int> {
    co_await core::sleep_for(std::chrono::hours(1));
    co_return 1;
  });
  AbortHandle handle(task);
  handle.abort();
  // The task would sleep for an hour, so a result within ten seconds can only come from the abort.
  // The outer value says that the task ended in time, the inner one would be its return value, and
  // here that holds a cancellation error instead.
  auto result = task.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().cancelled());
}

TEST(ToggleGuard, OfConcurrentTogglesOnlyOneEnters) {
  for (std::atomic<bool>* flag : {&DICTATION_TOGGLE_IN_PROGRESS, &MEETING_TOGGLE_IN_PROGRESS, &SUBTITLES_TOGGLE_IN_PROGRESS}) {
    constexpr int kToggles = 8;
    std::atomic<int> entered{0};
    // Everyone tries at once; whoever got in holds the guard until all have tried.
    std::barrier start(kToggles), tried(kToggles);
    std::vector<std::thread> toggles;
    for (int i = 0; i < kToggles; ++i) {
      toggles.emplace_back([&] {
        start.arrive_and_wait();
        auto guard = ToggleGuard::try_enter(*flag);
        if (guard) ++entered;
        // The guard is destroyed only after this wait, when the lambda ends. Without the wait, a
        // winner could finish before a slower thread had tried, that thread would enter too, and
        // the count could reach 2.
        tried.arrive_and_wait();
      });
    }
    for (auto& t : toggles) t.join();
    EXPECT_EQ(entered.load(), 1);
    EXPECT_FALSE(flag->load()) << "the guard is left when its holder ends";
  }
}

TEST(ToggleGuard, EachToggleHasItsOwnGuardAndLeavingEarlyFreesIt) {
  auto dictation = ToggleGuard::try_enter(DICTATION_TOGGLE_IN_PROGRESS);
  ASSERT_TRUE(dictation);
  EXPECT_FALSE(ToggleGuard::try_enter(DICTATION_TOGGLE_IN_PROGRESS));
  // The returned guard is a temporary that dies at the end of the statement, so this flag and the
  // next are free again at once. Only the dictation guard is held on.
  EXPECT_TRUE(ToggleGuard::try_enter(MEETING_TOGGLE_IN_PROGRESS));
  EXPECT_TRUE(ToggleGuard::try_enter(SUBTITLES_TOGGLE_IN_PROGRESS));

  ToggleGuard moved = std::move(*dictation);
  // Destroys the moved-from guard while `moved` still owns the entry. If the move did not give up
  // ownership, this would clear the flag under the new holder.
  dictation.reset();
  EXPECT_TRUE(DICTATION_TOGGLE_IN_PROGRESS.load()) << "a moved-from guard does not leave";
  moved.leave();
  EXPECT_FALSE(DICTATION_TOGGLE_IN_PROGRESS.load());
  EXPECT_TRUE(ToggleGuard::try_enter(DICTATION_TOGGLE_IN_PROGRESS));
}

}  // namespace
}  // namespace kelvra::app_state
