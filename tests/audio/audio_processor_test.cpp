// The processor's own parts (levels, delay estimate, delay line, frame queues) over a fake
// engine that records what reaches the library.

#include "audio/audio_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/capture_log.hpp"

namespace kelvra::audio {
namespace {

struct Journal {
  std::string calls;  // 'R' per render frame, 'C' per capture frame, in order
  std::vector<float> rendered;
  std::vector<float> captured;
  int fail_capture_at = -1;  // the index of a capture frame that fails (once)
  bool fail_render = false;
  int captures = 0;
};

class FakeEngine final : public EchoCancellerEngine {
 public:
  explicit FakeEngine(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  core::Result<void> render(std::span<const float, kAecFrameSize> frame) override {
    j_->calls += 'R';
    j_->rendered.insert(j_->rendered.end(), frame.begin(), frame.end());
    if (j_->fail_render) return core::fail(core::AppError::audio("render refused"));
    return {};
  }
  core::Result<void> capture(std::span<float, kAecFrameSize> frame) override {
    j_->calls += 'C';
    if (j_->captures++ == j_->fail_capture_at) return core::fail(core::AppError::audio("capture refused"));
    j_->captured.insert(j_->captured.end(), frame.begin(), frame.end());
    return {};  // passes the frame on unchanged
  }

 private:
  std::shared_ptr<Journal> j_;
};

struct Fixture {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::optional<AudioProcessor> p;

  explicit Fixture(std::uint32_t manual_ms = 0, std::optional<AecCachedStats> cached = std::nullopt) {
    auto r = AudioProcessor::create_with_engine(16000, manual_ms, cached, std::make_unique<FakeEngine>(journal));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    if (r) p.emplace(std::move(*r));
  }
  std::vector<float> run(std::span<const float> mic, std::span<const float> sys) {
    auto r = p->process(mic, sys);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(*r) : std::vector<float>{};
  }
};

std::vector<float> white_noise(std::size_t n, unsigned seed = 3, float amplitude = 0.5F) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& x : out) x = d(rng);
  return out;
}

std::vector<float> frame_ramp(std::size_t n, float start = 1.0F) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<float>(i);
  return out;
}

TEST(AudioProcessor, RefusesRatesOtherThanSixteenKilohertzAndOverlongManualDelays) {
  auto bad = AudioProcessor::create(48000, 0, AecSettings{}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Audio error: WebRTC AEC requires 16000 Hz sample rate. Got 48000");
  EXPECT_EQ(bad.error().text(), "WebRTC AEC requires 16000 Hz sample rate. Got 48000");

  auto too_long = AudioProcessor::create_with_engine(16000, AudioProcessor::kMaxManualDelayMs + 1, std::nullopt,
                                                     std::make_unique<FakeEngine>(std::make_shared<Journal>()));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "Manual AEC delay 268436 ms is out of range (at most 268435 ms)");
  EXPECT_TRUE(AudioProcessor::create_with_engine(16000, AudioProcessor::kMaxManualDelayMs, std::nullopt,
                                                 std::make_unique<FakeEngine>(std::make_shared<Journal>()))
                  .has_value());
}

TEST(AudioProcessor, ManualDelayIsUsedAndNeverEstimated) {
  testing::ScopedLogCapture log;
  Fixture f(50, AecCachedStats{1234, 0.9F, true});
  EXPECT_EQ(f.p->delay_samples(), 800U);
  EXPECT_TRUE(f.p->delay_initialized());
  EXPECT_EQ(log.matching("[AudioProcessor] Using manual delay override: 50ms (800 samples)").size(), 1U);
  const auto mic = white_noise(200, 1);
  for (int i = 0; i < 120; ++i) f.run(mic, mic);  // identical streams would give lag 0
  EXPECT_EQ(f.p->delay_samples(), 800U);
  EXPECT_EQ(f.p->corr_peak(), 0.0F);
  EXPECT_TRUE(log.matching("[AEC] Initial").empty());
  EXPECT_TRUE(log.matching("[AEC] Delay updated").empty());
  auto stats = f.p->cached_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->delay_samples, 800U);
  EXPECT_EQ(stats->correlation_peak, 0.0F);
  EXPECT_TRUE(stats->initialized);
  EXPECT_EQ(log.matching("[AEC] Saving cached stats: delay=800samples (50.0ms), corr=0.000").size(), 1U);
}

