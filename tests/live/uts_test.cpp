// The unified transcription service over scripted capture devices, the scripted speech
// engine and the headless shell's event record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "audio/audio_host.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "core/tasks.hpp"
#include "json/json.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "support/fake_model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace fe = kelvra::testing::fake_engine;
using namespace std::chrono_literals;
using namespace kelvra;

namespace {

using kelvra::testing::eventually;

// A tone of the given amplitude.
std::vector<float> tone(std::size_t n, float amplitude, std::size_t channels = 1) {
  // Here n counts frames, not samples: the result is interleaved, with the same value in every
  // channel of a frame. At 16000 frames a second the pitch is 440 Hz, so n = 16000 is one second.
  std::vector<float> out(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = amplitude * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16000.0F);
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Each test gets its own data folder, fake devices, shell and state, with one registered and
// selected model. Sessions run on the service's own thread, so the tests wait for events or
// streams rather than expecting results as soon as a call returns.
class Uts : public ::testing::Test {
 protected:
  Uts() {
    fe::reset();
    host = std::make_shared<kelvra::testing::FakeAudioHost>();
    // Both devices at 16 kHz mono, so that fed lengths are the recorded lengths.
    host->add_input({.name = "Mic", .default_config = platform::AudioConfig{1, 16000}});
    host->add_output({.name = "Speakers", .default_config = platform::AudioConfig{1, 16000}});
    host->set_default_input("Mic");
    host->set_default_output("Speakers");
    audio::install_audio_host(host);

    // The file name has to match the last field of the ModelInfo below, which is how the
    // registered model and the file on disk are tied together.
    const auto asr = paths::app_data_dir() / "models" / "asr";
    std::filesystem::create_directories(asr);
    std::ofstream(asr / "test-en.data") << "model";
    recognizers::ModelInfo model{"tolva-test-en", "Test", records::ModelType::StreamingTransducer, "en", "",
                                 "test-en.data"};
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    *state->current_model.acquire() = model.id;
    state->prefs_vad->acquire()->vad_enabled = false;
    shell->state().manage(state);
  }
  // Both subscribers are switched off before the stop, and the host is removed only after it, so
  // that no session is still capturing when its devices go away. The result is dropped because
  // many tests have already stopped the session themselves.
  ~Uts() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)stop();
    audio::install_audio_host(nullptr);
  }

  // The service call runs inside a spawned task while the test thread waits for it, which lets the
  // tests use it like a plain function. The value returned is the service's own success or error
  // text.
  std::expected<void, std::string> start() {
    return core::spawn([this]() { return live::start_uts(shell, state); }).wait().value();
  }
  std::expected<live::ProcessingResult, std::string> stop() {
    return core::spawn([this]() { return live::stop_uts_thread(state); }).wait().value();
  }
  void meeting(bool on) { *state->meeting_mode_active->acquire() = on; }

  // Keeps the order of emission, whatever the order of the names in the filter. Each entry is the
  // event name, one space and the JSON payload, so callers get the payload by cutting at the first
  // space.
  std::vector<std::string> events(const std::vector<std::string>& only) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (std::find(only.begin(), only.end(), e.event) != only.end()) out.push_back(e.event + " " + e.payload);
    }
    return out;
  }
  bool has_event(std::string_view name) const {
    const auto all = shell->events();
    return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.event == name; });
  }
  // Side 0 is the microphone, 1 the loopback, of the newest session.
  void feed(int side, std::vector<float> samples) {
    // The streams may open only after start() has returned, so feeding waits until both run.
    // Searching from the back and skipping released entries finds the current session's stream
    // even when earlier sessions left theirs in the list. A failed assertion here ends only this
    // helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
    const auto streams = host->streams();
    for (std::size_t i = streams.size(); i-- > 0;) {
      if (!streams[i].released && streams[i].loopback == (side == 1)) {
        host->feed(i, std::move(samples));
        break;
      }
    }
    ASSERT_TRUE(host->wait_until_fed());
  }
  // Released streams stay in the host's list, so its size counts every stream ever opened, while
  // this counts only those live now.
  std::size_t running_streams() const {
    const auto streams = host->streams();
    return static_cast<std::size_t>(
        std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s.started && !s.released; }));
  }

  // Declared first, so the data folder is in place before the constructor body writes the model
  // file, and it is destroyed after all the other members.
  kelvra::testing::TempDataRoot root;
  std::shared_ptr<kelvra::testing::FakeAudioHost> host;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
};

