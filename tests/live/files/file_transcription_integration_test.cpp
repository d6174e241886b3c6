// File transcription end to end with the real speech engine and its built-in English model:
// festival's speech of the engine tests' sentences, made into a WAV, an MP3 and an Ogg/Opus
// file here, each transcribed through its command route into the history; and a ten-minute file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "file_fixtures.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/command_routes_handler.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

using namespace std::chrono_literals;
using namespace kelvra;
namespace kt = kelvra::testing;
namespace fs = std::filesystem;

namespace {

// A space goes in only once something has been written, so the result has none at the front and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Each test gets its own data root, headless shell and app state, with the built-in model
// installed and loaded as the streaming transcriber. The tests go in through the command route and
// read the outcome from the shell's events and the history.
class FileTranscriptionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    shell->state().manage(state);
    shell->set_invoke_handler(kelvra::testing::command_routes_handler(shell));

    auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on an
    // installed model and a loaded transcriber.
    ASSERT_TRUE(installed) << installed.error();
    const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                       records::ModelType::StreamingTransducer, "en", "",
                                       installed->filename().string()};
    // The model is loaded before the transcriber slot is acquired, so the slot is held only for
    // the assignment below.
    auto loaded = recognizers::load_model_outside_lock(model, state::streaming_params_from_prefs(state->preferences()));
    ASSERT_TRUE(loaded) << loaded.error();
    // Kept for the offline test, which gives this same file to the preferences as the offline
    // model.
    model_file = *installed;
    *state->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(
        model, std::make_shared<recognizers::StreamingRecognizer>(loaded->handle, nullptr));
  }

  // Transcribes through the command route and waits for the history item; its text.
  std::string transcribe(const std::filesystem::path& file, std::chrono::seconds limit = 120s, bool separate = false) {
    // The count before the run is what later proves that exactly one item was added.
    const std::size_t before = items().size();
    // Events of an earlier file must go first: an old completion event would end the wait below at
    // once.
    shell->clear_events();
    nlohmann::json args{{"path", file.string()}, {"separateChannels", separate}, {"language", "en"}};
    const auto reply = shell->invoke("uploader", "transcribe_file", args.dump()).get();
    EXPECT_TRUE(reply.ok) << reply.json;
    // The reply says only that the work has begun. The text comes later, through the history.
    EXPECT_EQ(reply.json, "\"Transcription started\"");
    // An error event ends the wait too, so a failed run is reported straight away by the check
    // below instead of using up the whole limit.
    const bool done = kt::eventually(
        [&] {
          for (const auto& e : shell->events())
            if (e.event == "file-transcription-complete" || e.event == "file-transcription-error") return true;
          return false;
        },
        limit);
    EXPECT_TRUE(done) << file;
    for (const auto& e : shell->events()) EXPECT_NE(e.event, "file-transcription-error") << e.payload;
    const auto now = items();
    if (now.size() != before + 1) {
      // ASSERT macros need a function that returns void, so this one records the failure and
      // returns an empty text.
      ADD_FAILURE() << "no history item for " << file;
      return {};
    }
    EXPECT_EQ(now.front().type, "file_upload");
    return now.front().text;
  }
  // The acquired store is held until the end of the full expression, so the list is complete
  // before it is released.
  std::vector<records::HistoryItem> items() { return state::history_list_items(*state->history_store->acquire()); }

  // Declared first, so it is constructed before the shell and the state and destroyed after them.
  kt::TempDataRoot root;
  fs::path model_file;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state;
};

// The paths are quoted but the codec is not, so that it can carry options of its own, such as
// "libopus -b:a 32k". Existing output is overwritten, and ffmpeg never waits for input.
void encode(const std::filesystem::path& wav, const std::filesystem::path& out, const std::string& codec) {
  const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() + "' -c:a " + codec + " '" +
                              out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(FileTranscriptionEndToEnd, WavMp3AndOggOpusFilesComeOutWithinTwelvePercentWordErrors) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const auto wav = root.root() / "sentences.wav";
  kt::write_wav(wav, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));
  const auto mp3 = root.root() / "sentences.mp3";
  const auto ogg = root.root() / "sentences.ogg";
  encode(wav, mp3, "libmp3lame -b:a 64k");
  encode(wav, ogg, "libopus -b:a 32k");

  // The sentences are compared as one string, so it doesn't matter where the recogniser ends its
  // segments.
  const std::string reference = joined(kt::test_sentences());
  for (const fs::path& file : std::vector<fs::path>{wav, mp3, ogg}) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = transcribe(file);
    const double wer = kt::word_error_rate({reference}, {text});
    std::printf("[ files    ] %s: word error rate %.1f %%: %s\n", file.filename().string().c_str(), wer * 100,
                text.c_str());
    // The same limit holds for the two lossy formats as for the WAV: at most 12 wrong words per
    // 100 reference words.
    EXPECT_LE(wer, 0.12) << text;
  }
}

