// The exit command through the dispatcher, in a child process that really ends: its lines in
// order, the busy model-loading lock, a running meeting stopped before the join, and status 0
// with no answer to the page. Then the shell's exit request reaching on_run_event, and the
// answers of the other commands of this area through the routing table.

#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_state/processing_thread.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "diarization/diarization_stream.hpp"
#include "dispatcher_fixture.hpp"
#include "json/reader.hpp"
#include "recognizers/dual_transcriber.hpp"

namespace kelvra::app {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// In the child: every line of the root target goes to standard error as "LOG|<message>".
class StderrSink : public core::LogSink {
 public:
  void write(const core::LogRecord& r) override {
    if (r.target != core::kRootTarget) return;
    std::fprintf(stderr, "LOG|%.*s\n", static_cast<int>(r.message.size()), r.message.data());
  }
};

void journal(std::string_view what) { core::log_info(core::kRootTarget, "JOURNAL {}", what); }

struct FakeDiarizer : diarization::DiarizationStream {
  void stop() override { journal("diarizer stop"); }
};
struct FakeMicrophone : audio::AudioRecorder {
  void stop() override { journal("microphone stop"); }
};
struct FakeSystemAudio : audio::SystemAudioCapture {
  kelvra::core::TextResult<> start() override { return {}; }
  void stop() override { journal("system audio stop"); }
  std::vector<float> take_buffer() override { return {}; }
  std::uint32_t sample_rate() override { return 16000; }
  std::optional<std::string> source_app() override { return std::nullopt; }
};
struct FakeDualTranscriber : recognizers::DualTranscriber {
  std::atomic<bool> finished{false};
  records::MeetingTranscripts finish_session() override {
    journal("dual transcriber finish");
    finished = true;
    records::MeetingTranscripts said;
    said.remote_segments.push_back({});
    said.remote_segments.back().text = "see you";
    return said;
  }
};

// The lines, in order and nothing else of the root target between them, as an extended
// regular expression over the child's standard error.
std::string in_order(const Lines& lines) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string out;
  for (const auto& l : lines) out += std::regex_replace("LOG|" + l, special, R"(\$&)") + "\n";
  return out;
}

class ExitApp : public DispatcherFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatcherFixture::SetUp();
  }

  // The child's part: the page calls exit_app; the process must end inside the sequence.
  [[noreturn]] void call_exit_app() {
    core::install_log_sink(std::make_shared<StderrSink>());
    // The real end of the process, after the child's data root is removed (no destructor
    // runs after it).
    auto hooks = std::make_shared<ShutdownHooks>();
    hooks->terminate = [root = root_.root()](int code) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      terminate_process(code);
    };
    shell_->state().manage(hooks);
    auto reply = shell_->invoke("main", "exit_app");
    if (reply.wait_for(30s) == std::future_status::ready) {
      std::fprintf(stderr, "ANSWERED|%s\n", reply.get().json.c_str());
    }
    std::_Exit(3);
  }

  // A meeting as the live service leaves it running: diarizer, capturer, two-sided
  // transcriber and the processing thread, which ends only once its inputs have stopped.
  void stage_meeting() {
    *core::lock_or_err(state_->diarizer).value() = std::make_shared<FakeDiarizer>();
    auto capturer = std::make_shared<audio::DualAudioCapturer>(std::make_unique<FakeMicrophone>(),
                                                               std::make_unique<FakeSystemAudio>());
    capturer->is_capturing = true;
    *core::lock_or_err(state_->dual_audio_capturer).value() = capturer;
    auto transcriber = std::make_shared<FakeDualTranscriber>();
    *core::lock_or_err(state_->dual_transcriber).value() = transcriber;
    auto s = state_;
    *core::lock_or_err(state_->processing_thread).value() = *live::ProcessingThread::spawn("processing", [s, transcriber] {
      while (!*core::lock_or_recover(s->stop_processing) || !transcriber->finished) std::this_thread::sleep_for(1ms);
      journal("processing thread ended");
      return live::ProcessingResult{};
    });
  }
};

const Lines kStart = {
    "[MAIN] Exiting application via GUI request",
    "[SHUTDOWN] Starting application shutdown sequence...",
    "[SHUTDOWN] Attempting to acquire model loading lock...",
};
const Lines kEnd = {
    "[SHUTDOWN] Allowing brief cleanup delay...",
    "[SHUTDOWN] Cleanup complete.",
    "[MAIN] Window state persisted to disk",
    "[MAIN] All resources cleaned up. Exiting process.",
};

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ExitApp, AnIdleProgramLogsTheSequenceAndEndsWithZeroWithoutAnswering) {
  const std::string expected = "^" + in_order(concat({kStart,
                                                      {"[SHUTDOWN] Model loading lock acquired.",
                                                       "[SHUTDOWN] Signaling stop to processing threads..."},
                                                      kEnd})) + "$";
  EXPECT_EXIT(call_exit_app(), ::testing::ExitedWithCode(0), expected);
}

TEST_F(ExitApp, ABusyModelLoadingLockIsNotWaitedFor) {
  const std::string expected = in_order(
      concat({kStart,
              {"[SHUTDOWN] Model loading lock busy, proceeding with forced shutdown.",
               "[SHUTDOWN] Signaling stop to processing threads..."},
              kEnd}));
  EXPECT_EXIT(
      {
        auto load = state_->model_loading_lock.try_lock();
        call_exit_app();
      },
      ::testing::ExitedWithCode(0), expected);
}