TEST(AudioProcessor, SeedsOnlyFromConvergedCachedStats) {
  struct Case {
    std::optional<AecCachedStats> cached;
    std::uint64_t delay;
    bool initialized;
    float peak;
    std::string line;
  };
  const std::vector<Case> cases = {
      {AecCachedStats{1234, 0.16F, true}, 1234, true, 0.16F,
       "[AEC] Seeding from cached stats: delay=1234samples (77.1ms), corr=0.160"},
      {AecCachedStats{1234, 0.15F, true}, 0, false, 0.0F,
       "[AudioProcessor] Cached stats present but not converged (initialized=true, corr=0.150), starting fresh"},
      {AecCachedStats{1234, 0.9F, false}, 0, false, 0.0F,
       "[AudioProcessor] Cached stats present but not converged (initialized=false, corr=0.900), starting fresh"},
      {std::nullopt, 0, false, 0.0F, "[AudioProcessor] Auto-delay estimation enabled (cross-correlation), no cached stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::ScopedLogCapture log;
    Fixture f(0, c.cached);
    EXPECT_EQ(f.p->delay_samples(), c.delay);
    EXPECT_EQ(f.p->delay_initialized(), c.initialized);
    EXPECT_EQ(f.p->corr_peak(), c.peak);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, c.line);
    EXPECT_EQ(records[0].level, core::LogLevel::Info);
    EXPECT_EQ(records[0].target, "nuvrel_kelvra::audio_processing");
  }
}

// The system audio repeats the microphone `lag` samples later; 200 samples per call fill the
// 8 000-sample histories by the 40th call.
TEST(AudioProcessor, EstimatesOnEveryFortiethCallAndFindsTheLag) {
  for (std::size_t lag : {std::size_t{0}, std::size_t{320}, std::size_t{1111}, std::size_t{1600}}) {
    SCOPED_TRACE(lag);
    testing::ScopedLogCapture log;
    Fixture f;
    const auto source = white_noise(8000 + lag, 11);
    const std::span<const float> sys(source.data(), 8000);
    const std::span<const float> mic(source.data() + lag, 8000);
    for (int call = 1; call <= 39; ++call) {
      f.run(mic.subspan((call - 1) * 200, 200), sys.subspan((call - 1) * 200, 200));
      ASSERT_FALSE(f.p->delay_initialized()) << "call " << call;
      ASSERT_EQ(f.p->corr_peak(), 0.0F) << "call " << call;
    }
    f.run(mic.subspan(39 * 200, 200), sys.subspan(39 * 200, 200));
    EXPECT_TRUE(f.p->delay_initialized());
    EXPECT_EQ(f.p->delay_samples(), lag);
    // The peak, as a plain float loop over the two 8 000-sample histories computes it.
    float v = 0, w = 0, dot = 0;
    for (std::size_t i = 0; i < 6400; ++i) v += mic[i] * mic[i];
    for (std::size_t i = 0; i < 8000; ++i) w += sys[i] * sys[i];
    for (std::size_t i = 0; i < 6400; ++i) dot += mic[i] * sys[i + lag];
    EXPECT_EQ(f.p->corr_peak(), dot / std::sqrt(v * w));
    EXPECT_GT(f.p->corr_peak(), 0.8F);
    EXPECT_EQ(log.matching("[AEC] Initial delay estimate: " + std::to_string(lag) + " samples (").size(), 1U);
  }
}

