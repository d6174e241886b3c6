#include "audio/audio_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"

namespace kelvra::audio {

namespace {

constexpr float kMinEnergy = 0.00000001F;
constexpr float kAcceptPeak = 0.15F;

float ms_of(std::uint64_t samples) { return static_cast<float>(samples) * 1000.0F / 16000.0F; }

// Without an early exit, so that the loop runs on whole vectors.
bool all_finite(std::span<const float> xs) {
  bool finite = true;
  for (float x : xs) finite &= std::fabs(x) <= std::numeric_limits<float>::max();
  return finite;
}

float sum_of_squares(std::span<const float> xs) {
  float s = 0.0F;
  for (float x : xs) s += x * x;
  return s;
}

// Appends the samples; the newest `limit` of them stay at the end (see newest()). Older ones
// are dropped only when the vector would pass twice the limit, so a call costs its own
// samples, not a move of the whole history.
void append_bounded(std::vector<float>& history, std::span<const float> xs, std::size_t limit) {
  if (xs.size() >= limit) {
    history.assign(xs.end() - static_cast<std::ptrdiff_t>(limit), xs.end());
    return;
  }
  if (history.size() + xs.size() > 2 * limit)
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(limit - xs.size()));
  history.insert(history.end(), xs.begin(), xs.end());
}

// The newest `limit` samples (all of them while there are fewer).
std::span<const float> newest(const std::vector<float>& history, std::size_t limit) {
  const std::size_t n = std::min(history.size(), limit);
  return std::span(history).last(n);
}

// sums[lag] = Σ mic[i]·sys[i + lag] over i < n, for every lag below lag_count; sys must hold
// n + lag_count − 1 samples. Each sum is taken in order of i, as a plain loop would, so the
// result does not depend on how the lags are grouped: 32 lags at a time share each load of a
// microphone sample (and, where the processor has them, run in 256-bit registers).
using Lanes = float __attribute__((vector_size(8 * sizeof(float))));

// The AVX2 clone is picked by an ifunc resolver, which runs before ThreadSanitizer's runtime
// is set up and crashes a ThreadSanitizer build at start; that build keeps the default form.
#if defined(__SANITIZE_THREAD__)
#define KELVRA_CORRELATE_CLONES
#else
#define KELVRA_CORRELATE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

KELVRA_CORRELATE_CLONES void correlate_lags(const float* mic, const float* sys,
                                                                        std::size_t n, std::size_t lag_count,
                                                                        float* sums) {
  std::size_t lag = 0;
  for (; lag + 32 <= lag_count; lag += 32) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const float* s = sys + lag;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = mic[i];
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, s + i, sizeof v0);
      std::memcpy(&v1, s + i + 8, sizeof v1);
      std::memcpy(&v2, s + i + 16, sizeof v2);
      std::memcpy(&v3, s + i + 24, sizeof v3);
      a0 += m * v0;
      a1 += m * v1;
      a2 += m * v2;
      a3 += m * v3;
    }
    std::memcpy(sums + lag, &a0, sizeof a0);
    std::memcpy(sums + lag + 8, &a1, sizeof a1);
    std::memcpy(sums + lag + 16, &a2, sizeof a2);
    std::memcpy(sums + lag + 24, &a3, sizeof a3);
  }
  for (; lag + 8 <= lag_count; lag += 8) {
    Lanes a = {};
    const float* s = sys + lag;
    for (std::size_t i = 0; i < n; ++i) {
      Lanes v;
      std::memcpy(&v, s + i, sizeof v);
      a += mic[i] * v;
    }
    std::memcpy(sums + lag, &a, sizeof a);
  }
  for (; lag < lag_count; ++lag) {
    float a = 0.0F;
    for (std::size_t i = 0; i < n; ++i) a += mic[i] * sys[i + lag];
    sums[lag] = a;
  }
}

// A complex fast Fourier transform of kFftSize points on separate real and imaginary arrays
// (so that the butterflies of a stage run on whole vectors), for locating the correlation
// peak: its results are only used to choose which lags to sum exactly.
constexpr std::size_t kFftOrder = 13;
constexpr std::size_t kFftSize = std::size_t{1} << kFftOrder;
static_assert(AudioProcessor::kHistoryLength <= kFftSize, "the histories fit the transform without wrapping");

