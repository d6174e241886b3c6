// Dictation as a mode, through the program's dispatcher on the headless shell: a scripted
// microphone, the scripted speech engine, the recording keyboard and the shell's main thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/mode_ui.hpp"
#include "app_state/always_on_state.hpp"
#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "audio/audio_host.hpp"
#include "audio/audio_recorder.hpp"
#include "commands/dictation.hpp"
#include "commands/windows.hpp"
#include "core/clock.hpp"
#include "core/tasks.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/json.hpp"
#include "live/dictation.hpp"
#include "live/dictation_thread.hpp"
#include "live/mode_ui.hpp"
#include "live/recording_modes.hpp"
#include "live/replay_running.hpp"
#include "live/vad_threads.hpp"
#include "live/voice_commands.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "recognizers/turn_detector.hpp"
#include "models/vad_model.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_keyboard.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace fe = kelvra::testing::fake_engine;
using namespace std::chrono_literals;
using namespace kelvra;
using kelvra::testing::eventually;

namespace {

fe::Utterance said(std::uint64_t after, std::string text, bool endpoint = true,
                   std::vector<std::pair<std::uint64_t, std::string>> partials = {}) {
  return {after, std::move(text), endpoint, std::nullopt, std::move(partials)};
}

// Noise with the level of speech.
std::vector<float> noise(std::size_t n, float amplitude = 0.3F) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& x : out) x = d(gen);
  return out;
}

class Dictation : public ::testing::Test {
 public:
  Dictation() {
    fe::reset();
    host->add_input({.name = "Mic", .default_config = platform::AudioConfig{1, 16000}});
    host->set_default_input("Mic");
    audio::install_audio_host(host);
    const auto asr = paths::app_data_dir() / "models" / "asr";
    std::filesystem::create_directories(asr);
    std::ofstream(asr / "test-en.data") << "model";
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    *state->current_model.acquire() = model.id;
    *state->is_streaming.acquire() = true;
    // As the dictation toggle sets it before it starts the recording.
    *state->typing_active->acquire() = true;
    state->prefs_vad->acquire()->vad_enabled = false;
    state->prefs_audio->acquire()->enable_audio_recording = false;
    shell->state().manage(state);
    shell->state().manage<platform::Keyboard>(std::make_shared<kelvra::testing::FakeKeyboard>(keys));
    shell->state().manage(std::make_shared<live::WindowMaker>(live::WindowMaker{&commands::ensure_window_exists}));
    shell->set_invoke_handler(app::make_invoke_handler(shell));
  }
  ~Dictation() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)call("stop_recording");
    // A command's task lets go of the shell just after its answer: the shell (and the state
    // in its registry) must not outlive the test on a worker.
    EXPECT_TRUE(eventually([&] { return shell.use_count() == 1; }));
    audio::install_audio_host(nullptr);
  }

  shell::headless::InvokeReply call(const std::string& command, const std::string& args = "{}") {
    return shell->invoke("main", command, args).get();
  }
  void start() {
    auto r = call("start_recording");
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_EQ(r.json, "\"Recording started\"");
    // The thread's first wait begins before the first audio.
    std::this_thread::sleep_for(150ms);
  }
  // Feeds the newest microphone stream in pieces of 100 ms, each given the time to be taken
  // by a cycle of its own, as a microphone delivers it.
  void speak(std::size_t samples) {
    ASSERT_TRUE(host->wait_for_started_stream(1));
    for (std::size_t done = 0; done < samples; done += 1600) {
      const std::size_t n = std::min<std::size_t>(1600, samples - done);
      host->feed(host->streams().size() - 1, noise(n));
      spoken += n;
      ASSERT_TRUE(host->wait_until_fed());
      std::this_thread::sleep_for(40ms);
    }
  }
  // Speech in pieces of one batch (50 ms), each decoded before the next is fed, however slow
  // the threads are: the thread hands the recogniser a piece once it has all of it, whatever
  // buffers the microphone cut it into, so every scripted result comes in a cycle of its own,
  // and what it leaves on screen holds until the test feeds the next piece.
  void speak_in_steps(std::size_t samples) {
    constexpr std::size_t kBatch = 800;
    ASSERT_TRUE(host->wait_for_started_stream(1));
    for (std::size_t done = 0; done < samples; done += kBatch) {
      const std::size_t n = std::min(kBatch, samples - done);
      host->feed(host->streams().size() - 1, noise(n));
      spoken += n;
      ASSERT_TRUE(fe::wait_until_decoded(spoken)) << spoken << " samples fed, " << fe::decoded_samples() << " decoded";
    }
  }
  std::vector<std::string> events(const std::vector<std::string>& only) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events())
      if (std::find(only.begin(), only.end(), e.event) != only.end())
        out.push_back((e.label ? *e.label + ":" : "") + e.event + " " + e.payload);
    return out;
  }
  bool has(std::string_view event, std::string_view payload) const {
    for (const auto& e : shell->events())
      if (e.event == event && e.payload == payload) return true;
    return false;
  }
  std::string session_text() { return *state->dictation_session_text->acquire(); }
  // The typing posted so far has run.
  std::string screen() {
    shell->drain();
    return keys->screen();
  }

  std::uint64_t spoken = 0;  // samples fed to the microphone so far
  kelvra::testing::TempDataRoot root;
  std::shared_ptr<kelvra::testing::FakeAudioHost> host = std::make_shared<kelvra::testing::FakeAudioHost>();
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create({.preferences = {}, .history = state::history_load, .pipelines = {}});
  std::shared_ptr<kelvra::testing::KeyLog> keys = std::make_shared<kelvra::testing::KeyLog>();
  recognizers::ModelInfo model{"tolva-test-en", "Test", records::ModelType::StreamingTransducer, "en", "",
                               "test-en.data"};
};