// The estimate as a plain search over every lag would make it: the best in-order sum, the
// smaller lag on a tie. Signals whose correlation has a broad or flat top (a low tone, a
// square wave, a constant) put many lags close to the peak.
TEST(AudioProcessor, EstimateMatchesTheExhaustiveSearch) {
  struct Case {
    const char* name;
    std::function<float(std::size_t)> signal;
    std::size_t lag;
  };
  const auto hiss = white_noise(20000, 21, 0.05F);
  const std::vector<Case> cases = {
      {"low tone", [](std::size_t i) { return 0.4F * static_cast<float>(std::sin(0.004 * static_cast<double>(i))); }, 700},
      {"tone and hiss",
       [&](std::size_t i) { return 0.3F * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) + hiss[i]; }, 333},
      {"square wave", [](std::size_t i) { return (i / 200) % 2 == 0 ? 0.25F : -0.25F; }, 1500},
      {"constant", [](std::size_t) { return 0.2F; }, 0},
      {"noise", [&](std::size_t i) { return 10.0F * hiss[i]; }, 1599},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> source(8000 + c.lag);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = c.signal(i);
    const std::span<const float> sys(source.data(), 8000);
    const std::span<const float> mic(source.data() + c.lag, 8000);
    float v = 0, w = 0;
    for (std::size_t i = 0; i < 6400; ++i) v += mic[i] * mic[i];
    for (std::size_t i = 0; i < 8000; ++i) w += sys[i] * sys[i];
    const float norm = std::sqrt(v * w);
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_lag = 0;
    for (std::size_t lag = 0; lag <= 1600; ++lag) {
      float dot = 0;
      for (std::size_t i = 0; i < 6400; ++i) dot += mic[i] * sys[i + lag];
      if (dot / norm > best) {
        best = dot / norm;
        best_lag = lag;
      }
    }
    Fixture f;
    for (std::size_t at = 0; at < 8000; at += 160) f.run(mic.subspan(at, 160), sys.subspan(at, 160));
    EXPECT_EQ(f.p->corr_peak(), best);
    EXPECT_EQ(f.p->delay_samples(), best > 0.15F ? best_lag : 0U);
  }
}

TEST(FrameQueue, KeepsTheNewestSamplesAcrossTheWrap) {
  FrameQueue q;
  const auto first = frame_ramp(FrameQueue::kCapacity - 100);
  q.push(first);
  std::vector<float> out(FrameQueue::kCapacity - 200);
  q.pop(out);
  EXPECT_EQ(out, std::vector<float>(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(out.size())));
  // 100 left; 32 000 more push the oldest 100 out, across the end of the storage.
  const auto second = frame_ramp(FrameQueue::kCapacity, -5.0F);
  q.push(second);
  ASSERT_EQ(q.size(), FrameQueue::kCapacity);
  std::vector<float> all(FrameQueue::kCapacity);
  q.pop(all);
  EXPECT_EQ(all, second);
  // A push longer than the queue keeps its newest samples.
  const auto third = frame_ramp(FrameQueue::kCapacity + 50, 7.0F);
  q.push(std::span(third).first(10));
  q.push(third);
  ASSERT_EQ(q.size(), FrameQueue::kCapacity);
  q.pop(all);
  EXPECT_EQ(all, std::vector<float>(third.begin() + 50, third.end()));
}

TEST(AudioProcessor, LaterEstimatesMoveTheDelayByThreeTenths) {
  testing::ScopedLogCapture log;
  Fixture f;
  const auto source = white_noise(16000 + 320, 5);
  // First 40 calls: lag 320. Next 40: the streams are identical (lag 0).
  for (int call = 0; call < 40; ++call)
    f.run(std::span(source).subspan(320 + call * 200, 200), std::span(source).subspan(call * 200, 200));
  ASSERT_EQ(f.p->delay_samples(), 320U);
  for (int call = 40; call < 80; ++call) {
    auto chunk = std::span(source).subspan(call * 200, 200);
    f.run(chunk, chunk);
  }
  EXPECT_EQ(f.p->delay_samples(), 224U);  // round(0 × 0.3 + 320 × 0.7)
  const auto updated = log.matching("[AEC] Delay updated: ");
  ASSERT_EQ(updated.size(), 1U);
  EXPECT_EQ(updated[0].message.rfind("[AEC] Delay updated: 20.0ms \u2192 14.0ms (raw: 0.0ms, corr: ", 0), 0U)
      << updated[0].message;
}

