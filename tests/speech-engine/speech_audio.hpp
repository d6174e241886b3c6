#pragma once
// Speech for the engine tests, made once per process with festival's HTS voice: a fixed
// list of everyday sentences, each spoken alone, and the whole list as one recording with
// pauses between the sentences.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvra::testing {

inline const std::vector<std::string>& test_sentences() {
  static const std::vector<std::string> s = {
      "the meeting starts at ten thirty",      "please send me the report by friday",
      "the weather is nice today",             "i will call you back in an hour",
      "can you open the window please",        "we need more coffee in the kitchen",
      "my train leaves at seven in the morning", "thank you for your help yesterday",
  };
  return s;
}

struct SpokenSentence {
  double start = 0;  // seconds from the start of the recording
  double end = 0;
};

struct Recording {
  int sample_rate = 0;
  std::vector<float> samples;
  std::vector<SpokenSentence> sentences;  // in list order
};

// The list as one recording: 0.5 s of silence, then each sentence followed by `pause`
// seconds of silence, at festival's own rate. Fails the test when festival is missing.
const Recording& spoken_sentences(double pause = 1.5);

// Word error rate of the hypotheses against the references (word edit distance over all
// sentences / reference words).
double word_error_rate(const std::vector<std::string>& references, const std::vector<std::string>& hypotheses);

// A folder that lives until the process ends.
const std::filesystem::path& engine_test_folder();

// A file in the private sound server's scratch folder (KELVRA_TEST_TMP), else in /tmp.
std::string sound_scratch(const std::string& name);

// Plays one sentence of the recording, from 0.2 s before it to 0.3 s after, to a sink of the
// sound server (its default sink when `sink` is empty); returns once it has been played.
::testing::AssertionResult play_sentence(const Recording& rec, std::size_t sentence, const std::string& sink = {});

// How many of the words stand in the text.
std::size_t words_found(const std::string& text, const std::vector<std::string>& words);

}  // namespace kelvra::testing