// Two utterances, each with partial results before its final one.
const std::vector<fe::Utterance> kTwoUtterances = {
    said(4000, "hello world again", true, {{800, "hello"}, {2400, "hello wor"}}),
    said(8000, "this is a test", true, {{5600, "this is a"}}),
};

TEST_F(Dictation, PartialsAreTypedThenCorrectedByTheFinalTextWhichJoinsTheSessionText) {
  fe::set_online_script(kTwoUtterances);
  start();
  speak_in_steps(9600);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello world again this is a test"; })) << session_text();
  EXPECT_EQ(screen(), "hello world again this is a test");
  // The keys as they went: each partial's words once they stood for two batches ("hello"
  // with the partial after it, the unfinished "wor" never), then what the final adds.
  std::vector<std::string> typed;
  for (const auto& k : keys->keys())
    if (k != "open") typed.push_back(k);
  std::string flat;
  for (const auto& k : typed) flat += (k == "bs" ? std::string("<bs>") : k.substr(5));
  EXPECT_EQ(flat, "hello world again this is a test");
  // Every new cycle text went to the pages once, markers included.
  EXPECT_EQ(events({"transcript-update"}),
            (std::vector<std::string>{"transcript-update \"hello\"", "transcript-update \"hello wor\"",
                                      "transcript-update \"hello world again <ENDPOINT>\"",
                                      "transcript-update \"this is a\"",
                                      "transcript-update \"this is a test <ENDPOINT>\""}));

  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json, R"({"text":"","audio_paths":[]})");
  // The announcements of the start, and the three toasts of the stop in their order.
  EXPECT_EQ(events({"recording-phase"}),
            (std::vector<std::string>{"recording-phase \"mic\"", "recording-phase \"ready\""}));
  EXPECT_EQ(events({"show-dictation-toast"}),
            (std::vector<std::string>{
                R"(toast:show-dictation-toast {"type":"loading","message":"Closing microphone..."})",
                R"(toast:show-dictation-toast {"type":"loading","message":"Stopping transcriber..."})",
                R"(toast:show-dictation-toast {"type":"stopped","message":"Stopped"})"}));
  // Nothing of the session is left running.
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  EXPECT_FALSE(state->pool->acquire()->has_stream("dictation"));
  EXPECT_FALSE(live::is_recording(*shell));
}

TEST_F(Dictation, FinalsOnlyTypesNothingUntilTheFinalText) {
  state->prefs_general->acquire()->dictation_finals_only = true;
  fe::set_online_script({said(4000, "hello world again", true, {{800, "hello there"}, {2400, "hello wor"}})});
  start();
  // A cycle hands the recogniser whole batches of 50 ms and keeps the rest for the next one,
  // so what a test speaks reaches it only up to the last full batch: 800 samples over the
  // partial's mark, and the final's still out of reach.
  speak(3200);
  ASSERT_TRUE(eventually([&] { return has("transcript-update", "\"hello wor\""); }));
  EXPECT_EQ(screen(), "");
  speak(1600);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello world again"; }));
  EXPECT_EQ(screen(), "hello world again");
}

