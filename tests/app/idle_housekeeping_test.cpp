// The idle threads: which streams and models go, what follows the last live stream, and the
// language model's time-out, over the placeholder pool and fakes of the released objects.

#include "app/idle_housekeeping.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "diarization/diarization_stream.hpp"
#include "llm/llm_engine.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "recognizers/turn_detector.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::app {
namespace {

using namespace std::chrono_literals;
using recognizers::PoolStreamInfo;
using shell::headless::HeadlessShell;

// Records, in one list, the order in which the fakes are released.
struct ReleaseOrder {
  // Needed because a release can happen on a loop's thread as well as on the test's own. The tests
  // read names without it, and only after a pass they ran themselves.
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lk(mutex);
    names.push_back(std::move(n));
  }
};

// Stands in for any Base the state holds by shared pointer. The name is recorded when the last
// share goes, so a pass that merely logged a release, or left a share somewhere, would leave no
// entry.
template <class Base>
struct Tracked : Base {
  template <class... BaseArgs>
  Tracked(ReleaseOrder& o, std::string n, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...), order(o), name(std::move(n)) {}
  // Runs before Base's own destructor, so an entry marks the start of the release.
  ~Tracked() override { order.add(name); }
  ReleaseOrder& order;
  std::string name;
};

// Copies out the root target's messages in the order logged. Tests compare the whole list, so an
// extra, missing or swapped line fails; lines of other targets have to be looked up with
// log.matching.
std::vector<std::string> root_lines(const testing::ScopedLogCapture& log) {
  std::vector<std::string> out;
  for (auto& r : log.records())
    if (r.target == core::kRootTarget) out.push_back(r.message);
  return out;
}

// Stages a state with a five minute timeout and three releasable fakes, then runs one pass over
// streams the test adds. The fakes tell whether the pass went beyond the pool.
class SpeechIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    core::lock_or_err(state->prefs_models).value()->asr_idle_timeout_minutes = 5;
    *core::lock_or_err(state->turn_detector).value() = std::make_shared<Tracked<recognizers::TurnDetector>>(order, "turn_detector", recognizers::Tokenizer{}, nullptr);
    *core::lock_or_err(state->diarizer).value() = std::make_shared<Tracked<diarization::DiarizationStream>>(order, "diarizer");
    *core::lock_or_err(state->transcriber).value() = std::make_shared<Tracked<recognizers::Transcriber>>(order, "transcriber", recognizers::ModelInfo{}, nullptr);
  }

  // Puts a stream into the pool with its last use set back from the fake now, so idle times are
  // exact to the second. Without idle_for the stream has no last use and does not time out;
  // background marks a job's stream as opposed to a live one.
  void add_stream(const std::string& name, std::optional<std::chrono::seconds> idle_for, bool background,
                  const std::string& model) {
    std::optional<std::chrono::steady_clock::time_point> last;
    if (idle_for) last = clock->now() - *idle_for;
    core::lock_or_err(state->pool).value()->add_stream(PoolStreamInfo{name, last, background}, model);
  }
  std::vector<std::string> stream_names() {
    std::vector<std::string> out;
    for (auto& s : core::lock_or_err(state->pool).value()->streams()) out.push_back(s.name);
    return out;
  }
  // The guards are temporaries, let go at the end of the return statement, so a pass may follow at
  // once.
  bool holds_all_three() {
    return *core::lock_or_err(state->turn_detector).value() && *core::lock_or_err(state->diarizer).value() &&
           *core::lock_or_err(state->transcriber).value();
  }
  // One pass on the calling thread, with no sleep and no loop, so its results can be checked as
  // soon as it returns.
  void pass() { memory_housekeeping_pass(SpeechIdleInputs::from(app, state)); }

  testing::ScopedFakeClock clock;
  testing::ScopedLogCapture log;
  ReleaseOrder order;  // outlives the state, whose fakes report into it
  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
};