struct FftTables {
  // The twiddles of the stage of length 2h are at [h - 1, 2h - 1): exp(−2πik/2h) for k < h.
  std::vector<float> cos_table = std::vector<float>(kFftSize);
  std::vector<float> sin_table = std::vector<float>(kFftSize);
  // The forward transform leaves frequency reverse(p) at position p; partner[p] is the
  // position of the frequency −reverse(p).
  std::vector<std::uint16_t> partner = std::vector<std::uint16_t>(kFftSize);
  FftTables() {
    for (std::size_t h = 1; h < kFftSize; h *= 2) {
      for (std::size_t k = 0; k < h; ++k) {
        const double angle = -3.14159265358979323846 * static_cast<double>(k) / static_cast<double>(h);
        cos_table[h - 1 + k] = static_cast<float>(std::cos(angle));
        sin_table[h - 1 + k] = static_cast<float>(std::sin(angle));
      }
    }
    auto reverse = [](std::size_t i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < kFftOrder; ++b) r |= ((i >> b) & 1U) << (kFftOrder - 1 - b);
      return r;
    };
    for (std::size_t p = 0; p < kFftSize; ++p)
      partner[p] = static_cast<std::uint16_t>(reverse((kFftSize - reverse(p)) & (kFftSize - 1)));
  }
};

const FftTables& fft_tables() {
  static const FftTables t;
  return t;
}

// The forward transform by decimation in frequency: natural order in, bit-reversed order out.
KELVRA_CORRELATE_CLONES void fft_to_reversed(float* __restrict re, float* __restrict im) {
  const FftTables& t = fft_tables();
  for (std::size_t h = kFftSize / 2; h >= 4; h /= 2) {
    const float* __restrict wr = t.cos_table.data() + h - 1;
    const float* __restrict wi = t.sin_table.data() + h - 1;
    for (std::size_t start = 0; start < kFftSize; start += 2 * h) {
      float* __restrict ar = re + start;
      float* __restrict ai = im + start;
      float* __restrict br = re + start + h;
      float* __restrict bi = im + start + h;
      for (std::size_t k = 0; k < h; ++k) {
        const float dr = ar[k] - br[k], di = ai[k] - bi[k];
        ar[k] += br[k];
        ai[k] += bi[k];
        br[k] = dr * wr[k] - di * wi[k];
        bi[k] = dr * wi[k] + di * wr[k];
      }
    }
  }
  // The last two stages, whose twiddles are 1 and −i.
  for (std::size_t s = 0; s < kFftSize; s += 4) {
    const float r0 = re[s], r1 = re[s + 1], r2 = re[s + 2], r3 = re[s + 3];
    const float i0 = im[s], i1 = im[s + 1], i2 = im[s + 2], i3 = im[s + 3];
    // h = 2: (0, 2) with 1, (1, 3) with −i.
    const float a0r = r0 + r2, a0i = i0 + i2, a2r = r0 - r2, a2i = i0 - i2;
    const float a1r = r1 + r3, a1i = i1 + i3, a3r = i1 - i3, a3i = r3 - r1;
    // h = 1.
    re[s] = a0r + a1r;
    im[s] = a0i + a1i;
    re[s + 1] = a0r - a1r;
    im[s + 1] = a0i - a1i;
    re[s + 2] = a2r + a3r;
    im[s + 2] = a2i + a3i;
    re[s + 3] = a2r - a3r;
    im[s + 3] = a2i - a3i;
  }
}