TEST_F(Dictation, ListeningTypesNothingButStillReportsEveryNewText) {
  *state->always_on_state->acquire() = live::AlwaysOnState::Listening;
  *state->always_on_listen_start->acquire() = core::clock().now();
  fe::set_online_script(kTwoUtterances);
  start();
  speak(9600);
  ASSERT_TRUE(eventually([&] { return has("transcript-update", "\"this is a test <ENDPOINT>\""); }));
  EXPECT_EQ(screen(), "");
  EXPECT_TRUE(keys->keys().empty());
  EXPECT_EQ(session_text(), "");
  EXPECT_TRUE(events({"turn-detector-status"}).empty());
}

TEST_F(Dictation, ASpokenCommandRunsItsActionInsteadOfTypingItsWords) {
  fe::set_online_script({said(1600, "command insert date")});
  start();
  speak(2400);
  ASSERT_TRUE(eventually([&] { return has("transcript-update", "\"command insert date <ENDPOINT>\""); }));
  const std::string today = live::local_date_text(std::chrono::system_clock::now());
  ASSERT_TRUE(eventually([&] { return screen() == today; })) << screen();
  EXPECT_EQ(session_text(), "");
}

// Switched off in the settings, a command is dictated as the words it is.
TEST_F(Dictation, ASpokenCommandSwitchedOffIsTypedAsItsWords) {
  state->prefs_general->acquire()->voice_commands = R"({"startOver":true,"insertDate":false})";
  fe::set_online_script({said(1600, "command insert date")});
  start();
  speak(2400);
  ASSERT_TRUE(eventually([&] { return session_text() == "command insert date"; })) << session_text();
  EXPECT_EQ(screen(), "command insert date");
}

TEST_F(Dictation, TheRecordingIsFinishedAndAnnouncedWithTheSessionId) {
  state->prefs_audio->acquire()->enable_audio_recording = true;
  state->prefs_audio->acquire()->recording_format = "mixed";
  fe::set_online_script({said(1600, "hello")});
  start();
  speak(8000);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello"; }));
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  const auto result = json::parse(stopped.json).value();
  ASSERT_EQ(result.at("audio_paths").size(), 1u);
  const std::filesystem::path path = result.at("audio_paths").at(0).get<std::string>();
  EXPECT_EQ(path.parent_path(), paths::app_data_dir() / "recordings");
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("recording_") && name.ends_with(".ogg") && name.size() == 10 + 36 + 4) << name;
  EXPECT_GT(std::filesystem::file_size(path), 0u);

  const auto started = events({"recording-session-started"});
  ASSERT_EQ(started.size(), 1u);
  const auto id = json::parse(started[0].substr(started[0].find(' ') + 1)).value().at("session_id");
  const auto finished = events({"recording-finished"});
  ASSERT_EQ(finished.size(), 1u);
  const auto body = json::parse(finished[0].substr(finished[0].find(' ') + 1)).value();
  EXPECT_EQ(body, (nlohmann::json{{"path", path.string()}, {"session_id", id}}));
}

TEST_F(Dictation, StopEndsTheThreadWithinAWaitAndACycle) {
  fe::set_online_script({said(1, "hello", false)});
  start();
  speak(1600);
  ASSERT_TRUE(eventually([&] { return has("transcript-update", "\"hello\""); }));
  const auto before = std::chrono::steady_clock::now();
  auto stopped = call("stop_recording");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(stopped.ok);
  // The flush gives the open utterance's text.
  EXPECT_EQ(stopped.json, R"({"text":"hello","audio_paths":[]})");
  // 100 ms of waiting and one cycle, with the recorder's own 50 ms stop poll and room for a
  // busy machine.
  EXPECT_LT(took, 600ms);
}

TEST_F(Dictation, StartRefusesWithItsTextsAndChangesNothing) {
  struct Case {
    std::function<void(Dictation&)> stage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](Dictation& t) { *t.state->meeting_mode_active->acquire() = true; },
       "Cannot start dictation while a meeting is recording. Stop the meeting first."},
      {[](Dictation& t) { t.state->subtitles_active = true; },
       "Cannot start dictation while subtitles are running. Stop subtitles first."},
      {[](Dictation& t) { *t.state->current_model.acquire() = std::nullopt; },
       "No model selected. Please select a transcription model first."},
      {[](Dictation& t) { *t.state->current_model.acquire() = "gone"; }, "Model 'gone' not found"},
  };
  for (const auto& c : cases) {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    *state->current_model.acquire() = model.id;
    c.stage(*this);
    auto r = call("start_recording");
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(json::parse(r.json).value(), c.text);
    EXPECT_FALSE(*state->recorder->acquire()) << c.text;
    EXPECT_FALSE(state->processing_thread->acquire()->has_value()) << c.text;
    EXPECT_TRUE(events({"recording-phase"}).empty()) << c.text;
  }
  *state->meeting_mode_active->acquire() = false;
  state->subtitles_active = false;
}

