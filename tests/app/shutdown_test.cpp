// The two shutdown sequences over fakes of the objects they stop: their lines, their order,
// the model-loading lock, the join with no slot lock held, and what a meeting leaves behind.

#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/recording_service.hpp"
#include "core/thread_checks.hpp"
#include "diarization/diarization_stream.hpp"
#include "records/transcript.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/turn_detector.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::app {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessShell;

// One list of what the fakes did, in order, shared by all of them.
struct Journal {
  // Guards entries, which the test thread, the spawned tasks and the staged processing thread all
  // use.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lk(mutex);
    entries.push_back(std::move(e));
  }
  // Returns a copy, so a test can compare the whole list after the lock is gone.
  std::vector<std::string> get() {
    std::lock_guard lk(mutex);
    return entries;
  }
  // Matches a whole entry, not a part of one. The staged processing thread polls this to learn
  // that the transcriber has finished.
  bool has(const std::string& e) {
    std::lock_guard lk(mutex);
    return std::find(entries.begin(), entries.end(), e) != entries.end();
  }
};

// The fakes share the journal: a task's last share of the state may go after the test.
using JournalRef = std::shared_ptr<Journal>;

// Adds a "released" entry when the last share of the object goes. That lets a test tell an object
// that was only stopped from one that was also dropped, and shows where in the order the drop
// fell.
template <class Base>
struct Released : Base {
  // The base takes its arguments first because it is constructed before journal and name, so
  // nothing the base constructor does can use either of them.
  template <class... BaseArgs>
  Released(JournalRef j, std::string n, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...), journal(std::move(j)), name(std::move(n)) {}
  // The entry is written in the destructor body, while journal and name still exist; members are
  // destroyed only after it.
  ~Released() override { journal->add(name + " released"); }
  JournalRef journal;
  std::string name;
};

// The inherited constructor takes the journal and the name, so staging it as "diarizer" yields
// "diarizer released" when its slot is emptied.
struct FakeDiarizer : Released<diarization::DiarizationStream> {
  using Released::Released;
  void stop() override { journal->add("diarizer stop"); }
};
// Used twice in a staged session, as the capturer's "microphone" and as dictation's "recorder";
// the name keeps their entries apart.
struct FakeRecorder : Released<audio::AudioRecorder> {
  using Released::Released;
  void stop() override { journal->add(name + " stop"); }
};
// Not wrapped in Released, so only its stop shows in the journal and its destruction leaves no
// entry.
struct FakeSystemAudio : audio::SystemAudioCapture {
  explicit FakeSystemAudio(JournalRef j) : journal(std::move(j)) {}
  kelvra::core::TextResult<> start() override { return {}; }
  void stop() override { journal->add("system audio stop"); }
  std::vector<float> take_buffer() override { return {}; }
  std::uint32_t sample_rate() override { return 16000; }
  std::optional<std::string> source_app() override { return std::nullopt; }
  JournalRef journal;
};
// Its finish entry does double duty: it is checked for order, and the staged processing thread
// waits for it before ending. A sequence that joined the thread before finishing the transcriber
// would therefore stall at the join.
struct FakeDualTranscriber : recognizers::DualTranscriber {
  FakeDualTranscriber(JournalRef j, records::MeetingTranscripts s) : journal(std::move(j)), segments(std::move(s)) {}
  records::MeetingTranscripts finish_session() override {
    journal->add("dual transcriber finish");
    return segments;
  }
  JournalRef journal;
  records::MeetingTranscripts segments;
};
// Supplies only a path. The tests never create the recording itself, so a sequence can use the
// path to place another file but not to open this one.
struct FakeRecordingService : audio::RecordingService {
  explicit FakeRecordingService(std::filesystem::path p) : path(std::move(p)) {}
  std::optional<std::filesystem::path> recording_path() const override { return path; }
  std::filesystem::path path;
};