// The limit is 5 * 60 = 300 seconds and must be exceeded: 300 stays, 301 goes. Of the two models
// only m-b loses its last stream, since subtitles and meeting-local still use m-a.
TEST_F(SpeechIdle, AStreamIdleForTheTimeoutStaysAndOneASecondLongerGoes) {
  add_stream("meeting-local", 300s, false, "m-a");
  add_stream("meeting-remote", 301s, false, "m-b");
  add_stream("subtitles", std::nullopt, false, "m-a");  // never idle
  pass();

  EXPECT_EQ(stream_names(), (std::vector<std::string>{"meeting-local", "subtitles"}));
  EXPECT_EQ(root_lines(log), (std::vector<std::string>{
                                 "[ASR Idle Check] timeout=5min, streams=3, models=2",
                                 "[Pool] Releasing idle stream 'meeting-remote' - 5 minute inactivity timeout",
                                 "[Pool] Cleaned up 1 unused model(s)",
                                 "[MEMORY] model unload — mi_collect",
                             }));
  // Logged under another target than the root, which is why it is not in the list above.
  EXPECT_EQ(log.matching("[Pool] Unloading unused model: m-b").size(), 1u);
  // Live streams are left: nothing beyond the pool's model goes.
  EXPECT_TRUE(holds_all_three());
  EXPECT_TRUE(app->events().empty());
}

// With no stream left the pass goes on to the standalone objects, but only because a pool model
// was unloaded first. The pinned streaming-en is not counted as unused, so offline-en, which no
// stream uses, supplies that one model.
TEST_F(SpeechIdle, TheLastLiveStreamGoneReleasesTheRestInOrderAndKeepsTheSelectedModel) {
  *state->current_model.acquire() = "streaming-en";
  core::lock_or_err(state->pool).value()->pin_streaming_model("streaming-en");
  core::lock_or_err(state->pool).value()->add_model("offline-en");
  add_stream("dictation", 400s, false, "streaming-en");
  pass();

  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].event, "model-unloaded");
  EXPECT_EQ(app->events()[0].payload, "null");
  // No label means the event is addressed to no particular window.
  EXPECT_FALSE(app->events()[0].label.has_value());
  EXPECT_EQ(order.names, (std::vector<std::string>{"turn_detector", "diarizer", "transcriber"}));
  EXPECT_EQ(root_lines(log), (std::vector<std::string>{
                                 "[ASR Idle Check] timeout=5min, streams=1, models=2",
                                 "[Pool] Releasing idle stream 'dictation' - 5 minute inactivity timeout",
                                 "[Pool] Cleaned up 1 unused model(s)",
                                 "[ASR] Turn detector unloaded (memory optimization)",
                                 "[ASR] Diarizer unloaded (memory optimization)",
                                 "[ASR] Standalone transcriber unloaded (memory optimization)",
                                 "[ASR] Current model reference cleared",
                                 "[MEMORY] model unload — mi_collect",
                             }));
  // The loaded recognizer of the selection is gone, the selection itself is not: the next
  // recording loads the model again.
  auto pool = core::lock_or_err(state->pool).value();
  EXPECT_EQ(pool->model_count(), 0u);
  EXPECT_EQ(pool->pinned_streaming_model(), std::nullopt);
  // Released before current_model is taken, so the test does not hold both locks together.
  pool.unlock();
  EXPECT_EQ(*state->current_model.acquire(), "streaming-en");
}