TEST_F(Dictation, TheQueueIsInterruptedOnlyWhileTheModelLoads) {
  fe::set_online_script({said(1, "hello", false)});
  // The model is not in the pool: the flag goes up for the load and down after it.
  *state->queue_interrupt = false;
  start();
  EXPECT_FALSE(state->queue_interrupt->load());
  EXPECT_EQ(state->pool->acquire()->model_count(), 1u);
  ASSERT_TRUE(call("stop_recording").ok);
  // A failed load lowers it again and says why.
  state->prefs_models->acquire()->max_active_paths = 7;  // another key: loaded afresh
  fe::fail_next_create("no such model file");
  auto r = call("start_recording");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(json::parse(r.json).value().get<std::string>().starts_with("Failed to load model: ")) << r.json;
  EXPECT_FALSE(state->queue_interrupt->load());
}

TEST_F(Dictation, WithoutAStreamingModelOnlyTheRecorderRuns) {
  *state->is_streaming.acquire() = false;
  start();
  EXPECT_TRUE(live::is_recording(*shell));
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.json, R"({"text":"","audio_paths":[]})");
  EXPECT_FALSE(live::is_recording(*shell));
  EXPECT_TRUE(events({"show-dictation-toast", "recording-phase"}).empty());
}

TEST_F(Dictation, AlwaysOnOnThenOffTellsThePagesAndStoresTheSession) {
  fe::set_online_script({said(1600, "please start dictation mode"), said(4000, "this is a test")});
  auto on = call("toggle_always_on_dictation");
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(on.json, "null");
  EXPECT_EQ(call("get_always_on_state").json, "\"listening\"");
  EXPECT_TRUE(state->prefs_general->acquire()->always_on_enabled);
  speak(4800);
  // The trigger switched to dictating and was not typed; what followed was.
  ASSERT_TRUE(eventually([&] { return session_text() == "this is a test"; }))
      << session_text() << " " << ::testing::PrintToString(events({"transcript-update", "always-on-state-changed"}));
  EXPECT_EQ(call("get_always_on_state").json, "\"dictating\"");
  EXPECT_EQ(screen(), "this is a test");

  auto off = call("toggle_always_on_dictation");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(call("get_always_on_state").json, "\"disabled\"");
  EXPECT_FALSE(state->prefs_general->acquire()->always_on_enabled);
  EXPECT_EQ(events({"always-on-state-changed", "typing-toggled", "dictation-toggle", "history-updated"}),
            (std::vector<std::string>{
                "always-on-state-changed \"listening\"", "typing-toggled true", "dictation-toggle true",
                "always-on-state-changed \"dictating\"", "always-on-state-changed \"disabled\"",
                "history-updated null", "typing-toggled false", "dictation-toggle false"}));
  const auto toasts = events({"show-dictation-toast"});
  ASSERT_GE(toasts.size(), 2u);
  EXPECT_EQ(toasts.front(),
            R"(toast:show-dictation-toast {"type":"listening","message":"Always-on mode active. Say 'please start dictation mode' to begin typing, 'please stop dictation mode' to pause."})");
  EXPECT_EQ(toasts.back(), R"(toast:show-dictation-toast {"type":"stopped"})");

  const auto items = *state->history_store->acquire()->items->acquire();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, "dictation");
  EXPECT_EQ(items[0].text, "this is a test");
  EXPECT_EQ(items[0].preview, "this is a test");
  EXPECT_FALSE(items[0].audio_paths.has_value());
  EXPECT_EQ(session_text(), "");
}

// The dictation shortcut during always-on switches always-on off for good: the switch reads
// off and the setting that the next start restores from says off too.
TEST_F(Dictation, TheShortcutDuringAlwaysOnSwitchesItOffAndSavesThat) {
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  *state->typing_active->acquire() = false;
  fe::set_online_script({said(1600, "hello", false)});
  ASSERT_TRUE(call("toggle_always_on_dictation").ok);
  ASSERT_TRUE(state->prefs_general->acquire()->always_on_enabled);
  auto off = call("toggle_dictation");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(call("get_always_on_state").json, "\"disabled\"");
  EXPECT_FALSE(state->prefs_general->acquire()->always_on_enabled);
  EXPECT_FALSE(*state->typing_active->acquire());
  EXPECT_FALSE(live::is_recording(*shell));
}

