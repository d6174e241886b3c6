#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace kelvra::audio {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0F, 1.0F);
  std::vector<float> out(n);
  for (auto& x : out) x = d(rng);
  return out;
}

std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

StatefulResampler make(std::uint32_t from, std::uint32_t to) {
  auto r = StatefulResampler::create(from, to);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Feeds the input in chunks of the given lengths (repeated until it is used up).
std::vector<float> run_chunks(StatefulResampler& r, const std::vector<float>& input, const std::vector<std::size_t>& lengths) {
  std::vector<float> out;
  std::size_t off = 0;
  for (std::size_t i = 0; off < input.size(); ++i) {
    const std::size_t len = std::min(lengths[i % lengths.size()], input.size() - off);
    auto part = r.process(std::span(input).subspan(off, len));
    out.insert(out.end(), part.begin(), part.end());
    off += len;
  }
  return out;
}

TEST(StatefulResampler, FortyEightToSixteenGivesOneHundredSixtyPerChunkOfFourEighty) {
  auto r = make(48000, 16000);
  const auto input = noise(4800);
  for (std::size_t off = 0; off < input.size(); off += 480)
    EXPECT_EQ(r.process(std::span(input).subspan(off, 480)).size(), 160U);
  EXPECT_EQ(r.position(), 0.0F);
}

// Rates whose step is exact in binary, so chunked and whole runs must agree bit for bit;
// the chunk patterns take in the history rules for chunks of 0, 1 and 2 samples and a chunk
// longer than the resampler handles in one piece.
TEST(StatefulResampler, ChunkedOutputEqualsOneCallOnTheJoinedInput) {
  struct Case {
    std::uint32_t from, to;
    std::vector<std::size_t> lengths;
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {48000, 16000, {480}, 4800},
      {48000, 16000, {5, 2, 1, 0, 7, 1, 1, 3, 0, 2, 2, 480}, 6000},
      {8000, 16000, {160, 1, 2, 0, 1, 33}, 4000},
      {32000, 16000, {1, 1, 1, 2, 320, 0}, 5000},
      {48000, 16000, {200000, 480}, 250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << ", first chunk " << c.lengths[0]);
    const auto input = noise(c.total);
    auto chunked = make(c.from, c.to);
    auto whole = make(c.from, c.to);
    const auto a = run_chunks(chunked, input, c.lengths);
    const auto b = whole.process(input);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(chunked.history(), whole.history());
  }
}

TEST(StatefulResampler, ShortChunksKeepTheNewestSamplesAsHistory) {
  auto r = make(48000, 16000);
  const std::vector<float> two = {0.25F, 0.5F};
  EXPECT_TRUE(r.process(two).empty());  // both samples are still needed as neighbours
  EXPECT_EQ(r.history(), (std::array<float, 3>{0.0F, 0.25F, 0.5F}));
  EXPECT_EQ(r.position(), -2.0F);

  EXPECT_TRUE(r.process({}).empty());
  EXPECT_EQ(r.history(), (std::array<float, 3>{0.0F, 0.25F, 0.5F}));
  EXPECT_EQ(r.position(), -2.0F);

  const std::vector<float> one = {0.75F};
  // The first output sits on the first sample ever seen (t = 0).
  EXPECT_EQ(r.process(one), std::vector<float>{0.25F});
  EXPECT_EQ(r.history(), (std::array<float, 3>{0.25F, 0.5F, 0.75F}));
  EXPECT_EQ(r.position(), 0.0F);
}

TEST(StatefulResampler, EqualRatesCopyAndZeroRatesAreRefused) {
  auto r = make(16000, 16000);
  const auto input = noise(333);
  EXPECT_EQ(r.process(input), input);
  EXPECT_EQ(r.history(), (std::array<float, 3>{}));
  EXPECT_EQ(r.position(), 0.0F);

  for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{0, 16000}, {48000, 0}, {0, 0}}) {
    auto bad = StatefulResampler::create(from, to);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().display().find("a rate of 0 Hz"), std::string::npos) << bad.error().display();
  }
}

// Sample by sample against the ideal sine at the new rate, within `tolerance` of the amplitude
// (the first and last few outputs lean on the zero history or the repeated edge sample and
// are left out), and an RMS level within 1 % of the ideal one.
void expect_same_sine(const std::vector<float>& out, double freq, double rate, float amplitude, double tolerance) {
  ASSERT_GT(out.size(), 16U);
  const auto ideal = sine(freq, rate, out.size(), amplitude);
  double err = 0, energy = 0;
  for (std::size_t i = 4; i + 4 < out.size(); ++i) {
    err = std::max(err, static_cast<double>(std::abs(out[i] - ideal[i])));
    energy += static_cast<double>(out[i]) * out[i];
  }
  EXPECT_LT(err, tolerance * amplitude);
  const double rms = std::sqrt(energy / static_cast<double>(out.size() - 8));
  EXPECT_NEAR(rms, amplitude / std::numbers::sqrt2, 0.01 * amplitude);
}