TEST_F(Uts, AMeetingAnnouncesItselfTranscribesBothSidesAndRecordsTwoAlignedChannels) {
  // The texts carry markers and a stray space before a comma, so the checks below can tell whether
  // partials and finals were both cleaned up.
  fe::set_online_script({{1, "hello <VAD> there ,friend", false, std::nullopt},
                         {8000, "twenty one <ENDPOINT>", true, std::nullopt}});
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  // The echo canceller would take the same tone on both sides for echo.
  state->prefs_audio->acquire()->enable_software_aec_meetings = false;
  meeting(true);
  ASSERT_TRUE(start());
  // Checked with no waiting: all three events are out by the time the start call returns.
  EXPECT_EQ(events({"recording-phase", "recording-session-started"}).size(), 3u);
  const auto announced = events({"recording-phase", "recording-session-started"});
  EXPECT_EQ(announced[0], "recording-phase \"mic\"");
  EXPECT_EQ(announced[1], "recording-phase \"ready\"");
  const auto started = json::parse(announced[2].substr(announced[2].find(' ') + 1)).value();
  const std::string session_id = started.at("session_id").get<std::string>();
  EXPECT_EQ(session_id.size(), 36u);

  // The microphone is three times as loud as the loopback, which lets the recorded channels be
  // told apart at the end.
  feed(0, tone(16000, 0.3F));
  feed(1, tone(16000, 0.1F));
  ASSERT_TRUE(eventually([&] { return has_event("meeting-remote-partial") && has_event("meeting-local-partial"); }));
  std::this_thread::sleep_for(1s);  // the last chunk taken, also on a busy machine
  const auto partials = events({"meeting-local-partial"});
  // Only the space before the comma goes.
  EXPECT_EQ(partials.front(), "meeting-local-partial \"hello there,friend\"");

  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->recording_paths.size(), 1u);
  const auto& path = result->recording_paths.front();
  EXPECT_EQ(path.parent_path(), paths::app_data_dir() / "recordings");
  EXPECT_TRUE(path.filename().string().starts_with("meeting_"));
  EXPECT_FALSE(result->local_segments.empty());
  for (const auto& seg : result->local_segments) EXPECT_EQ(seg.text.find('<'), std::string::npos) << seg.text;
  // The finals went out as meeting events, post-processed and without markers.
  const auto finals = events({"meeting-local-transcript", "meeting-remote-transcript"});
  ASSERT_FALSE(finals.empty());
  for (const auto& f : finals) {
    const auto segment = json::parse(f.substr(f.find(' ') + 1)).value();
    EXPECT_EQ(segment.at("text").get<std::string>().find('<'), std::string::npos) << f;
  }
  EXPECT_TRUE(has_event("meeting-local-transcript"));

  const auto finished = events({"recording-finished"});
  ASSERT_EQ(finished.size(), 1u);
  const auto body = json::parse(finished[0].substr(finished[0].find(' ') + 1)).value();
  // The same id in the start and finish events lets a listener pair them.
  EXPECT_EQ(body.at("session_id"), session_id);
  EXPECT_EQ(body.at("paths").at(0), path.string());

  auto decoded = audio::load_audio_file(path);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->channels, 2u);
  // Left is the louder microphone, right the quieter system audio, over the same length.
  double left = 0, right = 0;
  // Stereo samples are interleaved, so even indexes are left and odd ones right; the i + 1 bound
  // keeps an odd tail from being read past the end.
  for (std::size_t i = 0; i + 1 < decoded->samples.size(); i += 2) {
    left += std::abs(decoded->samples[i]);
    right += std::abs(decoded->samples[i + 1]);
  }
  // The amplitudes fed were 0.3 and 0.1, a ratio of about 3, so asking for 2 leaves room for
  // encoding and still fails if the channels are swapped or mixed.
  EXPECT_GT(left, 2 * right);
  // Half the sample count is the number of frames; of the 16000 fed, up to 200 (12.5 ms) may be
  // missing.
  EXPECT_GE(decoded->samples.size() / 2, 15800u);
  // No thread, capturer or transcriber is left behind.
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  EXPECT_FALSE(*state->dual_audio_capturer->acquire());
  EXPECT_FALSE(*state->dual_transcriber->acquire());
}