TEST_F(Dictation, AlwaysOnOffAnswersAStopThatFailed) {
  fe::set_online_script({said(1, "hello", false)});
  ASSERT_TRUE(call("toggle_always_on_dictation").ok);
  // A stop that cannot read the stream flag fails.
  try {
    auto held = state->is_streaming.acquire();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  auto off = call("toggle_always_on_dictation");
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(json::parse(off.json).value(), "Internal state lock poisoned: is_streaming");
  // The mode is off all the same.
  EXPECT_EQ(call("get_always_on_state").json, "\"disabled\"");
  EXPECT_FALSE(*state->typing_active->acquire());
  // The thread is ended here, as the failed stop could not.
  *state->stop_processing->acquire() = true;
  if (auto thread = std::exchange(*state->processing_thread->acquire(), std::nullopt)) (void)thread->join();
}

TEST_F(Dictation, VoiceActivityIsReportedOnChangeAndItsThreadsEndWithTheSession) {
  state->prefs_vad->acquire()->vad_enabled = true;
  std::filesystem::create_directories(models::vad_model_path().parent_path());
  std::ofstream(models::vad_model_path()) << "model";
  fe::set_vad_speech_after(3200);
  fe::set_online_script({said(1, "hello", false)});
  start();
  ASSERT_TRUE(eventually([] { return live::VadThreads::running() == 2; }));
  speak(1600);
  shell->drain();
  EXPECT_TRUE(events({"vad-state"}).empty()) << "silence so far";
  speak(4800);
  ASSERT_TRUE(eventually([&] { return !events({"vad-state"}).empty(); }));
  speak(1600);
  std::this_thread::sleep_for(100ms);
  // One event for the change, none for the detections after it.
  EXPECT_EQ(events({"vad-state"}), (std::vector<std::string>{"vad-state true"}));
  ASSERT_TRUE(call("stop_recording").ok);
  EXPECT_EQ(live::VadThreads::running(), 0);
}

TEST_F(Dictation, AStopDuringAMeetingLeavesTheMeetingsDiarizerAlone) {
  struct Diarizer : diarization::DiarizationStream {
    bool stopped = false;
    void stop() override { stopped = true; }
  };
  for (bool meeting : {true, false}) {
    auto diarizer = std::make_shared<Diarizer>();
    *state->diarizer->acquire() = diarizer;
    *state->meeting_mode_active->acquire() = meeting;
    ASSERT_TRUE(call("stop_recording").ok);
    EXPECT_EQ(diarizer->stopped, !meeting);
    EXPECT_EQ(*state->diarizer->acquire() == nullptr, !meeting);
  }
}

TEST_F(Dictation, TheTurnDetectorIsMadeOnce) {
  struct Detector : recognizers::TurnDetector {
    core::Result<std::pair<bool, float>> predict(std::string_view) override { return std::pair{true, 0.9F}; }
  };
  int made = 0;
  auto factory = [&](core::EventSink&) -> core::Result<std::shared_ptr<recognizers::TurnDetector>> {
    ++made;
    return std::make_shared<Detector>();
  };
  auto once = [&] {
    return core::spawn([&]() { return commands::init_turn_detector(shell, state->turn_detector, factory); })
        .wait()
        .value();
  };
  EXPECT_EQ(once(), "Turn Detector initialized successfully");
  EXPECT_EQ(once(), "Already initialized");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(events({"turn-detector-status"}),
            (std::vector<std::string>{"turn-detector-status \"Initializing Turn Detector...\"",
                                      "turn-detector-status \"Turn Detector Ready\""}));
}

TEST_F(Dictation, ThePollingChunkLeavesTheSamplesToARunningThread) {
  fe::set_online_script({said(1, "hello", false)});
  start();
  speak(1600);
  EXPECT_EQ(call("process_audio_chunk").json, "\"\"");
  ASSERT_TRUE(eventually([&] { return has("transcript-update", "\"hello\""); }));
}

// The toggle (the shortcut's, the tray's and the pill's way) stops a session right after the
// words that end its last sentence: that final is typed and stored, round after round.
TEST_F(Dictation, AToggleStopRightAfterTheLastWordsKeepsTheirFinalOnScreenAndInTheHistory) {
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  *state->typing_active->acquire() = false;
  constexpr int kRounds = 10;
  std::string typed;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string sentence = "sentence number " + std::to_string(round);
    fe::set_online_script({said(3200, sentence, true, {{1600, "sentence"}})});
    const std::size_t streams = host->streams().size();
    auto on = call("toggle_dictation");
    ASSERT_TRUE(on.ok) << on.json;
    ASSERT_TRUE(host->wait_for_started_stream(streams + 1));
    std::this_thread::sleep_for(150ms);
    // The last piece of speech and, at once, the toggle: its final comes while the stop runs.
    host->feed(host->streams().size() - 1, noise(1600));
    ASSERT_TRUE(host->wait_until_fed());
    std::this_thread::sleep_for(40ms);
    host->feed(host->streams().size() - 1, noise(1600));
    ASSERT_TRUE(host->wait_until_fed());
    auto off = call("toggle_dictation");
    ASSERT_TRUE(off.ok) << off.json;
    EXPECT_FALSE(*state->typing_active->acquire());
    typed += sentence;  // each session types into the field from where the last one ended
  }
  const auto items = *state->history_store->acquire()->items->acquire();
  std::vector<std::string> stored;
  for (const auto& item : items) stored.push_back(item.text);
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) expected.push_back("sentence number " + std::to_string(round));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected) << "one item per session, none lost";
  shell->drain();
  EXPECT_EQ(keys->screen(), typed);
}