TEST(AudioProcessor, SilenceOrTooLittleHistoryMakesNoEstimate) {
  Fixture silent;
  const std::vector<float> zeros(200, 0.0F);
  for (int i = 0; i < 80; ++i) silent.run(zeros, zeros);
  EXPECT_FALSE(silent.p->delay_initialized());
  EXPECT_EQ(silent.p->corr_peak(), 0.0F);
  EXPECT_FALSE(silent.p->cached_stats().has_value());

  Fixture short_history;  // 40 × 79 = 3 160 samples, below 2 × 1 600
  const auto chunk = white_noise(79, 2);
  for (int i = 0; i < 40; ++i) short_history.run(chunk, chunk);
  EXPECT_FALSE(short_history.p->delay_initialized());
  EXPECT_EQ(short_history.p->corr_peak(), 0.0F);
}

TEST(AudioProcessor, WeakCorrelationIsRecordedButNotAccepted) {
  testing::ScopedLogCapture log;
  Fixture f;
  for (int i = 0; i < 40; ++i) f.run(white_noise(200, 100 + i), white_noise(200, 900 + i));
  EXPECT_FALSE(f.p->delay_initialized());
  EXPECT_GT(f.p->corr_peak(), 0.0F);
  EXPECT_LE(f.p->corr_peak(), 0.15F);
  EXPECT_FALSE(f.p->cached_stats().has_value());
  EXPECT_EQ(log.matching("[AEC] Not caching stats: delay never initialized").size(), 1U);
}

// With the fake engine passing frames on, the output is the delay line's output in whole frames.
TEST(AudioProcessor, DelayLineHoldsTheMicrophoneBack) {
  struct Case {
    std::uint32_t manual_ms;
    std::size_t chunk;
    std::vector<std::size_t> sizes;  // per call
    std::size_t leading_zeros;
  };
  const std::vector<Case> cases = {
      // The line starts full of zeros: the microphone comes out `delay` samples late from the
      // first call on, and as many samples leave as come in.
      {50, 1600, {1600, 1600, 1600}, 800},
      {100, 1600, {1600, 1600, 1600}, 1600},
      {0, 250, {160, 320, 160, 320}, 0},
      {60, 1000, {960, 960, 960}, 960},  // 1000 per call, whole frames out, the rest waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.manual_ms << " ms, chunks of " << c.chunk);
    Fixture f(c.manual_ms);
    const auto mic = frame_ramp(c.chunk * c.sizes.size());
    std::vector<float> all;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto out = f.run(std::span(mic).subspan(i * c.chunk, c.chunk), {});
      EXPECT_EQ(out.size(), c.sizes[i]) << "call " << i;
      all.insert(all.end(), out.begin(), out.end());
    }
    const std::size_t delay = f.p->delay_samples();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Either the zeros the line started with, or the microphone `delay` samples late.
      const float expected = i < c.leading_zeros ? 0.0F : mic[i - c.leading_zeros];
      ASSERT_EQ(all[i], expected) << "sample " << i << ", delay " << delay;
    }
  }
}