// Notes, for every record, how many slot guards the logging thread held while it logged.
class LockTrackingSink : public core::LogSink {
 public:
  // Records of other targets are left out, since the tests compare the complete list of lines and
  // an unrelated message would break the match. The guard count is taken here, in the call made by
  // the logging thread, because it describes that thread at that moment.
  void write(const core::LogRecord& r) override {
    std::lock_guard lk(mutex_);
    if (r.target == core::kRootTarget) lines_.push_back({std::string(r.message), core::held_slot_guards(), r.level});
  }
  struct Line {
    std::string message;
    int held_guards;
    core::LogLevel level;
  };
  // Hands out a copy taken under the lock. messages() and has() build on this and take no lock of
  // their own, because locking the same non-recursive mutex twice on one thread would be
  // undefined.
  std::vector<Line> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.message);
    return out;
  }
  bool has(const std::string& m) const {
    for (auto& l : lines())
      if (l.message == m) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// The end is derived from the start: a segment starting at 2.0 ends at 3.5. Fields not set here
// keep their defaults.
records::TranscriptSegment segment(std::string text, double start, records::TranscriptSource source) {
  records::TranscriptSegment s;
  s.text = std::move(text);
  s.start_time = start;
  s.end_time = start + 1.5;
  s.source = source;
  return s;
}

// Gives each test its own state, shell, clock, data folder and log sink. A test fills the slots it
// needs, starts a sequence as a task, moves the fake clock past the sleeps it expects, and then
// reads the log, the journal and the exit codes.
class Shutdown : public ::testing::Test {
 protected:
  // The shell is given the state because exit_app, quit_from_tray and on_run_event receive only
  // the shell and the hooks. The two run helpers below pass the state directly instead.
  void SetUp() override {
    previous_sink = core::install_log_sink(log);
    app->state().manage(state);
    // Replaces ending the process with a note of the exit code, so the test survives the call and
    // can also check that it came exactly once.
    hooks.terminate = [this](int code) { exit_codes.push_back(code); };
  }
  // Puts back the sink that was installed before the test. The table test also calls this by hand
  // between its cases, so it must work more than once per fixture.
  void TearDown() override { core::install_log_sink(previous_sink); }

  // Every object the sequences touch, as a running meeting with dictation's recorder has them.
  void stage_running_session(records::MeetingTranscripts segments = {}) {
    *core::lock_or_err(state->diarizer).value() = std::make_shared<FakeDiarizer>(journal, "diarizer");
    // The capturer owns both fakes, so they live as long as it does. That is why the expected
    // journals hold "microphone stop" but no "microphone released": the sequences stop the
    // capturer and leave it in its slot.
    auto capturer = std::make_shared<audio::DualAudioCapturer>(std::make_unique<FakeRecorder>(journal, "microphone"),
                                                               std::make_unique<FakeSystemAudio>(journal));
    // Set by hand because nothing here starts the capturer. The table test later expects false,
    // which shows that the sequence really stopped it.
    capturer->is_capturing = true;
    *core::lock_or_err(state->dual_audio_capturer).value() = capturer;
    *core::lock_or_err(state->dual_transcriber).value() = std::make_shared<FakeDualTranscriber>(journal, std::move(segments));
    *core::lock_or_err(state->recorder).value() = std::make_shared<FakeRecorder>(journal, "recorder");
    *core::lock_or_err(state->turn_detector).value() = std::make_shared<Released<recognizers::TurnDetector>>(journal, "turn detector", recognizers::Tokenizer{}, nullptr);
    *core::lock_or_err(state->transcriber).value() = std::make_shared<Released<recognizers::Transcriber>>(journal, "transcriber", recognizers::ModelInfo{}, nullptr);
    // The processing thread runs until asked to stop; on its way out it takes every slot
    // the sequences touch, which would hang if the joiner held one of them.
    auto s = state;
    // The thread gets its own shares of the state and the journal instead of the fixture pointer.
    // Its wait for the transcriber entry gives up after 5000 naps of 1 ms, so a sequence that
    // never finishes the transcriber leads to a failed comparison and not to an endless loop.
    JournalRef j = journal;
    *core::lock_or_err(state->processing_thread).value() = *live::ProcessingThread::spawn("processing", [s, j] {
      while (!*core::lock_or_recover(s->stop_processing)) std::this_thread::sleep_for(1ms);
      // Like the real loop, it ends once its inputs have stopped as well.
      for (int i = 0; i < 5000 && !j->has("dual transcriber finish"); ++i) std::this_thread::sleep_for(1ms);
      (void)s->diarizer->acquire();
      (void)s->dual_audio_capturer->acquire();
      (void)s->dual_transcriber->acquire();
      (void)s->processing_thread->acquire();
      (void)s->recorder->acquire();
      (void)s->turn_detector->acquire();
      (void)s->transcriber->acquire();
      // Written only after every slot could be taken. Its place before "turn detector released" in
      // the expected journals shows that the join waited for the thread's real end before the
      // models were dropped.
      j->add("processing thread ended");
      return live::ProcessingResult{};
    });
  }

  // Runs a sequence as a task; the fake clock lets its 50 ms pass.
  template <class Body>
  void run_task(Body body, bool with_delay) {
    // The body is moved into the task because a coroutine lambda keeps its captures in the
    // closure, not in the coroutine frame. The closure has to stay alive until the coroutine is
    // done.
    auto h = core::spawn(std::move(body));
    // The clock moves only once the task is known to be asleep. Advancing earlier would let the
    // sleep begin from the later time, and nothing would then end it.
    if (with_delay) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(kShutdownCleanupDelay);
    }
    // Bounds a sequence that hangs, so it becomes a failure. A fatal assertion leaves only this
    // helper, so the calling test still runs its own checks afterwards.
    ASSERT_TRUE(h.wait_for(10s).has_value());
  }
  // With no argument, keep is empty and the sequence handles the meeting's segments its own way.
  // The sequence object lives in the coroutine frame, so it lasts across the co_await.
  void run_shutdown_sequence(KeepMeetingSegments keep = {}) {
    run_task([s = state, keep]() -> core::Task<void> {
      ShutdownSequence sequence(s, keep);
      co_await sequence.run();
    }, true);
  }
  // Needs no clock movement while the model lock is free: this sequence has no cleanup delay, and
  // it sleeps only when it has to wait for the lock.
  void run_exit_request_cleanup() {
    run_task([s = state]() -> core::Task<void> { co_await exit_requested_cleanup(s); }, false);
  }

  // Members are destroyed in reverse order. With the clock and the data folder first, both exist
  // before the shell and the state are created and outlast them.
  testing::ScopedFakeClock clock;
  testing::TempDataRoot data_root;
  JournalRef journal = std::make_shared<Journal>();
  std::shared_ptr<LockTrackingSink> log = std::make_shared<LockTrackingSink>();
  std::shared_ptr<core::LogSink> previous_sink;
  std::shared_ptr<HeadlessShell> app = HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  ShutdownHooks hooks;
  std::vector<int> exit_codes;
};

