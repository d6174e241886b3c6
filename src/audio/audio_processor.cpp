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

bool all_finite(std::span<const float> xs) {
  return std::all_of(xs.begin(), xs.end(), [](float x) { return std::isfinite(x); });
}

float sum_of_squares(std::span<const float> xs) {
  float s = 0.0F;
  for (float x : xs) s += x * x;
  return s;
}

// Keeps only the newest `limit` samples.
void append_bounded(std::vector<float>& history, std::span<const float> xs, std::size_t limit) {
  if (xs.size() >= limit) {
    history.assign(xs.end() - static_cast<std::ptrdiff_t>(limit), xs.end());
    return;
  }
  history.insert(history.end(), xs.begin(), xs.end());
  if (history.size() > limit) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(limit));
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

}  // namespace

FrameQueue::FrameQueue() : storage_(kStorage) {}

void FrameQueue::push(std::span<const float> samples) {
  constexpr std::size_t mask = kStorage - 1;
  for (float x : samples) {
    if (size_ == kCapacity) {
      head_ = (head_ + 1) & mask;
      --size_;
    }
    storage_[(head_ + size_) & mask] = x;
    ++size_;
  }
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
  mic_history_.reserve(kHistoryLength);
  sys_history_.reserve(kHistoryLength);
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
  if (++calls_since_estimate_ < kEstimationInterval) return;
  calls_since_estimate_ = 0;

  const std::size_t end = std::min(mic_history_.size(), sys_history_.size());
  constexpr std::size_t L = kMaxLag;
  if (end < 2 * L) return;
  const std::size_t n = end - L;
  if (n < kFrameSize) return;
  const float v = sum_of_squares(std::span(mic_history_).first(n));
  const float w = sum_of_squares(std::span(sys_history_).first(end));
  if (v < kMinEnergy || w < kMinEnergy) return;
  const float norm = std::sqrt(v * w);

  std::array<float, L + 1> sums;
  correlate_lags(mic_history_.data(), sys_history_.data(), n, L + 1, sums.data());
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
  if (delay_ == 0 && delay_line_.empty()) return mic;
  const auto delay = static_cast<std::size_t>(delay_);
  if (delay_line_.size() < delay)
    delay_line_.insert(delay_line_.begin(), delay - delay_line_.size(), 0.0F);
  else if (delay_line_.size() > delay)
    delay_line_.erase(delay_line_.begin(), delay_line_.begin() + static_cast<std::ptrdiff_t>(delay_line_.size() - delay));
  delay_line_.insert(delay_line_.end(), mic.begin(), mic.end());
  const auto out = static_cast<std::ptrdiff_t>(mic.size());
  released_.assign(delay_line_.begin(), delay_line_.begin() + out);
  delay_line_.erase(delay_line_.begin(), delay_line_.begin() + out);
  return released_;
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
