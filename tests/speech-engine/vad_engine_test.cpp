// The engine's voice-activity detector through the binding, on silence, noise and festival's
// speech: what it reports in every 100 ms step, and what its settings do.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "speech-binding/ten_vad.hpp"
#include "speech_audio.hpp"

namespace sb = kelvra::speech_binding;
namespace kt = kelvra::testing;

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kStep = kRate / 10;

struct Settings {
  float threshold = 0.5F;
  float min_speech = 0.25F;
  float min_silence = 0.5F;
  float max_speech = 30.0F;
  std::int32_t window = 256;
  std::int32_t rate = kRate;
};

const std::filesystem::path& model_file() {
  static const std::filesystem::path p = [] {
    auto f = kt::engine_test_folder() / "ten_vad.onnx";
    std::ofstream(f) << "any file";
    return f;
  }();
  return p;
}

// The state after every 100 ms of audio: 'S' for speech, '.' for silence.
std::string states(const std::vector<float>& audio, const Settings& s = {}) {
  sb::TenVadConfig c;
  c.model = model_file().string();
  c.threshold = s.threshold;
  c.min_speech_duration = s.min_speech;
  c.min_silence_duration = s.min_silence;
  c.max_speech_duration = s.max_speech;
  c.window_size = s.window;
  c.sample_rate = s.rate;
  auto vad = sb::TenVad::create(c, 60.0F);
  EXPECT_TRUE(vad.has_value());
  std::string out;
  if (!vad) return out;
  const std::size_t step = static_cast<std::size_t>(s.rate) / 10;
  for (std::size_t at = 0; at + step <= audio.size(); at += step) {
    vad->accept_waveform(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                            audio.begin() + static_cast<std::ptrdiff_t>(at + step)));
    out.push_back(vad->detected() ? 'S' : '.');
  }
  return out;
}

std::vector<float> noise(double seconds, float rms, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0F, rms);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (auto& x : out) x = d(rng);
  return out;
}

std::vector<float> tone(double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / kRate));
  return out;
}

// A tone in syllables: 192 ms on, 32 ms off (as speech, it has short gaps), `count` of them.
std::vector<float> syllables(int count, float amplitude) {
  std::vector<float> out;
  const auto on = tone(0.192, amplitude);
  for (int i = 0; i < count; ++i) {
    out.insert(out.end(), on.begin(), on.end());
    out.insert(out.end(), 512, 0.0F);
  }
  return out;
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The test speech at 16 kHz (festival speaks at its own rate), with where each sentence is.
struct Speech {
  std::vector<float> samples;
  std::vector<kt::SpokenSentence> sentences;
};

const Speech& speech() {
  static const Speech s = [] {
    const auto& r = kt::spoken_sentences(1.5);
    Speech out;
    if (r.samples.empty()) return out;
    // Nearest-sample pick is enough for a level detector.
    const double step = static_cast<double>(r.sample_rate) / kRate;
    for (double at = 0; at < static_cast<double>(r.samples.size()); at += step)
      out.samples.push_back(r.samples[static_cast<std::size_t>(at)]);
    out.sentences = r.sentences;
    return out;
  }();
  return s;
}

// The share of steps inside the sentences (from their start plus `lag`) reported as speech,
// and the number of steps reported as speech that lie more than `hang` seconds after every
// sentence's end (or before its start).
struct Scored {
  double hit = 0;
  int stray = 0;
};

Scored score(const std::string& got, const std::vector<kt::SpokenSentence>& sentences, double offset, double lag,
             double hang) {
  int inside = 0, inside_hits = 0;
  Scored s;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double t = static_cast<double>(i + 1) / 10.0;
    bool in = false, near = false;
    for (const auto& sentence : sentences) {
      const double start = sentence.start + offset, end = sentence.end + offset;
      if (t >= start + lag && t <= end) in = true;
      if (t >= start && t <= end + hang) near = true;
    }
    if (in) {
      ++inside;
      if (got[i] == 'S') ++inside_hits;
    } else if (!near && got[i] == 'S') {
      ++s.stray;
    }
  }
  s.hit = inside == 0 ? 0.0 : static_cast<double>(inside_hits) / inside;
  return s;
}

}  // namespace