// A remaining background stream holds back the release of the three objects and the event, though
// no live stream is left. m-live is still unloaded, as its only stream went, while m-job stays in
// use.
TEST_F(SpeechIdle, WithOnlyJobStreamsLeftOnlyPoolModelsAreUnloaded) {
  add_stream("dictation", 400s, false, "m-live");
  add_stream("job-1", std::nullopt, true, "m-job");
  pass();

  EXPECT_EQ(stream_names(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(log.matching("[Pool] Cleaned up 1 unused model(s)").size(), 1u);
  EXPECT_EQ(log.matching("[MEMORY] model unload").size(), 1u);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(holds_all_three());
  // The closing bracket matters: the "[ASR Idle Check]" line is logged in this pass and does not
  // match.
  EXPECT_TRUE(log.matching("[ASR]").empty());
}

// The counterpart of the release test without offline-en: the stream goes after 400 seconds, but
// its model is pinned, so zero models are unloaded and everything that depends on that count is
// skipped.
TEST_F(SpeechIdle, NoUnloadedModelMeansNoCollectionAndNoReleaseEvenWhenStreamsWent) {
  *state->current_model.acquire() = "streaming-en";
  core::lock_or_err(state->pool).value()->pin_streaming_model("streaming-en");
  add_stream("dictation", 400s, false, "streaming-en");
  pass();

  EXPECT_TRUE(stream_names().empty());
  EXPECT_EQ(log.matching("[Pool] Releasing idle stream 'dictation'").size(), 1u);
  EXPECT_TRUE(log.matching("[Pool] Cleaned up").empty());
  EXPECT_TRUE(log.matching("[MEMORY]").empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(holds_all_three());
}

TEST_F(SpeechIdle, APoisonedSlotSkipsItsItemAndTheOthersGoOn) {
  // Unwinding past the held guard is what poisons the slot. The exception is caught inside the
  // thread, since one leaving a thread function ends the process, and the join makes sure the slot
  // is poisoned before the pass.
  std::thread([&] {
    try {
      auto g = state->diarizer->acquire();
      throw std::runtime_error("holder failed");
    } catch (...) {
    }
  }).join();
  add_stream("dictation", 400s, false, "m-live");
  pass();

  EXPECT_EQ(order.names, (std::vector<std::string>{"turn_detector", "transcriber"}));
  // The diarizer is still there, so the item was really skipped and not just left out of the log.
  EXPECT_NE(*state->diarizer->acquire(), nullptr);
  EXPECT_TRUE(log.matching("Diarizer unloaded").empty());
}

TEST_F(SpeechIdle, AHiddenToastIsDestroyedEvenWithUnloadingOff) {
  // Zero turns unloading off: the stream stays after 4000 seconds, and not even the idle check
  // line is logged.
  core::lock_or_err(state->prefs_models).value()->asr_idle_timeout_minutes = 0;
  add_stream("dictation", 4000s, false, "m-live");
  shell::WindowAttributes toast;
  toast.label = "toast";
  toast.visible = false;
  ASSERT_TRUE(app->create_window(toast));
  pass();

  EXPECT_EQ(app->get_window("toast"), nullptr);
  EXPECT_EQ(root_lines(log), std::vector<std::string>{"[MEMORY] Destroyed idle toast window to free WebView memory"});
  EXPECT_EQ(stream_names(), std::vector<std::string>{"dictation"});

  // A visible toast is left alone.
  toast.visible = true;
  ASSERT_TRUE(app->create_window(toast));
  pass();
  EXPECT_NE(app->get_window("toast"), nullptr);
}

class LlmIdle : public ::testing::Test {
 protected:
  struct Case {
    std::uint32_t minutes;
    std::optional<std::chrono::seconds> last_use_ago;
    bool unloaded;
  };

  // Stages a loaded engine with its model id and last use. Assigning the slot drops an engine left
  // from an earlier call, which adds "engine" to the release order.
  void stage(const Case& c) {
    core::lock_or_err(state->prefs_models).value()->llm_idle_timeout_minutes = c.minutes;
    *core::lock_or_err(state->llm_engine).value() = std::make_shared<Tracked<llm::LlmEngine>>(order, "engine");
    *core::lock_or_err(state->llm_loaded_model_id).value() = "qwen-small";
    auto last = core::lock_or_err(state->llm_last_activity).value();
    if (c.last_use_ago) {
      *last = clock->now() - *c.last_use_ago;
    } else {
      last->reset();
    }
  }

  testing::ScopedFakeClock clock;
  testing::ScopedLogCapture log;
  ReleaseOrder order;
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
};

TEST_F(LlmIdle, TheEngineGoesOnlyAfterMoreThanTheTimeout) {
  // The unloading case has to come first. The names are cleared before stage(), so after a case
  // that kept its engine, stage() would add one "engine" and the unload a second, and the exact
  // comparison would fail.
  const Case cases[] = {
      {10, 601s, true},
      {10, 600s, false},
      {10, std::nullopt, false},  // never used: stays however long it is loaded
      {0, 100000s, false},        // unloading off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.minutes << " min, " << (c.last_use_ago ? c.last_use_ago->count() : -1) << " s");
    log.sink().clear();
    order.names.clear();
    stage(c);
    llm_idle_unload_pass(LlmIdleInputs::from(*state));

    // Engine and model id must go or stay together; either one alone would misreport what is
    // loaded.
    EXPECT_EQ(*core::lock_or_err(state->llm_engine).value() == nullptr, c.unloaded);
    EXPECT_EQ(!core::lock_or_err(state->llm_loaded_model_id).value()->has_value(), c.unloaded);
    if (c.unloaded) {
      EXPECT_FALSE(core::lock_or_err(state->llm_last_activity).value()->has_value());
      EXPECT_EQ(order.names, std::vector<std::string>{"engine"});
      EXPECT_EQ(root_lines(log), (std::vector<std::string>{"[LLM] Engine unloaded - 10 minute inactivity timeout",
                                                           "[MEMORY] llm unload — mi_collect"}));
    } else {
      EXPECT_TRUE(root_lines(log).empty());
    }
  }
}

// Polls in real time for what another thread does after the fake clock moved.
template <class P>
bool eventually(P pred) {
  // Up to 500 tries 2 ms apart, so about one second before giving up, with a last try after the
  // final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

std::string thread_name(std::thread& t) {
  char name[32] = {};
  pthread_getname_np(t.native_handle(), name, sizeof name);
  return name;
}

// Drives the real loop by the fake clock. Each advance waits until the thread is asleep, because
// time moved before the sleep begins would not count towards it.
TEST_F(LlmIdle, TheLoopSleepsFirstAndPassesEveryThirtySecondsOnItsNamedThread) {
  stage({10, 601s, true});
  std::stop_source stop;
  std::thread loop = start_llm_idle_unload(LlmIdleInputs::from(*state), stop.get_token());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Linux keeps at most 15 characters of a thread name plus the terminator, so only that much of
  // the constant can be compared.
  EXPECT_EQ(thread_name(loop), std::string(kLlmIdleThreadName).substr(0, 15));

  // The engine is already past its timeout, so only the unfinished first sleep of 30 seconds keeps
  // it: 29 leave it loaded, one more lets the pass run.
  clock->advance(29s);  // still in its first sleep
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_NE(*core::lock_or_err(state->llm_engine).value(), nullptr);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return *core::lock_or_err(state->llm_engine).value() == nullptr; }));

  // A second use, long ago again, goes at the next pass.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  stage({10, 700s, true});
  clock->advance(30s);
  EXPECT_TRUE(eventually([&] { return *core::lock_or_err(state->llm_engine).value() == nullptr; }));

  // The request does not wake the sleeper, which waits on the fake clock; without another advance
  // the join would hang.
  stop.request_stop();
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(30s);
  loop.join();
}

TEST_F(SpeechIdle, TheSpeechLoopRunsOnItsNamedThread) {
  std::stop_source stop;
  std::thread loop = start_memory_housekeeping(SpeechIdleInputs::from(app, state), stop.get_token());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(thread_name(loop), std::string(kSpeechIdleThreadName).substr(0, 15));
  // Added while the loop sleeps, so its first pass finds the stream 400 + 30 = 430 seconds idle,
  // beyond the 300 allowed.
  add_stream("dictation", 400s, false, "m-live");
  clock->advance(30s);
  EXPECT_TRUE(eventually([&] { return stream_names().empty(); }));
  stop.request_stop();
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(30s);
  loop.join();
}

}  // namespace
}  // namespace kelvra::app