// The same forward transform by decimation in time: bit-reversed order in, natural order out.
KELVRA_CORRELATE_CLONES void fft_from_reversed(float* __restrict re, float* __restrict im) {
  const FftTables& t = fft_tables();
  for (std::size_t s = 0; s < kFftSize; s += 4) {
    // h = 1.
    const float a0r = re[s] + re[s + 1], a0i = im[s] + im[s + 1], a1r = re[s] - re[s + 1], a1i = im[s] - im[s + 1];
    const float a2r = re[s + 2] + re[s + 3], a2i = im[s + 2] + im[s + 3];
    const float a3r = re[s + 2] - re[s + 3], a3i = im[s + 2] - im[s + 3];
    // h = 2: (0, 2) with 1, (1, 3) with −i.
    re[s] = a0r + a2r;
    im[s] = a0i + a2i;
    re[s + 2] = a0r - a2r;
    im[s + 2] = a0i - a2i;
    re[s + 1] = a1r + a3i;
    im[s + 1] = a1i - a3r;
    re[s + 3] = a1r - a3i;
    im[s + 3] = a1i + a3r;
  }
  for (std::size_t h = 4; h < kFftSize; h *= 2) {
    const float* __restrict wr = t.cos_table.data() + h - 1;
    const float* __restrict wi = t.sin_table.data() + h - 1;
    for (std::size_t start = 0; start < kFftSize; start += 2 * h) {
      float* __restrict ar = re + start;
      float* __restrict ai = im + start;
      float* __restrict br = re + start + h;
      float* __restrict bi = im + start + h;
      for (std::size_t k = 0; k < h; ++k) {
        const float tr = br[k] * wr[k] - bi[k] * wi[k];
        const float ti = br[k] * wi[k] + bi[k] * wr[k];
        br[k] = ar[k] - tr;
        bi[k] = ai[k] - ti;
        ar[k] += tr;
        ai[k] += ti;
      }
    }
  }
}

// approx[lag] ≈ Σ mic[i]·sys[i + lag] over i < n, for lag ≤ max_lag, by transform: mic and sys
// go in as one complex signal, their spectra are separated, and the product of the one's
// conjugate with the other is transformed back. re and im hold kFftSize floats each.
void approximate_correlation(std::span<const float> mic, std::span<const float> sys, std::size_t max_lag,
                             std::vector<float>& re, std::vector<float>& im, float* approx) {
  std::copy(mic.begin(), mic.end(), re.begin());
  std::fill(re.begin() + static_cast<std::ptrdiff_t>(mic.size()), re.end(), 0.0F);
  std::copy(sys.begin(), sys.end(), im.begin());
  std::fill(im.begin() + static_cast<std::ptrdiff_t>(sys.size()), im.end(), 0.0F);
  fft_to_reversed(re.data(), im.data());
  // M = (Z[k] + conj Z[−k]) / 2, S = (Z[k] − conj Z[−k]) / 2i; the spectrum of the correlation
  // is conj(M)·S, stored conjugated so that a forward transform brings it back (times N).
  const auto& partner = fft_tables().partner;
  for (std::size_t p = 0; p < kFftSize; ++p) {
    const std::size_t q = partner[p];
    if (q < p) continue;  // done with its partner
    const float zr = re[p], zi = im[p], yr = re[q], yi = im[q];
    const float mr = 0.5F * (zr + yr), mi = 0.5F * (zi - yi);
    const float sr = 0.5F * (zi + yi), si = 0.5F * (yr - zr);
    // conj(M)·S = (mr − i·mi)(sr + i·si); the correlation is real, so its spectrum at −k is
    // the conjugate of that at k.
    const float cr = mr * sr + mi * si, ci = mr * si - mi * sr;
    re[p] = cr;
    im[p] = -ci;
    re[q] = cr;
    im[q] = ci;
    if (q == p) im[p] = 0.0F;
  }
  fft_from_reversed(re.data(), im.data());
  const float scale = 1.0F / static_cast<float>(kFftSize);
  for (std::size_t lag = 0; lag <= max_lag; ++lag) approx[lag] = re[lag] * scale;
}

}  // namespace

FrameQueue::FrameQueue() : storage_(kStorage) {}

void FrameQueue::push(std::span<const float> samples) {
  constexpr std::size_t mask = kStorage - 1;
  // Of a push longer than the queue only the newest kCapacity samples would survive.
  if (samples.size() >= kCapacity) {
    samples = samples.last(kCapacity);
    head_ = 0;
    size_ = 0;
  }
  // A full queue drops its oldest samples to make room.
  if (const std::size_t over = size_ + samples.size(); over > kCapacity) {
    head_ = (head_ + (over - kCapacity)) & mask;
    size_ = kCapacity - samples.size();
  }
  const std::size_t at = (head_ + size_) & mask;
  const std::size_t first = std::min(samples.size(), kStorage - at);
  std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first, storage_.begin());
  size_ += samples.size();
}