// From its creation on, the detector reports silence on silence and on steady noise: no
// stretch of "speech" while it learns the noise floor. Speech is heard, from the very start or
// after a quiet beginning, and in noise.
TEST(EngineVad, SilenceNoiseSpeechAndSpeechAfterSilence) {
  const auto& sp = speech();
  ASSERT_FALSE(sp.samples.empty());
  const struct {
    const char* name;
    std::vector<float> audio;
    double offset;  // seconds before the speech recording begins; negative: no speech
  } cases[] = {
      {"silence", std::vector<float>(5 * kRate, 0.0F), -1},
      {"quiet noise", noise(5, 0.003F), -1},
      {"loud noise", noise(5, 0.05F), -1},
      {"speech", sp.samples, 0},
      {"speech after silence", std::vector<float>(3 * kRate, 0.0F) + sp.samples, 3},
      {"speech after noise", noise(3, 0.003F) + sp.samples, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = states(c.audio);
    if (c.offset < 0) {
      EXPECT_EQ(got, std::string(got.size(), '.'));
      continue;
    }
    // Before the speech recording begins (and in its own first half second of silence).
    EXPECT_EQ(got.substr(0, static_cast<std::size_t>((c.offset + 0.5) * 10)),
              std::string(static_cast<std::size_t>((c.offset + 0.5) * 10), '.'))
        << got;
    const auto s = score(got, sp.sentences, c.offset, 0.4, 0.8);
    EXPECT_GE(s.hit, 0.85) << got;
    EXPECT_EQ(s.stray, 0) << got;
  }
}

// The settings mean what they say: min_speech_duration is how long speech must last before it
// is reported, min_silence_duration how long silence must last before speech ends, the
// threshold a speech probability (a higher one asks for a louder signal above the floor),
// max_speech_duration the longest a speech state lasts, and window_size the samples of one
// decision at the caller's rate.
TEST(EngineVad, SettingsMeanWhatTheySay) {
  const auto quiet = std::vector<float>(2 * kRate, 0.0F);
  // Syllables for 2.016 s after silence (the last one's sound ends at 3.984 s), then silence.
  const auto burst = quiet + syllables(9, 0.3F) + quiet;
  const auto first_speech = [](const std::string& s) { return static_cast<int>(s.find('S')); };
  const auto last_speech = [](const std::string& s) { return static_cast<int>(s.rfind('S')); };

  const auto quick = states(burst, {.min_speech = 0.05F, .min_silence = 0.05F});
  EXPECT_EQ(first_speech(quick), 20) << quick;  // the first step of the sound
  EXPECT_EQ(last_speech(quick), 39) << quick;   // its last step
  EXPECT_EQ(quick.substr(20, 20), std::string(20, 'S')) << quick;  // the 32 ms gaps are bridged
  const auto slow = states(burst, {.min_speech = 0.35F, .min_silence = 0.75F});
  EXPECT_EQ(first_speech(slow), 23) << slow;  // 0.35 s into the sound: the end of its fourth step
  EXPECT_EQ(last_speech(slow), 46) << slow;   // 0.75 s of silence after it
  // The same in windows of 480 samples at 48 kHz (10 ms each).
  std::vector<float> burst48;
  for (float x : burst) burst48.insert(burst48.end(), {x, x, x});
  EXPECT_EQ(states(burst48, {.min_speech = 0.35F, .min_silence = 0.75F, .window = 480, .rate = 48000}), slow);

  // Syllables about 9 dB above steady noise: heard at a low and the middle threshold, not at
  // a high one.
  const auto floor_noise = noise(6, 0.01F, 9);
  auto mixed = floor_noise;
  const auto t = syllables(8, 0.0398F);  // rms 0.028 while sounding: 9 dB above 0.01
  for (std::size_t i = 0; i < t.size(); ++i) mixed[3 * kRate + i] += t[i];
  for (const auto& [threshold, heard] : {std::pair{0.2F, true}, {0.5F, true}, {0.9F, false}}) {
    const auto got = states(mixed, {.threshold = threshold});
    EXPECT_EQ(got.find('S') != std::string::npos, heard) << threshold << " " << got;
    EXPECT_EQ(got.substr(0, 30), std::string(30, '.')) << threshold;
  }

  // Speech that goes on without a pause is cut into stretches no longer than
  // max_speech_duration.
  const auto long_talk = quiet + syllables(27, 0.3F);  // 6 s
  const auto capped = states(long_talk, {.min_speech = 0.05F, .min_silence = 0.2F, .max_speech = 1.0F});
  std::size_t runs = 0, longest = 0;
  for (std::size_t i = 0; i < capped.size();) {
    if (capped[i] != 'S') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < capped.size() && capped[j] == 'S') ++j;
    ++runs;
    longest = std::max(longest, j - i);
    i = j;
  }
  EXPECT_GE(runs, 4U) << capped;
  EXPECT_LE(longest, 11U) << capped;
  // A sound that never pauses is background: after a while it is no longer speech.
  const auto hum = states(quiet + tone(6, 0.3F), {.min_speech = 0.05F, .min_silence = 0.05F});
  EXPECT_EQ(hum.substr(20, 10), std::string(10, 'S')) << hum;
  EXPECT_EQ(hum.substr(40), std::string(hum.size() - 40, '.')) << hum;
}
