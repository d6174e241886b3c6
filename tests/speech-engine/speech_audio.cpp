/*
 * Builds the speech that the engine tests listen to and measures what comes back. Sentences are
 * synthesized once into a folder shared between processes, read back as clips, and joined with
 * silence into one recording for each pause length, whose sentence times come from sample
 * positions. Clips and finished recordings stay in function statics until the process ends, so
 * later calls reuse them. Playback cuts one sentence out of such a recording by those times, and
 * the scoring functions compare recognized text with the expected words.
 */
#include "speech_audio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "support/festival.hpp"
#include "support/wav.hpp"

namespace kelvra::testing {

namespace {

std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

struct FolderRemover {
  std::filesystem::path path;
  ~FolderRemover() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

std::vector<WavAudio> read_clips(const std::filesystem::path& folder) {
  std::vector<WavAudio> clips;
  for (std::size_t i = 0; i < test_sentences().size(); ++i) {
    auto wav = read_wav(folder / ("s" + std::to_string(i) + ".wav"));
    // All or nothing: one unreadable clip makes the whole set count as absent, so a partial folder
    // is never used and clip i always belongs to sentence i.
    if (!wav) return {};
    clips.push_back(std::move(*wav));
  }
  return clips;
}

// The sentences as festival speaks them. Every test process of the build reads the same
// files, made by the first one that needs them (in a folder of its own, then renamed into
// place, so that processes running side by side never read a half-written file).
std::vector<WavAudio> speak_sentences() {
  // Voice and sentences together name the folder, so editing the list leads to a new folder
  // instead of stale clips.
  std::string key = "cmu_us_slt_arctic_hts";
  for (const auto& s : test_sentences()) key += "|" + s;
  const auto final_folder =
      std::filesystem::path(KELVRA_TEST_SPEECH_DIR) / ("festival-" + std::to_string(std::hash<std::string>{}(key)));
  if (auto clips = read_clips(final_folder); !clips.empty()) return clips;

  const auto folder = engine_test_folder() / "speech";
  std::filesystem::create_directories(folder);
  if (!kelvra::testing::festival_say_each(folder, test_sentences())) return {};
  auto clips = read_clips(folder);
  if (clips.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(final_folder.parent_path(), ec);
  // Renaming onto a non-empty folder fails, and the error is ignored because the clips are already
  // in memory. On success the folder has left engine_test_folder(), so the clean-up at exit does
  // not delete it.
  std::filesystem::rename(folder, final_folder, ec);  // another process may have been first: fine
  return clips;
}

}  // namespace

const std::filesystem::path& engine_test_folder() {
  static const FolderRemover folder = [] {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() /
             ("kelvra-engine-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    // Returned as a temporary, this becomes the static itself without a copy; the destructor of a
    // copied-from local would delete the folder at once.
    return FolderRemover{p};
  }();
  return folder.path;
}

const Recording& spoken_sentences(double pause) {
  // Inserting into a std::map leaves its elements where they are, so references handed out earlier
  // stay valid when another pause is added.
  static std::map<double, Recording> made;
  if (auto it = made.find(pause); it != made.end()) return it->second;
  static std::vector<WavAudio> clips;
  if (clips.empty()) {
    clips = speak_sentences();
    if (clips.size() != test_sentences().size()) {
      ADD_FAILURE() << "festival with the cmu_us_slt_arctic_hts voice is needed (scripts/bootstrap installs it)";
      // Left empty, the clips are tried again on the next call, which then reports its own
      // failure. The caller gets a recording without samples and with rate 0.
      clips.clear();
      static Recording empty;
      return empty;
    }
  }
  Recording r;
  r.sample_rate = clips.front().sample_rate;
  const auto silence = [&](double seconds) {
    r.samples.insert(r.samples.end(), static_cast<std::size_t>(seconds * r.sample_rate), 0.0F);
  };
  silence(0.5);
  for (const auto& clip : clips) {
    SpokenSentence s;
    // Times are taken from the sample count, not from summed durations, so the fractions that
    // silence() cuts off cannot add up to a drift.
    s.start = static_cast<double>(r.samples.size()) / r.sample_rate;
    r.samples.insert(r.samples.end(), clip.samples.begin(), clip.samples.end());
    s.end = static_cast<double>(r.samples.size()) / r.sample_rate;
    r.sentences.push_back(s);
    silence(pause);
  }
  return made.emplace(pause, std::move(r)).first->second;
}

double word_error_rate(const std::vector<std::string>& references, const std::vector<std::string>& hypotheses) {
  std::size_t errors = 0, total = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto ref = words_of(references[i]);
    // A missing hypothesis counts as empty text, making each of its reference words an error;
    // hypotheses beyond the references are ignored.
    const auto hyp = words_of(i < hypotheses.size() ? hypotheses[i] : std::string());
    // Edit distance in a single row: before row[b] is overwritten it holds the value from the
    // previous reference word, and diagonal holds that row's value at b - 1. For "a b c" against
    // "a c" the row goes 0 1 2, 1 0 1, 2 1 1, 3 2 1, which gives 1 error in 3 words. Extra words
    // count too, so the rate can exceed 1.
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t a = 1; a <= ref.size(); ++a) {
      std::size_t diagonal = row[0];
      row[0] = a;
      for (std::size_t b = 1; b <= hyp.size(); ++b) {
        const std::size_t up = row[b];
        row[b] = std::min({row[b] + 1, row[b - 1] + 1, diagonal + (ref[a - 1] == hyp[b - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    errors += row[hyp.size()];
    total += ref.size();
  }
  return total == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(total);
}

std::string sound_scratch(const std::string& name) {
  const char* dir = std::getenv("KELVRA_TEST_TMP");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

::testing::AssertionResult play_sentence(const Recording& rec, std::size_t sentence, const std::string& sink) {
  const auto& s = rec.sentences.at(sentence);
  // Clamped at 0 because a negative value must not be cast to an unsigned index.
  const auto from = static_cast<std::size_t>(std::max(0.0, s.start - 0.2) * rec.sample_rate);
  const auto to = std::min(rec.samples.size(), static_cast<std::size_t>((s.end + 0.3) * rec.sample_rate));
  const std::string path = sound_scratch((sink.empty() ? std::string("default") : sink) + ".sentence.f32");
  {
    // The stream's scope ends before pacat starts, so the samples are flushed to the file by then.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rec.samples.data() + from),
              static_cast<std::streamsize>((to - from) * sizeof(float)));
  }
  const std::string cmd = "pacat --playback --raw --format=float32le --rate=" + std::to_string(rec.sample_rate) +
                          " --channels=1 " + (sink.empty() ? std::string() : "--device=" + sink + " ") + path;
  if (const int rc = std::system(cmd.c_str()); rc != 0) return ::testing::AssertionFailure() << cmd << " ended with " << rc;
  return ::testing::AssertionSuccess();
}

std::size_t words_found(const std::string& text, const std::vector<std::string>& words) {
  // Matches substrings, not whole words: "ten" is also found in "attention". A word listed twice
  // counts twice.
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const auto& w) { return text.find(w) != std::string::npos; }));
}

}  // namespace kelvra::testing
