// A meeting from the page commands to the history, against a private PulseAudio server
// (tests/env/with_pulseaudio.sh), with the real speech engine and its built-in English model:
// one sentence spoken into the virtual microphone, another played to the speakers (the far
// end of a call). The machine has no diarization model, so the meeting is kept without
// speaker segments: the microphone as "YOU", the far end as one speaker.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "json/json.hpp"
#include "live/meeting.hpp"
#include "paths/app_paths.hpp"
#include "speech_audio.hpp"
#include "state/history_store.hpp"
#include "support/meeting_rig.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

// The report lines of one speaker label, joined.
std::string lines_of(const std::string& report, const std::string& label) {
  std::string out;
  std::size_t at = 0;
  while ((at = report.find("] " + label + ": ", at)) != std::string::npos) {
    const auto end = report.find('\n', at);
    out += report.substr(at, end - at) + " ";
    at = end;
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MeetingCommands, AMeetingFromTheCommandsEndsInTwoChannelsSpeakerTurnsAndAHistoryItem) {
  kelvra::testing::TempDataRoot root;
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());
  const auto model = kelvra::testing::install_english_model();
  ASSERT_TRUE(model) << model.error();

  auto shell = shell::headless::HeadlessShell::create();
  auto state = app_state::AppState::create();
  kelvra::testing::prepare_meeting_shell(*shell, state, *model);
  state->history_store->acquire()->path = paths::app_data_dir() / "history.json";
  automation::QueueSignals signals{state->meeting_mode_active, state->queue_interrupt, {}};
  auto queue = automation::new_job_queue(shell, automation::new_automation_store().value(), signals, kelvra::testing::unavailable_job_runner());
  shell->state().manage(queue);
  shell->set_invoke_handler(app::make_invoke_handler(shell));

  auto prepared = shell->invoke("main", "prepare_meeting_mode").get();
  ASSERT_TRUE(prepared.ok) << prepared.json;
  EXPECT_EQ(prepared.json, "\"Meeting mode ready: " + model->id + "\"");
  auto started = shell->invoke("main", "start_meeting_recording").get();
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "\"Meeting recording started\"");
  ASSERT_TRUE(kelvra::testing::speak_both_sides(*shell, rec));
  auto stopped = shell->invoke("main", "stop_meeting_recording").get();
  ASSERT_TRUE(stopped.ok) << stopped.json;
  const auto result = json::parse(stopped.json).value();
  ASSERT_TRUE(result.contains("corrected_transcript_path"));
  EXPECT_TRUE(result.at("corrected_transcript_path").is_null());
  ASSERT_EQ(result.at("audio_paths").size(), 1U) << stopped.json;
  const fs::path ogg = result.at("audio_paths").at(0).get<std::string>();
  ASSERT_TRUE(result.at("speaker_turns_path").is_string()) << stopped.json;

  // Both sides' content words, each under its own speaker.
  const std::string turns = read_file(result.at("speaker_turns_path").get<std::string>());
  const std::string you = lines_of(turns, "YOU");
  const std::string far = lines_of(turns, "SPEAKER_0");
  EXPECT_GE(kelvra::testing::words_found(you, {"meeting", "starts", "ten", "thirty"}), 3U) << turns;
  EXPECT_GE(kelvra::testing::words_found(far, {"weather", "nice", "today"}), 2U) << turns;
  EXPECT_EQ(kelvra::testing::words_found(you, {"weather"}), 0U) << turns;
  EXPECT_EQ(kelvra::testing::words_found(far, {"meeting", "thirty"}), 0U) << turns;

  // Two channels, each side's speech in its own: the microphone's first.
  auto decoded = audio::load_audio_file(ogg);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->channels, 2U);
  std::array<double, 2> energy{}, centre{};
  for (std::size_t i = 0; i + 1 < decoded->samples.size(); i += 2) {
    for (std::size_t c = 0; c < 2; ++c) {
      const double e = static_cast<double>(decoded->samples[i + c]) * decoded->samples[i + c];
      energy[c] += e;
      centre[c] += e * static_cast<double>(i / 2);
    }
  }
  ASSERT_GT(energy[0], 0.0);
  ASSERT_GT(energy[1], 0.0);
  EXPECT_LT(centre[0] / energy[0] + 16000.0, centre[1] / energy[1]);

  // The history file holds the meeting, waiting for its job.
  const auto history = json::parse(read_file(paths::app_data_dir() / "history.json")).value();
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].at("type"), "meeting");
  EXPECT_EQ(history[0].at("text"), turns);
  EXPECT_EQ(history[0].at("postprocessing_status"), "pending");
  EXPECT_EQ(history[0].at("audio_paths").at(0), ogg.string());
  const auto jobs = automation::list_pending_jobs(*queue);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].id, history[0].at("id").get<std::string>());
}

}  // namespace