// Ten minutes in 10, 20 and 50 ms chunks while the estimate moves the delay up and down: as
// many samples come out as went in (the input is a whole number of frames), so the
// microphone never drifts against the system audio. The system audio repeats the microphone
// at a lag that changes every 20 s, in one-second bursts (silence between them keeps the
// estimates cheap: they stop at the energy check).
TEST(AudioProcessor, OutputKeepsTheInputLengthWhileTheDelayMoves) {
#if defined(__SANITIZE_THREAD__)
  // One thread and thirty minutes of audio: ThreadSanitizer has nothing to find here and takes
  // ten times the address sanitizer's time; that build runs it.
  GTEST_SKIP() << "single-threaded; run under the address sanitizer";
#endif
  constexpr std::size_t kRate = 16000, kTotal = 10 * 60 * kRate, kPeriod = 20 * kRate, kBurst = kRate;
  const std::size_t lags[] = {160, 480, 96, 800, 320, 1200};
  const auto mic = white_noise(kTotal + 2000, 11, 0.3F);
  std::vector<float> sys(kTotal, 0.0F);
  for (std::size_t at = 0; at < kTotal; ++at) {
    const std::size_t period = at / kPeriod;
    if (at % kPeriod < kPeriod - kBurst) continue;
    const std::size_t lag = lags[period % std::size(lags)];
    if (at >= lag) sys[at] = mic[at - lag];
  }
  for (const std::size_t chunk_ms : {10U, 20U, 50U}) {
    SCOPED_TRACE(::testing::Message() << chunk_ms << " ms chunks");
    const std::size_t chunk = chunk_ms * kRate / 1000;
    Fixture f;
    std::size_t out = 0, changes = 0;
    std::uint64_t last_delay = 0;
    for (std::size_t at = 0; at < kTotal; at += chunk) {
      auto r = f.p->process(std::span(mic).subspan(at, chunk), std::span(sys).subspan(at, chunk));
      ASSERT_TRUE(r.has_value());
      out += r->size();
      if (f.p->delay_samples() != last_delay) ++changes;
      last_delay = f.p->delay_samples();
    }
    EXPECT_EQ(out, kTotal);
    EXPECT_GE(changes, 10U) << "the delay should have moved up and down";
  }
}

TEST(AudioProcessor, RendersBeforeCapturingAndKeepsPartialFrames) {
  Fixture f;
  const auto x = white_noise(330, 4);
  EXPECT_EQ(f.run(x, x).size(), 320U);
  EXPECT_EQ(f.journal->calls, "RRCC");
  EXPECT_EQ(f.run(std::span(x).first(150), {}).size(), 160U);  // 10 waiting + 150
  EXPECT_EQ(f.journal->calls, "RRCCC");
  EXPECT_EQ(f.run({}, std::span(x).first(150)).size(), 0U);  // 10 + 150 render samples
  EXPECT_EQ(f.journal->calls, "RRCCCR");
  std::vector<float> third_frame(x.begin() + 320, x.end());
  third_frame.insert(third_frame.end(), x.begin(), x.begin() + 150);
  EXPECT_EQ(std::vector<float>(f.journal->rendered.begin() + 320, f.journal->rendered.end()), third_frame);
}

TEST(AudioProcessor, RenderFailuresAreLoggedAndSkipped) {
  testing::ScopedLogCapture log;
  Fixture f;
  f.journal->fail_render = true;
  const auto x = white_noise(480, 6);
  EXPECT_EQ(f.run(x, x).size(), 480U);
  EXPECT_EQ(f.journal->calls, "RRRCCC");
  const auto errors = log.matching("AEC Render Error: ");
  ASSERT_EQ(errors.size(), 3U);
  EXPECT_EQ(errors[0].message, "AEC Render Error: Audio error: render refused");
  EXPECT_EQ(errors[0].level, core::LogLevel::Error);
}

TEST(AudioProcessor, CaptureFailureEndsTheCallAndKeepsTheQueuedSamples) {
  Fixture f;
  f.journal->fail_capture_at = 1;
  const auto mic = frame_ramp(640);
  auto failed = f.p->process(std::span(mic).first(480), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "capture refused");
  // The failed frame is lost; the third frame waits and comes out with the next call.
  const auto out = f.run(std::span(mic).subspan(480), {});
  EXPECT_EQ(out, std::vector<float>(mic.begin() + 320, mic.end()));
}

// Chunks longer than the 32 000-sample queues lose nothing: frames are taken out as the chunk
// goes in.
TEST(AudioProcessor, ChunksLongerThanTheQueueLoseNothing) {
  Fixture f;
  const auto mic = frame_ramp(40000);
  const auto sys = white_noise(40000, 8);
  const auto out = f.run(mic, sys);
  EXPECT_EQ(out, mic);
  EXPECT_EQ(f.journal->rendered, sys);
}

