// The processor over the real WebRTC engine.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/audio_processor.hpp"
#include "support/capture_log.hpp"

namespace kelvra::audio {
namespace {

// Far-end "speech": voiced syllables (a gliding pitch of 110 to 190 Hz with 24 harmonics
// falling off by 1/k, plus breath noise) of 200 ms with 50 ms pauses.
std::vector<float> speech_like(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0F, 1.0F);
  std::vector<float> out(n);
  double phase = 0;
  float lp = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 150.0 + 40.0 * std::sin(2.0 * 3.14159265 * 0.7 * t);
    phase += 2.0 * 3.14159265 * f0 / 16000.0;
    double voiced = 0;
    for (int k = 1; k <= 24; ++k) voiced += std::sin(k * phase) / k;
    lp = 0.7F * lp + 0.3F * d(rng);
    const std::size_t in_syllable = i % 4000;
    const float envelope =
        in_syllable < 3200 ? static_cast<float>(std::sin(3.14159265 * static_cast<double>(in_syllable) / 3200.0)) : 0.0F;
    out[i] = envelope * (0.2F * static_cast<float>(voiced) + 0.05F * lp);
  }
  return out;
}

// The microphone hears the far end 40 ms later at half its level, with a faint
// second reflection; the near end is silent.
std::vector<float> echo_of(const std::vector<float>& far) {
  std::vector<float> mic(far.size(), 0.0F);
  for (std::size_t i = 0; i < far.size(); ++i) {
    if (i >= 640) mic[i] += 0.5F * far[i - 640];
    if (i >= 1040) mic[i] += 0.1F * far[i - 1040];
  }
  return mic;
}

double energy(std::span<const float> xs) {
  double e = 0;
  for (float x : xs) e += static_cast<double>(x) * x;
  return e;
}

TEST(WebRtcEngine, CancelsAnEchoByAtLeastFifteenDecibels) {
  constexpr std::size_t kChunk = 1600;
  const auto far = speech_like(16000 * 12, 21);
  const auto mic = echo_of(far);
  auto p = AudioProcessor::create(16000, 0, AecSettings{}, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  std::vector<float> out;
  for (std::size_t off = 0; off < far.size(); off += kChunk) {
    auto r = p->process(std::span(mic).subspan(off, kChunk), std::span(far).subspan(off, kChunk));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    out.insert(out.end(), r->begin(), r->end());
  }
  // Whatever the delay line still holds is left out of the comparison.
  ASSERT_GE(out.size(), mic.size() - AudioProcessor::kMaxLag);
  // After the canceller has had 4 s to adapt (about 27 dB less here).
  const std::size_t from = 16000 * 4;
  const double before = energy(std::span(mic).subspan(from, out.size() - from));
  const double after = energy(std::span(out).subspan(from));
  const double reduction_db = 10.0 * std::log10(before / std::max(after, 1e-30));
  EXPECT_GE(reduction_db, 15.0) << "energy before " << before << ", after " << after;
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
}

TEST(WebRtcEngine, EverySettingCombinationConfiguresAndProcesses) {
  for (const char* ns : {"off", "low", "moderate", "high", "other"}) {
    for (const char* ec : {"off", "low", "moderate", "high"}) {
      for (bool flags : {false, true}) {
        SCOPED_TRACE(::testing::Message() << ns << "/" << ec << "/" << flags);
        testing::ScopedLogCapture log;
        auto p = AudioProcessor::create(16000, 0, AecSettings{ns, ec, flags, flags}, std::nullopt);
        ASSERT_TRUE(p.has_value()) << p.error().display();
        const std::string expected = std::string("[AudioProcessor] Config: ns=") + ns + ", ec=" + ec +
                                     ", transient=" + (flags ? "true" : "false") + ", hpf=" + (flags ? "true" : "false");
        EXPECT_EQ(log.matching(expected).size(), 1U);
        const auto x = speech_like(480, 2);
        auto r = p->process(x, x);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->size(), 480U);
      }
    }
  }
}

}  // namespace
}  // namespace kelvra::audio