TEST_F(Uts, SubtitlesAloneUseOnlyTheRemoteStreamAndRecordASilentMicrophone) {
  state->subtitles_active = true;
  ASSERT_TRUE(start());
  {
    // The guard lives in its own block so the pool is unlocked before audio is fed; held longer,
    // it could block the thread that transcribes.
    auto pool = state->pool->acquire();
    EXPECT_TRUE(pool->has_stream("meeting-remote"));
    EXPECT_FALSE(pool->has_stream("meeting-local"));
  }
  // The microphone gets a tone as loud as the loopback's, so a silent left channel shows that its
  // sound was left out, not that there was none.
  feed(0, tone(8000, 0.5F));
  feed(1, tone(8000, 0.5F));
  std::this_thread::sleep_for(200ms);
  auto result = stop();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->recording_paths.size(), 1u);
  EXPECT_TRUE(result->recording_paths[0].filename().string().starts_with("subtitle_"));
  auto decoded = audio::load_audio_file(result->recording_paths[0]);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->channels, 2u);
  float mic_peak = 0;
  for (std::size_t i = 0; i < decoded->samples.size(); i += 2) mic_peak = std::max(mic_peak, std::abs(decoded->samples[i]));
  EXPECT_LT(mic_peak, 0.01F);
}

TEST_F(Uts, ASecondStartWhileRunningChangesNothing) {
  meeting(true);
  ASSERT_TRUE(start());
  const auto before = shell->events().size();
  ASSERT_TRUE(start());
  EXPECT_EQ(shell->events().size(), before);
  ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
  // Gives a wrongly started second capture time to show up. The list keeps released streams too,
  // so a size of 2 means no third one was ever opened.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host->streams().size(), 2u);
}

// Both callers must see success, but only one may announce a session: the loser of the race finds
// one in place and returns as a repeated start does.
TEST_F(Uts, TwoConcurrentStartsInstallOneThread) {
  meeting(true);
  auto a = core::spawn([this]() { return live::start_uts(shell, state); });
  auto b = core::spawn([this]() { return live::start_uts(shell, state); });
  EXPECT_TRUE(a.wait().value());
  EXPECT_TRUE(b.wait().value());
  EXPECT_EQ(events({"recording-session-started"}).size(), 1u);
  ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host->streams().size(), 2u);
}

TEST_F(Uts, TheThreadEndsByItselfWhenNoSubscriberIsLeft) {
  meeting(true);
  ASSERT_TRUE(start());
  // Nothing calls stop here; the running thread has to notice for itself that meeting mode and
  // subtitles are both off.
  meeting(false);
  ASSERT_TRUE(eventually([&] { return has_event("recording-finished"); }));
  EXPECT_TRUE(eventually([&] { return !*state->dual_audio_capturer->acquire(); }));
  // The ended thread's handle does not block a new session.
  meeting(true);
  ASSERT_TRUE(start());
  // The events were not cleared in between, so the count covers both sessions.
  EXPECT_EQ(events({"recording-session-started"}).size(), 2u);
}