TEST(AudioProcessor, NonFiniteInputIsRefusedBeforeAnythingChanges) {
  Fixture f;
  std::vector<float> bad(320, 0.1F);
  bad[17] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf(320, 0.1F);
  inf[300] = -std::numeric_limits<float>::infinity();
  const std::vector<float> good(320, 0.1F);
  auto a = f.p->process(bad, good);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "AEC input refused: the microphone chunk holds a sample that is not finite");
  auto b = f.p->process(good, inf);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "AEC input refused: the system-audio chunk holds a sample that is not finite");
  EXPECT_EQ(f.p->mic_rms(), 0.0F);
  EXPECT_EQ(f.p->sys_rms(), 0.0F);
  EXPECT_TRUE(f.journal->calls.empty());
  EXPECT_EQ(f.run(good, good).size(), 320U);
}

// The check works on the bits of each sample: the extremes of the finite range pass, and
// every kind of infinity or NaN, wherever in the chunk, is refused.
TEST(AudioProcessor, FiniteExtremesPassAndEveryNonFiniteKindIsRefused) {
  Fixture f;
  std::vector<float> extremes(320, 0.0F);
  extremes[0] = std::numeric_limits<float>::max();
  extremes[1] = -std::numeric_limits<float>::max();
  extremes[2] = std::numeric_limits<float>::denorm_min();
  extremes[3] = -0.0F;
  extremes[319] = -std::numeric_limits<float>::min();
  EXPECT_TRUE(f.p->process(extremes, extremes).has_value());
  for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::signaling_NaN()}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{157}, std::size_t{319}}) {
      std::vector<float> chunk(320, 0.25F);
      chunk[at] = bad;
      EXPECT_FALSE(f.p->process(chunk, extremes).has_value()) << bad << " at " << at;
      EXPECT_FALSE(f.p->process(extremes, chunk).has_value()) << bad << " at " << at;
    }
  }
}

TEST(AudioProcessor, SmoothedLevelsAndClampedGain) {
  Fixture f;
  const std::vector<float> half(160, 0.5F);
  const std::vector<float> quarter(160, -0.25F);
  f.run(half, quarter);
  EXPECT_FLOAT_EQ(f.p->mic_rms(), 0.05F);
  EXPECT_FLOAT_EQ(f.p->sys_rms(), 0.025F);
  EXPECT_FLOAT_EQ(f.p->gain(), 2.0F);
  f.run({}, quarter);  // an empty microphone chunk leaves its level alone
  EXPECT_FLOAT_EQ(f.p->mic_rms(), 0.05F);
  EXPECT_FLOAT_EQ(f.p->sys_rms(), 0.1F * 0.25F + 0.9F * 0.025F);

  Fixture loud_mic;
  const std::vector<float> faint(160, 0.0001F);
  loud_mic.run(half, faint);
  EXPECT_FLOAT_EQ(loud_mic.p->gain(), 20.0F);
  Fixture quiet;
  EXPECT_EQ(quiet.p->gain(), 1.0F);
  quiet.run(half, {});  // no system audio yet: the gain stays
  EXPECT_EQ(quiet.p->gain(), 1.0F);
}

TEST(AecSettings, LevelTexts) {
  EXPECT_EQ(noise_suppression_level("off"), NoiseSuppressionLevel::Off);
  EXPECT_EQ(noise_suppression_level("low"), NoiseSuppressionLevel::Low);
  EXPECT_EQ(noise_suppression_level("moderate"), NoiseSuppressionLevel::Moderate);
  EXPECT_EQ(echo_suppression_level("off"), EchoSuppressionLevel::High);
  EXPECT_EQ(echo_suppression_level("low"), EchoSuppressionLevel::Low);
  EXPECT_EQ(echo_suppression_level("moderate"), EchoSuppressionLevel::Moderate);
  for (const char* other : {"high", "High", "OFF", "", "veryhigh", " low"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(noise_suppression_level(other), NoiseSuppressionLevel::High);
    EXPECT_EQ(echo_suppression_level(other), EchoSuppressionLevel::High);
  }
}

}  // namespace
}  // namespace kelvra::audio