// "Stop dictation" said in ordinary dictation pauses that session only: the next one types
// and stores from its start.
TEST_F(Dictation, AListeningPhaseEndsWithItsSession) {
  fe::set_online_script({said(1600, "please stop dictation mode")});
  start();
  speak(2400);
  ASSERT_TRUE(eventually([&] { return call("get_always_on_state").json == "\"listening\""; }));
  ASSERT_TRUE(call("stop_recording").ok);
  EXPECT_EQ(call("get_always_on_state").json, "\"disabled\"");
  EXPECT_FALSE(state->always_on_listen_start->acquire()->has_value());
  EXPECT_EQ(events({"always-on-state-changed"}),
            (std::vector<std::string>{"always-on-state-changed \"listening\"", "always-on-state-changed \"disabled\""}));

  fe::set_online_script({said(1600, "hello there")});
  start();
  speak(2400);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello there"; })) << session_text();
  EXPECT_EQ(screen(), "hello there");
}

// The scripted sessions of these cases wait on each other's threads many times over: under
// ThreadSanitizer each step takes several times as long as the usual limit allows.
constexpr std::chrono::seconds kSlowLimit{60};

// A trigger's words typed by its partials go while their segment still holds them; what the
// user types after the pause is never erased by the next segment.
TEST_F(Dictation, ATriggersTypedWordsGoAtOnceAndNothingLaterIsErased) {
  fe::set_online_script({said(3200, "please stop dictation mode", true, {{800, "please stop dictation mode"}}),
                         said(6400, "please start dictation mode"), said(9600, "hello there")});
  start();
  speak_in_steps(2400);
  ASSERT_TRUE(eventually([&] { return screen() == "please stop dictation mode"; }, kSlowLimit)) << screen();
  speak_in_steps(800);
  ASSERT_TRUE(eventually([&] { return call("get_always_on_state").json == "\"listening\""; }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return screen().empty(); }, kSlowLimit)) << screen();
  // The user types elsewhere during the pause.
  keys->add("type XYZ");
  speak_in_steps(3200);
  ASSERT_TRUE(eventually([&] { return call("get_always_on_state").json == "\"dictating\""; }, kSlowLimit));
  EXPECT_EQ(screen(), "XYZ") << "the start trigger types nothing and erases nothing";
  speak_in_steps(3200);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello there"; }, kSlowLimit)) << session_text();
  EXPECT_EQ(screen(), "XYZhello there");
}

// A partial whose words the next one replaces keeps its one separator on screen: the final
// that brings other words again types none, and the screen says what the session text does.
TEST_F(Dictation, APartialThatChangesItsWordsKeepsOneSeparatorOnScreen) {
  fe::set_online_script({said(1600, "good afternoon"),
                         said(8000, "the cat sat down", true, {{3200, "the cat sat"}, {5600, "a"}})});
  start();
  speak_in_steps(4800);
  ASSERT_TRUE(eventually([&] { return screen() == "good afternoon the cat sat"; }, kSlowLimit)) << screen();
  speak_in_steps(2400);
  ASSERT_TRUE(eventually([&] { return screen() == "good afternoon a"; }, kSlowLimit)) << screen();
  // Past the final's end, so that it comes from the audio and not from the stop.
  speak_in_steps(2400);
  ASSERT_TRUE(eventually([&] { return session_text() == "good afternoon the cat sat down"; }, kSlowLimit)) << session_text();
  EXPECT_EQ(screen(), session_text());
}