// What the sequence logs when all slots are empty: no stopping, joining or dropping line appears,
// because those belong to objects that are present.
const std::vector<std::string> kIdleShutdownLines = {
    "[SHUTDOWN] Starting application shutdown sequence...",
    "[SHUTDOWN] Attempting to acquire model loading lock...",
    "[SHUTDOWN] Model loading lock acquired.",
    "[SHUTDOWN] Signaling stop to processing threads...",
    "[SHUTDOWN] Allowing brief cleanup delay...",
    "[SHUTDOWN] Cleanup complete.",
};

TEST_F(Shutdown, AnIdleAppQuittingThroughExitAppLogsExactlyTheSequenceAndExitsWithZero) {
  // The task holds copies of the shell pointer and the hooks, so it does not depend on locals of
  // the test.
  auto h = core::spawn([a = app, hk = hooks]() -> core::Task<void> { co_await exit_app(a, hk); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kShutdownCleanupDelay);
  ASSERT_TRUE(h.wait_for(10s).has_value());

  // The expected order has meaning: the window state is saved after the cleanup is complete, and
  // the last line comes before the process would end.
  std::vector<std::string> expected = {"[MAIN] Exiting application via GUI request"};
  expected.insert(expected.end(), kIdleShutdownLines.begin(), kIdleShutdownLines.end());
  expected.push_back("[MAIN] Window state persisted to disk");
  expected.push_back("[MAIN] All resources cleaned up. Exiting process.");
  // Compares the full list, so an extra line for an empty slot fails here just as a missing one
  // does.
  EXPECT_EQ(log->messages(), expected);
  for (auto& l : log->lines()) EXPECT_EQ(l.level, core::LogLevel::Info) << l.message;
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  // The geometry was saved on the way out, and the lock is free again.
  EXPECT_TRUE(std::filesystem::exists(data_root.local_app_data() / "com.nuvrel.kelvra" / "window-state.json"));
  EXPECT_FALSE(state->model_loading_lock.is_locked());
}

TEST_F(Shutdown, TheTrayQuitRunsTheSameSequenceWhileTheMainThreadWaits) {
  // quit_from_tray blocks its caller until the sequence is over. It gets a thread of its own here
  // because this thread has to advance the clock; called directly, it would wait for a delay that
  // nobody ends.
  std::thread main_thread([&] { quit_from_tray(*app, hooks); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kShutdownCleanupDelay);
  main_thread.join();
  // The two lines specific to exit_app, the GUI request and the final one, are absent on this
  // path.
  auto expected = kIdleShutdownLines;
  expected.push_back("[MAIN] Window state persisted to disk");
  EXPECT_EQ(log->messages(), expected);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

TEST_F(Shutdown, ABusyModelLockIsNotWaitedFor) {
  // The guard stays in this test for its whole length, so the lock cannot become free while the
  // sequence runs.
  auto load = state->model_loading_lock.try_lock();
  ASSERT_TRUE(load);
  // The helper moves the clock by the cleanup delay only. Finishing within that shows that the
  // sequence spent no time waiting for the lock.
  run_shutdown_sequence();
  EXPECT_TRUE(log->has("[SHUTDOWN] Model loading lock busy, proceeding with forced shutdown."));
  EXPECT_FALSE(log->has("[SHUTDOWN] Model loading lock acquired."));
  EXPECT_TRUE(log->has("[SHUTDOWN] Cleanup complete."));
}

TEST_F(Shutdown, EachSequenceStopsInOrderAndJoinsWithNoSlotLockHeld) {
  // The lines come from the sequence itself and the journal from the objects it acts on, so a step
  // that is logged but not done, or done but not logged, shows up. user_quit picks the sequence
  // and also says whether the recorder's slot should end up empty.
  struct Case {
    const char* name;
    bool user_quit;
    std::vector<std::string> lines;
    std::vector<std::string> journal;
  };
  // Both sequences share the order: stop the sources, finish the transcriber, join, then drop the
  // models. The exit request differs in leaving the recorder alone and in having no cleanup delay,
  // so its journal has no "recorder released" entry.
  const Case cases[] = {
      {"ShutdownSequence",
       true,
       {"[SHUTDOWN] Starting application shutdown sequence...",
        "[SHUTDOWN] Attempting to acquire model loading lock...", "[SHUTDOWN] Model loading lock acquired.",
        "[SHUTDOWN] Signaling stop to processing threads...", "[SHUTDOWN] Stopping Diarizer...",
        "[SHUTDOWN] Stopping dual audio capturer...", "[SHUTDOWN] Stopping dual transcriber streams...",
        "[SHUTDOWN] Waiting for processing thread to join...", "[SHUTDOWN] Processing thread joined.",
        "[SHUTDOWN] Dropping recorder...", "[SHUTDOWN] Dropping turn detector...",
        "[SHUTDOWN] Dropping transcriber...", "[SHUTDOWN] Allowing brief cleanup delay...",
        "[SHUTDOWN] Cleanup complete."},
       {"diarizer stop", "diarizer released", "microphone stop", "system audio stop", "dual transcriber finish",
        "processing thread ended", "recorder released", "turn detector released", "transcriber released"}},
      {"exit_requested_cleanup",
       false,
       {"[MAIN] Waiting for any pending model loads (ExitRequested)...", "[MAIN] Lock acquired.",
        "[MAIN-EXIT] Stopping Diarizer...", "[MAIN-EXIT] Stopping dual audio capturer...",
        "[MAIN-EXIT] Stopping dual transcriber streams...", "[MAIN-EXIT] Waiting for processing thread...",
        "[MAIN-EXIT] Dropping turn detector...", "[MAIN-EXIT] Dropping transcriber...",
        "[MAIN-EXIT] Cleanup complete."},
       {"diarizer stop", "diarizer released", "microphone stop", "system audio stop", "dual transcriber finish",
        "processing thread ended", "turn detector released", "transcriber released"}},
  };
  std::vector<std::shared_ptr<app_state::AppState>> earlier_states;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the original sink before the next one goes in. Without this, the install below
    // would return the previous case's sink, and the original would be lost to the final TearDown.
    TearDown();
    // Earlier cases' states stay alive: their remaining fakes would report into the journal.
    earlier_states.push_back(std::exchange(state, app_state::AppState::create()));
    journal->entries.clear();
    log = std::make_shared<LockTrackingSink>();
    previous_sink = core::install_log_sink(log);
    stage_running_session();
    if (c.user_quit) {
      run_shutdown_sequence();
    } else {
      run_exit_request_cleanup();
    }

    EXPECT_EQ(log->messages(), c.lines);
    EXPECT_EQ(journal->get(), c.journal);
    // Guard counts are compared only in builds with the thread checks on. The search is
    // case-sensitive: it picks the signalling and the waiting lines, but not "Processing thread
    // joined.", which starts with a capital.
    if (core::kThreadChecks) {
      for (auto& l : log->lines()) {
        if (l.message.find("processing thread") != std::string::npos) {
          EXPECT_EQ(l.held_guards, 0) << l.message;
        }
      }
    }
    // What stays: the stopped capturer and transcriber, and the recorder after an exit request.
    EXPECT_TRUE(*core::lock_or_err(state->stop_processing).value());
    EXPECT_EQ(*core::lock_or_err(state->diarizer).value(), nullptr);
    EXPECT_FALSE(core::lock_or_err(state->processing_thread).value()->has_value());
    EXPECT_EQ(*core::lock_or_err(state->turn_detector).value(), nullptr);
    EXPECT_EQ(*core::lock_or_err(state->transcriber).value(), nullptr);
    // Copies the pointer out, so the slot's guard ends with this statement and the checks below
    // run without it.
    auto capturer = *core::lock_or_err(state->dual_audio_capturer).value();
    ASSERT_NE(capturer, nullptr);
    EXPECT_FALSE(capturer->is_capturing);
    EXPECT_NE(*core::lock_or_err(state->dual_transcriber).value(), nullptr);
    // The recorder must be gone after ShutdownSequence, where user_quit is true, and still be
    // there after exit_requested_cleanup, where it is false.
    EXPECT_EQ(*core::lock_or_err(state->recorder).value() == nullptr, c.user_quit);
  }
}

TEST_F(Shutdown, AMeetingInProgressAtQuitLeavesItsSegmentsBesideTheRecording) {
  records::MeetingTranscripts said;
  said.local_segments = {segment("hello there", 0.5, records::TranscriptSource::Local)};
  said.remote_segments = {segment("hi, can you hear me?", 2.0, records::TranscriptSource::Remote)};
  testing::TempDir folder;
  // Only the path is used; no such file is written. The temporary folder has to exist, since the
  // transcripts go into it.
  const auto recording = folder.path() / "meeting-20250102.ogg";
  *core::lock_or_err(state->recording_service).value() = std::make_shared<FakeRecordingService>(recording);
  stage_running_session(said);
  run_shutdown_sequence();

  // The name comes from the recording's by swapping the extension: meeting-20250102.ogg gives
  // meeting-20250102.exit-transcripts.json in the same folder.
  const auto kept = folder.path() / "meeting-20250102.exit-transcripts.json";
  std::ifstream in(kept);
  ASSERT_TRUE(in) << kept;
  std::stringstream text;
  text << in.rdbuf();
  // Reads the file back through the record's own JSON form, so the check covers whether the kept
  // segments can be loaded again and not just that something was written.
  auto back = json::from_text<records::MeetingTranscripts>(text.str());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->local_segments.size(), 1u);
  ASSERT_EQ(back->remote_segments.size(), 1u);
  EXPECT_EQ(back->local_segments[0].text, "hello there");
  EXPECT_EQ(back->remote_segments[0].text, "hi, can you hear me?");
  EXPECT_DOUBLE_EQ(back->remote_segments[0].start_time, 2.0);
}

TEST_F(Shutdown, TheMeetingFinaliserMayTakeTheSegmentsInstead) {
  records::MeetingTranscripts said;
  said.remote_segments = {segment("bye", 9.0, records::TranscriptSource::Remote)};
  stage_running_session(said);
  std::vector<records::MeetingTranscripts> handed;
  // The callback receives the segments that finish_session returned. It fills a local by
  // reference, which works because the helper waits for the task before returning; the size check
  // then requires exactly one call.
  run_shutdown_sequence([&](const records::MeetingTranscripts& s) { handed.push_back(s); });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].remote_segments.at(0).text, "bye");
}