void FrameQueue::pop(std::span<float> out) {
  constexpr std::size_t mask = kStorage - 1;
  const std::size_t first = std::min(out.size(), kStorage - head_);
  std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(storage_.begin(), out.size() - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + out.size()) & mask;
  size_ -= out.size();
}

AudioProcessor::AudioProcessor(std::unique_ptr<EchoCancellerEngine> engine, std::uint32_t manual_delay_ms)
    : engine_(std::move(engine)), manual_delay_ms_(manual_delay_ms) {
  mic_history_.reserve(2 * kHistoryLength);
  sys_history_.reserve(2 * kHistoryLength);
  fft_re_.resize(kFftSize);
  fft_im_.resize(kFftSize);
}

core::Result<AudioProcessor> AudioProcessor::create(std::uint32_t sample_rate, std::uint32_t manual_delay_ms,
                                                    const AecSettings& settings,
                                                    const std::optional<AecCachedStats>& cached) {
  if (sample_rate != kSampleRate)
    return core::fail(
        core::AppError::audio(fmt::format("WebRTC AEC requires 16000 Hz sample rate. Got {}", sample_rate)));
  auto engine = make_webrtc_engine(settings);
  if (!engine) return core::fail(std::move(engine.error()));
  return create_with_engine(sample_rate, manual_delay_ms, cached, std::move(*engine));
}

core::Result<AudioProcessor> AudioProcessor::create_with_engine(std::uint32_t sample_rate,
                                                                std::uint32_t manual_delay_ms,
                                                                const std::optional<AecCachedStats>& cached,
                                                                std::unique_ptr<EchoCancellerEngine> engine) {
  if (sample_rate != kSampleRate)
    return core::fail(
        core::AppError::audio(fmt::format("WebRTC AEC requires 16000 Hz sample rate. Got {}", sample_rate)));
  if (manual_delay_ms > kMaxManualDelayMs)
    return core::fail(core::AppError::audio(
        fmt::format("Manual AEC delay {} ms is out of range (at most {} ms)", manual_delay_ms, kMaxManualDelayMs)));
  if (!engine) return core::fail(core::AppError::audio("no echo-canceller engine"));

  AudioProcessor p(std::move(engine), manual_delay_ms);
  p.sample_rate_ = sample_rate;
  if (manual_delay_ms > 0) {
    p.delay_ = std::uint64_t{manual_delay_ms} * sample_rate / 1000;
    p.delay_initialized_ = true;
    core::log_info(kAudioProcessingTarget, "[AudioProcessor] Using manual delay override: {}ms ({} samples)",
                   manual_delay_ms, p.delay_);
  } else if (!cached) {
    core::log_info(kAudioProcessingTarget,
                   "[AudioProcessor] Auto-delay estimation enabled (cross-correlation), no cached stats");
  } else if (cached->initialized && cached->correlation_peak > kAcceptPeak) {
    p.delay_ = cached->delay_samples;
    p.delay_initialized_ = true;
    p.corr_peak_ = cached->correlation_peak;
    core::log_info(kAudioProcessingTarget, "[AEC] Seeding from cached stats: delay={}samples ({:.1f}ms), corr={:.3f}",
                   p.delay_, ms_of(p.delay_), p.corr_peak_);
  } else {
    core::log_info(kAudioProcessingTarget,
                   "[AudioProcessor] Cached stats present but not converged (initialized={}, corr={:.3f}), starting fresh",
                   cached->initialized, cached->correlation_peak);
  }
  return p;
}

core::Result<std::vector<float>> AudioProcessor::process(std::span<const float> mic, std::span<const float> sys) {
  if (!all_finite(mic))
    return core::fail(core::AppError::audio("AEC input refused: the microphone chunk holds a sample that is not finite"));
  if (!all_finite(sys))
    return core::fail(core::AppError::audio("AEC input refused: the system-audio chunk holds a sample that is not finite"));
  update_levels(mic, sys);
  if (manual_delay_ms_ == 0) estimate_delay(mic, sys);
  const std::span<const float> released = run_delay_line(mic);
  if (!sys.empty()) render(sys);
  if (released.empty()) return std::vector<float>{};
  return capture(released);
}