// A partial's words go on screen once they stood for two batches: a word the engine revises
// before that is never typed (no Backspace for it), and the sentence's last word does not wait
// for the final, which comes only after the endpoint's trailing silence: the batches of the
// silence after the speech bring it.
TEST_F(Dictation, APartialsWordsAreTypedOnceTheyStoodForTwoBatches) {
  fe::set_online_script({said(8000, "cold and windy today", true,
                              {{800, "called"}, {1600, "cold"}, {3200, "cold and"}, {4800, "cold and windy"}})});
  start();
  speak_in_steps(3200);
  ASSERT_TRUE(eventually([&] { return screen() == "cold"; }, kSlowLimit)) << screen();
  speak_in_steps(2400);
  ASSERT_TRUE(eventually([&] { return screen() == "cold and"; }, kSlowLimit)) << screen();
  speak_in_steps(1600);
  ASSERT_TRUE(eventually([&] { return screen() == "cold and windy"; }, kSlowLimit)) << screen();
  EXPECT_EQ(session_text(), "") << "no final yet";
  speak_in_steps(1600);
  ASSERT_TRUE(eventually([&] { return session_text() == "cold and windy today"; }, kSlowLimit)) << session_text();
  EXPECT_EQ(screen(), "cold and windy today");
  for (const auto& k : keys->keys()) EXPECT_NE(k, "bs") << "no word was typed that the engine revised";
}

// With no microphone at all a start fails with its reason: no "ready", nothing captured.
TEST_F(Dictation, WithoutAMicrophoneTheStartFailsAndNothingSaysReady) {
  audio::install_audio_host(std::make_shared<kelvra::testing::FakeAudioHost>());
  const std::string reason = "Could not open the microphone: No input device found";
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming);
    *state->is_streaming.acquire() = streaming;
    auto r = call("start_recording");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json).value(), reason);
    EXPECT_FALSE(live::is_recording(*shell));
    EXPECT_FALSE(state->processing_thread->acquire()->has_value());
    EXPECT_FALSE(has("recording-phase", "\"ready\""));
  }
  // Through the toggle: the failure's toast, never "ready", and typing off again.
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  *state->typing_active->acquire() = false;
  shell->clear_events();
  auto toggled = call("toggle_dictation");
  EXPECT_FALSE(toggled.ok);
  EXPECT_EQ(json::parse(toggled.json).value(), reason);
  EXPECT_FALSE(*state->typing_active->acquire());
  const auto toasts = events({"show-dictation-toast"});
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back(), R"(toast:show-dictation-toast {"type":"error","message":")" + reason + "\"}");
  for (const auto& t : toasts) EXPECT_EQ(t.find("\"ready\""), std::string::npos) << t;
}

// A replay holds the mode lock to its end: a dictation stop goes on without waiting for it
// (and leaves the replay's diarizer alone), a start is refused at once.
TEST_F(Dictation, DuringAReplayAStopDoesNotWaitAndAStartIsRefusedAtOnce) {
  struct Diarizer : diarization::DiarizationStream {
    std::atomic<bool> stopped = false;
    void stop() override { stopped = true; }
  };
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  fe::set_online_script({said(1600, "hello")});
  start();
  speak(2400);
  ASSERT_TRUE(eventually([&] { return session_text() == "hello"; }));
  auto diarizer = std::make_shared<Diarizer>();
  *state->diarizer->acquire() = diarizer;
  {
    auto held = state->mode_lock.try_lock();
    ASSERT_TRUE(held);
    const live::ReplayInProgress replay;
    auto stopping = shell->invoke("main", "stop_recording");
    ASSERT_EQ(stopping.wait_for(3s), std::future_status::ready) << "the stop waits for the replay";
    EXPECT_TRUE(stopping.get().ok);
    EXPECT_FALSE(live::is_recording(*shell));
    EXPECT_FALSE(state->processing_thread->acquire()->has_value());
    EXPECT_FALSE(diarizer->stopped);

    const std::string refused(live::kDictationRefusedByReplay);
    auto starting = shell->invoke("main", "start_recording");
    ASSERT_EQ(starting.wait_for(1s), std::future_status::ready) << "the start waits for the replay";
    auto r = starting.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json).value(), refused);
    *state->typing_active->acquire() = false;
    auto toggling = shell->invoke("main", "toggle_dictation");
    ASSERT_EQ(toggling.wait_for(1s), std::future_status::ready) << "the toggle waits for the replay";
    auto t = toggling.get();
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(json::parse(t.json).value(), refused);
    EXPECT_FALSE(*state->typing_active->acquire());
    EXPECT_FALSE(live::is_recording(*shell));
  }
  EXPECT_FALSE(live::replay_running());
}