TEST(StatefulResampler, SineKeepsItsFrequencyAndAmplitude) {
  struct Case {
    std::uint32_t from;
    std::size_t chunk;
    double freq;
  };
  for (const Case& c : {Case{44100, 441, 1000.0}, Case{48000, 480, 440.0}, Case{8000, 80, 440.0}, Case{22050, 1024, 700.0}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " Hz, " << c.freq << " Hz tone");
    auto r = make(c.from, 16000);
    const auto out = run_chunks(r, sine(c.freq, c.from, c.from, 0.5F), {c.chunk});
    // The newest two input samples wait for the next chunk: up to 4 outputs at 8 kHz.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 4.0);
    // The 32-bit read position gains a little rounding error with every step, so the phase
    // wanders by a few hundredths of a sample: 3 % of the amplitude.
    expect_same_sine(out, c.freq, 16000.0, 0.5F, 0.03);
  }
}

TEST(StatefulResampler, NonFiniteSamplesAreReadAsSilence) {
  auto r = make(48000, 16000);
  std::vector<float> input(480, 0.0F);
  input[100] = std::numeric_limits<float>::quiet_NaN();
  input[200] = std::numeric_limits<float>::infinity();
  input[479] = -std::numeric_limits<float>::infinity();
  for (float x : r.process(input)) EXPECT_EQ(x, 0.0F);
  for (float x : r.history()) EXPECT_EQ(x, 0.0F);
}

TEST(ResampleCubic, LengthsAndCopies) {
  auto long_one = resample_cubic(noise(48000), 48000, 16000);
  ASSERT_TRUE(long_one.has_value());
  EXPECT_EQ(long_one->size(), 16000U);

  const std::vector<float> single = {0.3F};
  EXPECT_EQ(resample_cubic(single, 48000, 16000).value(), single);
  EXPECT_EQ(resample_cubic(single, 16000, 48000).value(), (std::vector<float>{0.3F, 0.3F, 0.3F}));
  EXPECT_TRUE(resample_cubic({}, 48000, 16000).value().empty());

  const auto input = noise(1001);
  EXPECT_EQ(resample_cubic(input, 22050, 22050).value(), input);
  // Every third sample: t is 0, where the spline passes through the sample itself.
  const auto third = resample_cubic(input, 48000, 16000).value();
  ASSERT_EQ(third.size(), 334U);
  for (std::size_t i = 0; i < third.size(); ++i) EXPECT_EQ(third[i], input[3 * i]);
}

TEST(ResampleCubic, SineKeepsItsFrequencyAndAmplitude) {
  for (std::uint32_t from : {44100U, 48000U, 8000U}) {
    SCOPED_TRACE(from);
    auto out = resample_cubic(sine(440.0, from, from, 0.5F), from, 16000);
    ASSERT_TRUE(out.has_value());
    expect_same_sine(*out, 440.0, 16000.0, 0.5F, 0.005);
  }
}

TEST(ResampleCubic, RefusesZeroRatesAndReadsNonFiniteAsSilence) {
  const auto input = noise(10);
  EXPECT_FALSE(resample_cubic(input, 0, 16000).has_value());
  EXPECT_FALSE(resample_cubic(input, 16000, 0).has_value());
  auto huge = resample_cubic(input, 1, 4000000000U);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().display().find("too long"), std::string::npos);

  std::vector<float> bad(30, 0.0F);
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  bad[29] = std::numeric_limits<float>::infinity();
  const auto out = resample_cubic(bad, 44100, 16000).value();
  for (float x : out) EXPECT_EQ(x, 0.0F);
}


// The whole-file readers resample packet by packet; the result must not depend on where the
// packets end, nor differ from resampling the joined buffer.
TEST(ResampleCubic, PiecewiseEqualsOneCallOnTheJoinedFrames) {
  struct Case {
    std::uint32_t from, to, channels;
    std::size_t frames;
    std::vector<std::size_t> pieces;  // frames per piece, repeated until the input runs out
  };
  const std::vector<Case> cases = {
      {44100, 16000, 2, 5000, {1152}},     {48000, 16000, 2, 4801, {960, 1, 7}}, {8000, 16000, 1, 1000, {1, 2, 3}},
      {384000, 16000, 1, 2000, {5, 100}},  {48000, 16000, 2, 2, {1}},            {22050, 16000, 3, 0, {10}},
      {16000, 16000, 2, 300, {64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " x" << c.channels << " " << c.frames);
    const auto input = noise(c.frames * c.channels, 11);
    std::vector<float> whole;
    ASSERT_TRUE(resample_cubic_interleaved(input, c.channels, c.from, c.to, whole).has_value());
    if (c.channels == 1) {
      EXPECT_EQ(whole, resample_cubic(input, c.from, c.to).value());
    }

    auto r = PiecewiseCubicResampler::create(c.from, c.to, c.channels);
    ASSERT_TRUE(r.has_value());
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t p = 0; at < c.frames; ++p) {
      const std::size_t n = std::min(c.pieces[p % c.pieces.size()], c.frames - at);
      r->push(std::span<const float>(input).subspan(at * c.channels, n * c.channels), out);
      at += n;
    }
    ASSERT_TRUE(r->finish(out).has_value());
    EXPECT_EQ(out, whole);
  }
  EXPECT_FALSE(PiecewiseCubicResampler::create(0, 16000, 1).has_value());
}

}  // namespace
}  // namespace kelvra::audio