void AudioProcessor::update_levels(std::span<const float> mic, std::span<const float> sys) {
  auto smooth = [](float previous, std::span<const float> xs) {
    const float rms = std::sqrt(sum_of_squares(xs) / static_cast<float>(xs.size()));
    return kSmoothing * rms + (1.0F - kSmoothing) * previous;
  };
  if (!mic.empty()) mic_rms_ = smooth(mic_rms_, mic);
  if (!sys.empty()) sys_rms_ = smooth(sys_rms_, sys);
  if (sys_rms_ > 0.000001F && mic_rms_ > 0.000001F) gain_ = std::clamp(mic_rms_ / sys_rms_, 0.1F, 20.0F);
}

void AudioProcessor::estimate_delay(std::span<const float> mic, std::span<const float> sys) {
  append_bounded(mic_history_, mic, kHistoryLength);
  append_bounded(sys_history_, sys, kHistoryLength);
  samples_since_estimate_ += std::max(mic.size(), sys.size());
  if (samples_since_estimate_ < kEstimationPeriod) return;
  samples_since_estimate_ = 0;

  const std::span<const float> mic_history = newest(mic_history_, kHistoryLength);
  const std::span<const float> sys_history = newest(sys_history_, kHistoryLength);
  const std::size_t end = std::min(mic_history.size(), sys_history.size());
  constexpr std::size_t L = kMaxLag;
  if (end < 2 * L) return;
  const std::size_t n = end - L;
  if (n < kFrameSize) return;
  // Both energies in one loop, each summed in order (two chains of additions side by side).
  float v = 0.0F, w = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    v += mic_history[i] * mic_history[i];
    w += sys_history[i] * sys_history[i];
  }
  for (std::size_t i = n; i < end; ++i) w += sys_history[i] * sys_history[i];
  if (v < kMinEnergy || w < kMinEnergy) return;
  const float norm = std::sqrt(v * w);

  // The peak is found by transform, and only the lags that can hold it are summed in order,
  // as a plain loop would (the result is that of summing every lag so, at a tenth of the
  // work). A lag whose in-order sum beats the transform's best lag lies within
  // 2·(n·ε + transform error)·norm of it; the margin is several times that.
  std::array<float, L + 1> sums;
  approximate_correlation(mic_history.first(n), sys_history.first(end), L, fft_re_, fft_im_, sums.data());
  const float top = *std::max_element(sums.begin(), sums.end());
  const float margin = (4.0F * static_cast<float>(n) * std::numeric_limits<float>::epsilon() + 0.004F) * norm;
  std::size_t candidates = 0;
  for (float c : sums) candidates += c >= top - margin;
  if (!(std::isfinite(top)) || candidates > kMaxLag / 8) {
    correlate_lags(mic_history.data(), sys_history.data(), n, L + 1, sums.data());
  } else {
    for (std::size_t lag = 0; lag <= L;) {
      if (!(sums[lag] >= top - margin)) {
        sums[lag++] = -std::numeric_limits<float>::infinity();
        continue;
      }
      std::size_t run = lag + 1;
      while (run <= L && sums[run] >= top - margin) ++run;
      correlate_lags(mic_history.data(), sys_history.data() + lag, n, run - lag, sums.data() + lag);
      lag = run;
    }
  }
  float best = -std::numeric_limits<float>::infinity();
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag <= L; ++lag) {
    const float c = sums[lag] / norm;
    if (c > best) {  // ties keep the smaller lag
      best = c;
      best_lag = lag;
    }
  }

  corr_peak_ = best;
  if (!(best > kAcceptPeak)) return;
  if (delay_initialized_) {
    const float mixed = static_cast<float>(best_lag) * 0.3F + static_cast<float>(delay_) * 0.7F;
    const auto updated = static_cast<std::uint64_t>(std::round(mixed));
    if (updated != delay_)
      core::log_info(kAudioProcessingTarget, "[AEC] Delay updated: {:.1f}ms \u2192 {:.1f}ms (raw: {:.1f}ms, corr: {:.3f})",
                     ms_of(delay_), ms_of(updated), ms_of(best_lag), best);
    delay_ = updated;
  } else {
    delay_ = best_lag;
    delay_initialized_ = true;
    core::log_info(kAudioProcessingTarget, "[AEC] Initial delay estimate: {} samples ({:.1f}ms), correlation: {:.3f}",
                   delay_, ms_of(delay_), best);
  }
}

