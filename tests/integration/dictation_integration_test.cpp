// Dictation end to end with real parts only, under tests/env/with_display.sh and
// tests/env/with_pulseaudio.sh: the dictation toggle through the program's dispatcher, the
// real speech engine with its built-in English model, ten sentences spoken by festival into
// the virtual microphone, and the text typed through XTest into a focused GTK entry of the
// test's own, read back and compared with the sentences.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "commands/windows.hpp"
#include "live/mode_ui.hpp"
#include "live/recording_modes.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "platform/keyboard.hpp"
#include "speech-engine/default_model.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "support/festival.hpp"
#include "support/gtk_entry_window.hpp"
#include "support/temp_data_root.hpp"
#include "support/wav.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;

// Turns fixed sentences into audio, plays it into a virtual microphone while dictation is toggled
// on, and scores what was typed and stored against the same sentences by word error rate. The main
// thread has to keep pumping GTK throughout, because the entry receives its text through that
// loop; playback therefore runs on a thread of its own. The sentences are lower case without
// punctuation, and both sides go through the same word splitting before they are compared.
const std::vector<std::string> kSentences = {
    "please bring the blue folder to the office",   "the children played in the garden all afternoon",
    "we should leave early to avoid the traffic",    "she found her keys under the kitchen table",
    "the library closes early on sunday",            "he forgot to water the plants again",
    "our flight was delayed by two hours",           "turn left at the next corner and park there",
    "the soup needs a little more salt",             "i will finish the letter after lunch",
};

std::filesystem::path scratch() {
  const char* dir = std::getenv("KELVRA_TEST_TMP");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

// The sentences as festival speaks them, each followed by two seconds of silence, at the
// voice's own rate; empty when festival fails.
kelvra::testing::WavAudio spoken() {
  const auto folder = scratch() / "dictation-speech";
  std::filesystem::create_directories(folder);
  // Clips are read back by index below, as s0.wav, s1.wav and so on, in the order of kSentences.
  if (!kelvra::testing::festival_say_each(folder, kSentences)) return {};
  kelvra::testing::WavAudio all;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    auto clip = kelvra::testing::read_wav(folder / ("s" + std::to_string(i) + ".wav"));
    // One unreadable clip discards the whole recording, since a missing sentence would otherwise
    // count as recognition errors.
    if (!clip) return {};
    // The last clip's rate stands for all the samples; this holds because one voice speaks every
    // sentence.
    all.sample_rate = clip->sample_rate;
    all.samples.insert(all.samples.end(), clip->samples.begin(), clip->samples.end());
    all.samples.insert(all.samples.end(), static_cast<std::size_t>(2 * clip->sample_rate), 0.0F);
  }
  return all;
}