TEST_F(FileTranscriptionEndToEnd, ATenMinuteFileFinishesWithRisingProgress) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  std::vector<float> long_audio;
  // The length in samples, for example 9,600,000 at 16000 Hz. The loop adds whole repetitions
  // until it is reached or passed, and the resize cuts the last one to exactly ten minutes.
  const auto target = static_cast<std::size_t>(600 * speech.sample_rate);
  while (long_audio.size() < target) long_audio.insert(long_audio.end(), speech.samples.begin(), speech.samples.end());
  long_audio.resize(target);
  const auto wav = root.root() / "ten-minutes.wav";
  kt::write_wav(wav, long_audio, 1, static_cast<std::uint32_t>(speech.sample_rate));

  const std::string text = transcribe(wav, 600s);
  std::vector<double> progress;
  for (const auto& e : shell->events())
    if (e.event == "file-transcription-progress") progress.push_back(std::stod(e.payload));
  // One report per second of audio (ten chunks of 1600 samples), rising from 0 and below 1.
  ASSERT_EQ(progress.size(), 600u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // is_sorted lets equal neighbours pass. Finding no equal pair here makes the rise strict, so no
  // value is reported twice.
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
  EXPECT_LT(progress.back(), 1.0);
  // A missing duration counts as 0 and fails the comparison.
  EXPECT_FLOAT_EQ(items().front().duration_sec.value_or(0), 600.0F);
  // Every repetition of the sentences is in the text.
  std::istringstream words(text);
  std::size_t weather = 0;
  // Only the bare lower-case word counts; one with punctuation attached would not match.
  for (std::string w; words >> w;) weather += w == "weather";
  EXPECT_GE(weather, 15u) << text.substr(0, 400);
}

// With "Files with the offline model" on, the built-in model laid out as the offline model
// file (the voice-activity file beside it only has to exist) transcribes the file, with no
// transcriber loaded: each channel reports its status and its rising share of the progress,
// and the history item holds the speech.
TEST_F(FileTranscriptionEndToEnd, TheOfflineSettingTranscribesWithTheOfflineModelAndNoTranscriber) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // transcription starts.
  std::ofstream(model_file.parent_path() / "silero_vad.onnx") << "vad";
  {
    // The block gives the preferences back before the transcription, which has to read them.
    auto general = state->prefs_general->acquire();
    general->use_offline_model_for_file_upload = true;
    general->offline_model_path_override = model_file.string();
  }
  *state->transcriber->acquire() = nullptr;
  const auto mono = root.root() / "offline.wav";
  kt::write_wav(mono, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));
  // The same speech on both channels, transcribed apart.
  std::vector<float> both;
  // Each sample is written twice in a row, which makes interleaved left and right frames with the
  // same sound: samples a, b become a, a, b, b.
  for (float f : speech.samples) both.insert(both.end(), {f, f});
  const auto stereo = root.root() / "offline-stereo.wav";
  kt::write_wav(stereo, both, 2, static_cast<std::uint32_t>(speech.sample_rate));

  const std::string reference = joined(kt::test_sentences());
  struct Case {
    fs::path file;
    bool separate;
    std::vector<std::string> statuses;
  };
  // Event payloads are JSON, so the expected statuses include their quotes. The list also fixes
  // the order, left channel before right.
  const std::vector<Case> cases{
      {mono, false, {"\"Processing Audio...\""}},
      {stereo, true, {"\"Processing Channel 1 (Left)...\"", "\"Processing Channel 2 (Right)...\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const std::string text = transcribe(c.file, 300s, c.separate);
    std::vector<std::string> statuses;
    std::vector<double> progress;
    for (const auto& e : shell->events()) {
      if (e.event == "file-transcription-status") statuses.push_back(e.payload);
      if (e.event == "file-transcription-progress") progress.push_back(std::stod(e.payload));
    }
    EXPECT_EQ(statuses, c.statuses);
    // There must be more reports than channels, so a single report for each channel is not enough.
    ASSERT_GT(progress.size(), c.statuses.size());
    EXPECT_EQ(progress.front(), 0.0);
    // The reports of both channels are in one list, so this also shows that progress does not fall
    // back when the second channel begins.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), 0.9);
    if (!c.separate) {
      EXPECT_LE(kt::word_error_rate({reference}, {text}), 0.2) << text;
      continue;
    }
    // Each channel's lines, taken together, are the whole speech.
    std::string channel[2];
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line.starts_with("Channel 1: ") || line.starts_with("Channel 2: ")) << text;
      // Both prefixes are 11 characters long with the channel digit at index 8, so "Channel 2:
      // hello" puts "hello" into channel[1].
      std::string& into = channel[line[8] == '2' ? 1 : 0];
      into += (into.empty() ? "" : " ") + line.substr(11);
    }
    // Each channel is measured against the full reference, since both carried all the speech. A
    // channel without lines stays empty, misses every word and fails.
    for (const auto& words : channel) EXPECT_LE(kt::word_error_rate({reference}, {words}), 0.2) << text;
  }
}

}  // namespace