TEST_F(ExitApp, ARunningMeetingIsStoppedBeforeTheJoinAndKeepsWhatWasSaid) {
  const std::string stops = in_order({"[SHUTDOWN] Signaling stop to processing threads...",
                                      "[SHUTDOWN] Stopping Diarizer...", "JOURNAL diarizer stop",
                                      "[SHUTDOWN] Stopping dual audio capturer...", "JOURNAL microphone stop",
                                      "JOURNAL system audio stop", "[SHUTDOWN] Stopping dual transcriber streams...",
                                      "JOURNAL dual transcriber finish"});
  // What was said is kept, as when the tray's Quit ends a meeting.
  const std::string kept = R"(LOG\|\[SHUTDOWN\] Meeting segments kept at [^)" "\n" R"(]*\.exit-transcripts\.json)" "\n";
  const std::string wait = in_order({"[SHUTDOWN] Waiting for processing thread to join..."});
  const std::string ended = in_order({"JOURNAL processing thread ended"});
  // The thread may end any time after the stops, but before it is joined.
  const std::string expected = stops + "(" + ended + kept + wait + "|" + kept + ended + wait + "|" + kept + wait +
                               ended + ")" + in_order(concat({{"[SHUTDOWN] Processing thread joined."}, kEnd}));
  EXPECT_EXIT(
      {
        stage_meeting();
        call_exit_app();
      },
      ::testing::ExitedWithCode(0), expected);
}

TEST_F(ExitApp, ThePageGetsNoAnswerFromTheRoute) {
  // In process, with the end of the process recorded instead of performed.
  auto ends = std::make_shared<std::vector<int>>();
  auto hooks = std::make_shared<ShutdownHooks>();
  hooks->terminate = [ends](int code) { ends->push_back(code); };
  shell_->state().manage(hooks);
  auto reply = call("exit_app");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, error_text("command exit_app ended without an answer"));
  EXPECT_EQ(*ends, std::vector<int>{0});
  EXPECT_EQ(log_.matching("[MAIN] All resources cleaned up. Exiting process.").size(), 1u);
}

// ---- the shell's exit request ----

class ExitRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->state().manage(state_);
    ShutdownHooks hooks;
    hooks.terminate = [ends = ends_](int code) { ends->push_back(code); };
    attach_run_event_handler(shell_, std::move(hooks));
  }
  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<shell::headless::HeadlessShell> shell_ = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state_ = app_state::AppState::create();
  std::shared_ptr<std::vector<int>> ends_ = std::make_shared<std::vector<int>>();
};

TEST_F(ExitRequest, TheDesktopsQuitAndTheCloseOfTheLastWindowReachOnRunEvent) {
  ASSERT_TRUE(shell_->run_setup());  // the loop's Ready: not acted on
  EXPECT_TRUE(ends_->empty());

  ASSERT_TRUE(shell_->request_exit());
  EXPECT_EQ(log_.matching("[MAIN] ExitRequested event received. Cleaning up resources...").size(), 1u);
  EXPECT_EQ(log_.matching("[MAIN-EXIT] Cleanup complete.").size(), 1u);
  EXPECT_EQ(*ends_, std::vector<int>{0});

  // Two windows: closing the first is no exit request, closing the last is.
  shell::WindowAttributes a;
  a.label = "main";
  ASSERT_TRUE(shell_->create_window(a));
  a.label = "toast";
  ASSERT_TRUE(shell_->create_window(a));
  ASSERT_TRUE(shell_->request_close("toast"));
  EXPECT_EQ(ends_->size(), 1u);
  ASSERT_TRUE(shell_->request_close("main"));
  EXPECT_EQ(*ends_, (std::vector<int>{0, 0}));
  EXPECT_EQ(log_.matching("[MAIN] ExitRequested event received.").size(), 2u);
}

// ---- the other commands of this area through the routing table ----

using Routes = DispatcherFixture;

TEST_F(Routes, AnswersOfTheWindowPermissionPromptAndSoftphoneCommands) {
  auto granted = call("request_permission", R"({"permissionType":"microphone"})");
  EXPECT_TRUE(granted.ok);
  EXPECT_EQ(granted.json, R"({"status":"already_granted","requires_restart":false})");
  auto unknown = call("request_permission", R"({"permissionType":"Microphone"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, error_text("Unknown permission type: Microphone"));

  auto prompts = call("load_ai_prompts");
  ASSERT_TRUE(prompts.ok);
  EXPECT_EQ(json::parse(prompts.json).value().size(), 3u);
  EXPECT_EQ(call("save_ai_prompt", R"({"taskId":"t","systemPrompt":"s","userPromptTemplate":"u {{text}}"})").json,
            "null");
  EXPECT_EQ(json::parse(call("load_ai_prompts").json).value()["t"],
            (nlohmann::json{{"system_prompt", "s"}, {"user_prompt_template", "u {{text}}"}}));
  EXPECT_EQ(call("reset_ai_prompt", R"({"taskId":"t"})").json, "null");

  EXPECT_EQ(call("check_nuvrel_installation").json, "null");
  EXPECT_EQ(call("hide_tooltip").json, "null");
  auto tooltip = call("show_tooltip", R"({"text":"hi","x":1,"y":2})");
  EXPECT_EQ(tooltip.json, "null");
  EXPECT_NE(shell_->get_window("tooltip"), nullptr);

  auto no_queue = call("reprocess_artifacts", R"({"historyId":"x"})");
  EXPECT_FALSE(no_queue.ok);
  EXPECT_EQ(no_queue.json, error_text("state not managed for field `queue` on command `reprocess_artifacts`: no state "
                                      "of type JobQueue has been registered"));
}

}  // namespace
}  // namespace kelvra::app