TEST_F(Uts, RecordingFormatTextsAndAMixedTrack) {
  // Only the exact texts "mixed" and "separate" choose those formats.
  struct Case {
    std::string setting;
    std::uint32_t channels;
    std::size_t files;
  };
  // "Mixed" with a capital and the empty text both fall to the default, one two-channel file;
  // "mixed" gives one mono file and "separate" two mono files.
  for (const Case& c : {Case{"Mixed", 2, 1}, Case{"", 2, 1}, Case{"mixed", 1, 1}, Case{"separate", 1, 2}}) {
    SCOPED_TRACE(c.setting);
    shell->clear_events();
    state->prefs_audio->acquire()->recording_format = c.setting;
    meeting(true);
    ASSERT_TRUE(start());
    feed(0, tone(1600, 0.2F));
    auto result = stop();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->recording_paths.size(), c.files);
    auto decoded = audio::load_audio_file(result->recording_paths[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, c.channels);
  }
}

TEST_F(Uts, ASilentLoopbackDoesNotHoldTheMicrophoneBack) {
  meeting(true);
  ASSERT_TRUE(start());
  // Three seconds of microphone, nothing at all from the loopback.
  for (int i = 0; i < 30; ++i) {
    // 30 rounds of 1600 samples make 48000, three seconds at 16 kHz, delivered much faster than
    // real time.
    feed(0, tone(1600, 0.3F));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);  // the last chunk taken, also on a busy machine
  auto result = stop();
  ASSERT_TRUE(result);
  auto decoded = audio::load_audio_file(result->recording_paths.at(0));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->channels, 2u);
  // Every microphone sample is in the file, the silent side padded to its length.
  EXPECT_GE(decoded->samples.size() / 2, 47500u);
  // The upper bound allows at most one second (16000 frames) of extra padding. It would catch the
  // silent side being appended after the microphone's samples instead of laid beside them.
  EXPECT_LT(decoded->samples.size() / 2, 48000u + 16000u);
}

TEST_F(Uts, StartFailuresLeaveNoThreadBehind) {
  meeting(true);
  {
    *state->current_model.acquire() = std::nullopt;
    // The failures come in the order the start meets them: no selection, an id the registry does
    // not know, a model that will not load, then capture. Each case has to get past the checks
    // before it, so the valid id is put back before the engine is made to fail.
    EXPECT_EQ(start().error(), "No model selected. Please select a transcription model first.");
    *state->current_model.acquire() = "tolva-missing";
    EXPECT_EQ(start().error(), "Model configuration not found");
    *state->current_model.acquire() = "tolva-test-en";
  }
  // A model the engine cannot load.
  fe::fail_next_create("no such model");
  auto unloadable = start();
  ASSERT_FALSE(unloadable);
  EXPECT_TRUE(unloadable.error().starts_with("Failed to load model: ")) << unloadable.error();
  // A loopback that cannot start.
  host->remove_input("Mic");
  host->add_input({.name = "Mic", .default_config = platform::AudioConfig{1, 16000}});
  // With no default output the loopback has no device to open, while the microphone is still
  // there, so the start fails with only one side available.
  host->set_default_output(std::nullopt);
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to start audio capture: ")) << failed.error();
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  EXPECT_FALSE(*state->dual_audio_capturer->acquire());
  // The session is announced only once capture has started, so listeners never see a start for a
  // session that failed.
  EXPECT_FALSE(has_event("recording-session-started"));
}

TEST_F(Uts, ARecordingFolderThatCannotBeMadeLeavesTheSessionUnrecorded) {
  // A plain file already holding that name makes creating the directory fail.
  std::ofstream(paths::app_data_dir() / "recordings") << "a file where the folder belongs";
  meeting(true);
  ASSERT_TRUE(start());
  feed(0, tone(1600, 0.2F));
  auto result = stop();
  ASSERT_TRUE(result);
  // Recording is optional to a session: start and stop both succeed, the path list is empty, and
  // no finished event is sent because there is no file to report.
  EXPECT_TRUE(result->recording_paths.empty());
  EXPECT_FALSE(has_event("recording-finished"));
}

}  // namespace