// Lower-cases letters and turns everything but letters, digits and apostrophes into spaces, so
// case and punctuation do not count as errors: "Don't stop, please." gives don't, stop, please.
std::vector<std::string> words(const std::string& text) {
  std::string cleaned;
  for (char c : text) cleaned += std::isalnum(static_cast<unsigned char>(c)) || c == '\'' ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : ' ';
  std::istringstream in(cleaned);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word edit distance over the reference's length.
double word_error_rate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // One row of the edit-distance table is kept and overwritten for each reference word. It starts
  // as the cost against an empty reference, where j typed words are j insertions.
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t a = 1; a <= ref.size(); ++a) {
    // Holds the previous row's value one column to the left, which the inner loop overwrites
    // before it is needed.
    std::size_t diagonal = row[0];
    row[0] = a;
    for (std::size_t b = 1; b <= hyp.size(); ++b) {
      const std::size_t up = row[b];
      // The three choices are a reference word left out, an extra typed word, and a match or
      // substitution. For reference "a b" and typed "a c" the row goes from 0 1 2 to 1 0 1 to 2 1
      // 1, so the distance is 1 and the rate 1/2.
      row[b] = std::min({row[b] + 1, row[b - 1] + 1, diagonal + (ref[a - 1] == hyp[b - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // An empty reference gives 0 whatever was typed, which avoids dividing by zero. Many extra words
  // can push the rate above 1.
  return ref.empty() ? 0.0 : static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

TEST(DictationEndToEnd, SpokenSentencesAreTypedIntoTheFocusedEntryAndStoredInTheHistory) {
  kelvra::testing::GtkEntryWindow field;
  ASSERT_TRUE(field.open()) << "no display";

  const auto speech = spoken();
  ASSERT_FALSE(speech.samples.empty()) << "festival with the cmu_us_slt_arctic_hts voice is needed";
  const auto raw = scratch() / "dictation-speech" / "all.f32";
  {
    // The stream lives in its own block so that the file is flushed and closed before pacat reads
    // it.
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(speech.samples.data()),
              static_cast<std::streamsize>(speech.samples.size() * sizeof(float)));
  }

  kelvra::testing::TempDataRoot root;
  auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
  ASSERT_TRUE(installed) << installed.error();
  // The model entry carries just the file name of the installed model, not its full path.
  const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                     records::ModelType::StreamingTransducer, "en", "", installed->filename().string()};
  auto shell = shell::headless::HeadlessShell::create();
  auto state = app_state::AppState::create({.preferences = {}, .history = state::history_load, .pipelines = {}});
  shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
  shell->state().manage(state);
  shell->state().manage<live::RecordingModes>(std::make_shared<live::LiveRecordingModes>(shell));
  shell->state().manage<platform::Keyboard>(platform::make_keyboard());
  shell->state().manage(std::make_shared<live::WindowMaker>(live::WindowMaker{&commands::ensure_window_exists}));
  // Set after the services, state and keyboard are registered with the shell, so they are in place
  // before the first command is invoked.
  shell->set_invoke_handler(app::make_invoke_handler(shell));
  *state->current_model.acquire() = model.id;
  *state->is_streaming.acquire() = true;
  state->prefs_vad->acquire()->vad_enabled = false;

  auto on = kelvra::testing::pumped(shell->invoke("main", "toggle_dictation"));
  ASSERT_TRUE(on.ok) << on.json;
  kelvra::testing::pump_gtk(500ms);
  std::atomic<bool> played{false};
  // pacat runs in the foreground here and blocks until playback ends, so calling it on the main
  // thread would stall the GTK loop for the whole recording.
  std::thread player([&] {
    const std::string cmd = "pacat --playback --raw --format=float32le --rate=" + std::to_string(speech.sample_rate) +
                            " --channels=1 --device=kelvra_mic_feed '" + raw.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Set even when pacat fails, so the pumping loop below ends and the failed expectation is
    // reported instead of a hang.
    played = true;
  });
  while (!played) kelvra::testing::pump_gtk(10ms);
  player.join();
  // Leaves time for the last words to be recognized and typed while dictation is still on.
  kelvra::testing::pump_gtk(3s);
  auto off = kelvra::testing::pumped(shell->invoke("main", "toggle_dictation"));
  ASSERT_TRUE(off.ok) << off.json;
  // Text may still arrive after the toggle returns; reading the entry at once could miss the end.
  kelvra::testing::pump_gtk(1500ms);

  std::string reference;
  for (const auto& s : kSentences) reference += s + " ";
  const std::string typed = field.text();
  const double wer = word_error_rate(words(reference), words(typed));
  // The sentences hold 75 words, so up to 9 word errors pass (9/75 = 0.12) and a tenth fails.
  EXPECT_LE(wer, 0.12) << "typed: " << typed;
  std::cout << "[DICTATION-E2E] word error rate " << wer << " over " << words(reference).size() << " words\n";

  const auto items = *state->history_store->acquire()->items->acquire();
  // One on and off toggle must leave a single history entry for all ten sentences, despite the
  // silences between them.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, "dictation");
  // Scored separately from the entry's text, so a fault in typing can be told from one in what was
  // stored.
  EXPECT_LE(word_error_rate(words(reference), words(items[0].text)), 0.12) << items[0].text;
  field.close();
  // Lets GTK handle the closing before the test's objects are destroyed.
  kelvra::testing::pump_gtk(100ms);
}

}  // namespace