TEST_F(Shutdown, AnExitRequestWaitsForARunningLoadToEnd) {
  auto load = state->model_loading_lock.try_lock();
  ASSERT_TRUE(load);
  auto h = core::spawn([s = state]() -> core::Task<void> { co_await exit_requested_cleanup(s); });
  // The sleeper here is the limit on waiting for the lock, not a cleanup delay.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Two seconds stay below the five-second limit, so the cleanup must still be waiting on the next
  // line.
  clock->advance(2s);
  EXPECT_FALSE(h.wait_for(20ms).has_value());
  // Frees the lock. The clock does not move again, so the release alone has to let the cleanup go
  // on.
  load.reset();
  ASSERT_TRUE(h.wait_for(10s).has_value());
  EXPECT_TRUE(log->has("[MAIN] Lock acquired."));
  EXPECT_TRUE(log->has("[MAIN-EXIT] Cleanup complete."));
}

TEST_F(Shutdown, AHungModelLoadDelaysTheExitRequestByAtMostFiveSeconds) {
  auto load = state->model_loading_lock.try_lock();
  ASSERT_TRUE(load);
  auto h = core::spawn([s = state]() -> core::Task<void> { co_await exit_requested_cleanup(s); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Stops 1 ms short of the limit, at 4.999 s, where the cleanup must still wait. The further 1 ms
  // reaches the limit exactly, which pins the boundary from both sides.
  clock->advance(kModelLockWaitLimit - 1ms);
  EXPECT_FALSE(h.wait_for(20ms).has_value());
  clock->advance(1ms);
  ASSERT_TRUE(h.wait_for(10s).has_value());

  EXPECT_FALSE(log->has("[MAIN] Lock acquired."));
  EXPECT_TRUE(log->has("[MAIN] Model loading lock still busy after 5 s; continuing the exit without it."));
  EXPECT_TRUE(log->has("[MAIN-EXIT] Cleanup complete."));
  EXPECT_TRUE(state->model_loading_lock.is_locked());  // still the load's
}

TEST_F(Shutdown, TheRunEventHandlerActsOnTheExitRequestOnly) {
  // An event other than the exit request must neither log nor end the process.
  on_run_event(*app, RunEvent::Ready, hooks);
  EXPECT_TRUE(log->lines().empty());
  EXPECT_TRUE(exit_codes.empty());

  // Called directly and checked at once: with the lock free and the slots empty, the handler
  // returns only after the cleanup, the saving of the window state and the terminate hook have
  // run.
  on_run_event(*app, RunEvent::ExitRequested, hooks);
  auto lines = log->messages();
  // Needed before front() and back(), which are undefined on an empty vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[MAIN] ExitRequested event received. Cleaning up resources...");
  EXPECT_TRUE(log->has("[MAIN-EXIT] Cleanup complete."));
  EXPECT_EQ(lines.back(), "[MAIN] Window state persisted to disk");
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace kelvra::app