// The line holds exactly `delay` samples between calls and passes on as many as come in, so
// that the microphone stream keeps its length and stays aligned with the system audio. A line
// that holds fewer (at the start, or after the delay was raised) is topped up with zeros at
// its outgoing end; one that holds more (the delay was lowered) drops its oldest surplus.
std::span<const float> AudioProcessor::run_delay_line(std::span<const float> mic) {
  // The line is delay_line_ from line_head_ on. What the last call released is no longer
  // needed here; once it takes up most of the vector it is dropped, so that a call moves only
  // its own samples.
  if (line_head_ > 0 && line_head_ >= delay_line_.size() / 2) {
    delay_line_.erase(delay_line_.begin(), delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_));
    line_head_ = 0;
  }
  const std::size_t held = delay_line_.size() - line_head_;
  if (delay_ == 0 && held == 0) return mic;
  const auto delay = static_cast<std::size_t>(delay_);
  if (held < delay) {
    const std::size_t missing = delay - held;
    if (line_head_ >= missing) {
      line_head_ -= missing;
      std::fill_n(delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_), missing, 0.0F);
    } else {
      delay_line_.insert(delay_line_.begin() + static_cast<std::ptrdiff_t>(line_head_), missing, 0.0F);
    }
  } else if (held > delay) {
    line_head_ += held - delay;
  }
  delay_line_.insert(delay_line_.end(), mic.begin(), mic.end());
  const std::span<const float> released(delay_line_.data() + line_head_, mic.size());
  line_head_ += mic.size();
  return released;
}

// Long chunks go into the queue in pieces that fit, each drained into frames before the next
// goes in, so that no sample is dropped while frames can still be made.
void AudioProcessor::render(std::span<const float> sys) {
  std::array<float, kFrameSize> frame{};
  std::size_t off = 0;
  while (off < sys.size()) {
    const std::size_t take = std::min(render_queue_.room(), sys.size() - off);
    render_queue_.push(sys.subspan(off, take));
    off += take;
    while (render_queue_.size() >= kFrameSize) {
      render_queue_.pop(frame);
      if (auto r = engine_->render(frame); !r)
        core::log_error(kAudioProcessingTarget, "AEC Render Error: {}", r.error().display());
    }
  }
}

core::Result<std::vector<float>> AudioProcessor::capture(std::span<const float> released) {
  std::vector<float> out;
  out.reserve((capture_queue_.size() + released.size()) / kFrameSize * kFrameSize);
  std::array<float, kFrameSize> frame{};
  std::size_t off = 0;
  while (off < released.size()) {
    const std::size_t take = std::min(capture_queue_.room(), released.size() - off);
    capture_queue_.push(released.subspan(off, take));
    off += take;
    while (capture_queue_.size() >= kFrameSize) {
      capture_queue_.pop(frame);
      if (auto r = engine_->capture(frame); !r) {
        // What has not been queued yet waits in the queue with the rest.
        capture_queue_.push(released.subspan(off));
        return core::fail(std::move(r.error()));
      }
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  return out;
}

std::optional<AecCachedStats> AudioProcessor::cached_stats() const {
  if (!delay_initialized_) {
    core::log_info(kAudioProcessingTarget, "[AEC] Not caching stats: delay never initialized");
    return std::nullopt;
  }
  core::log_info(kAudioProcessingTarget, "[AEC] Saving cached stats: delay={}samples ({:.1f}ms), corr={:.3f}", delay_,
                 ms_of(delay_), corr_peak_);
  return AecCachedStats{delay_, corr_peak_, true};
}

}  // namespace kelvra::audio