// A microphone that goes away or that the system suspends mid-session ends the mode in words
// that say so (never that dictation "did not start": the toast is a warning, not the start's
// error): the pages hear of it, nothing says dictating any more, and what was said before it
// is in the history.
class DictationMicrophone : public Dictation {
 public:
  void expect_fault_ends_dictation(const std::function<void(std::size_t stream)>& fault, const std::string& message) {
    shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
    *state->typing_active->acquire() = false;
    fe::set_online_script({said(1600, "before the cable")});
    ASSERT_TRUE(call("toggle_dictation").ok);
    std::this_thread::sleep_for(150ms);
    speak(2400);
    ASSERT_TRUE(eventually([&] { return session_text() == "before the cable"; }));
    fault(host->streams().size() - 1);
    ASSERT_TRUE(eventually([&] { return !events({"show-dictation-toast"}).empty() &&
                                        events({"show-dictation-toast"}).back().find("\"warning\"") != std::string::npos; }));
    EXPECT_EQ(events({"show-dictation-toast"}).back(),
              R"(toast:show-dictation-toast {"type":"warning","message":")" + message + "\"}");
    EXPECT_TRUE(has("dictation-error", "{\"message\":\"" + message + "\"}"));
    EXPECT_FALSE(*state->typing_active->acquire());
    EXPECT_TRUE(has("dictation-toggle", "false"));
    EXPECT_FALSE(live::is_recording(*shell));
    EXPECT_FALSE(state->processing_thread->acquire()->has_value());
    const auto items = *state->history_store->acquire()->items->acquire();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "before the cable");
  }
};

TEST_F(DictationMicrophone, AMicrophoneThatGoesAwayEndsTheModeAndSaysWhy) {
  expect_fault_ends_dictation([&](std::size_t i) { host->report_error(i, "Entity killed"); },
                              "The microphone stopped working (Entity killed). Dictation has stopped.");
}

TEST_F(DictationMicrophone, AMicrophoneTheSystemSuspendsEndsTheModeAndSaysSo) {
  expect_fault_ends_dictation([&](std::size_t i) { host->set_suspended(i, true); },
                              "The microphone was suspended. Dictation has stopped.");
}

// The triggers that reach beyond dictation act: the scratchpad phrase shows the main window on
// its note view, and the meeting phrase ends the dictation that heard it before it starts the
// meeting the way the tray does (here the performance setup, never done, comes first).
TEST_F(Dictation, VoiceTriggersOpenTheScratchpadAndStartAMeetingAfterEndingDictation) {
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  app::register_voice_trigger_actions(*shell);
  *state->typing_active->acquire() = false;
  fe::set_online_script({said(1600, "please open the scratchpad"), said(4000, "please start the meeting recording")});
  ASSERT_TRUE(call("toggle_dictation").ok);
  std::this_thread::sleep_for(150ms);
  speak(2400);
  ASSERT_TRUE(eventually([&] { return has("navigate-to", "\"note\""); }));
  EXPECT_TRUE(shell->window("main"));
  EXPECT_TRUE(*state->typing_active->acquire()) << "the scratchpad leaves dictation running";
  speak(2400);
  ASSERT_TRUE(eventually([&] { return has("show-performance-setup", "null"); }));
  EXPECT_FALSE(*state->typing_active->acquire());
  EXPECT_TRUE(has("dictation-toggle", "false"));
  EXPECT_FALSE(live::is_recording(*shell));
  EXPECT_EQ(screen(), "") << "the trigger phrases are not typed";
}

TEST(DictationFeed, TheFeedBufferKeepsOnlyItsNewestSamples) {
  struct Case {
    std::vector<float> feed, samples, expected;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {3}, {1, 2, 3}},
      {{1, 2, 3}, {4, 5}, {2, 3, 4, 5}},
      {{1}, {2, 3, 4, 5, 6}, {3, 4, 5, 6}},
  };
  for (auto c : cases) {
    live::append_capped(c.feed, c.samples, 4);
    EXPECT_EQ(c.feed, c.expected);
  }
}

}  // namespace
