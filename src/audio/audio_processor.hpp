#pragma once
// Software echo cancellation of the microphone against the audio the computer plays: a
// cross-correlation estimate of how far the microphone leads the system audio (or a delay set
// by hand), a delay line that holds the microphone back by that much, and the echo canceller,
// fed in 10 ms frames. One processor per session, owned by one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/aec_settings.hpp"
#include "audio/echo_canceller_engine.hpp"
#include "core/error.hpp"

namespace kelvra::audio {

inline constexpr std::string_view kAudioProcessingTarget = "nuvrel_kelvra::audio_processing";

// A first-in-first-out queue of samples with a fixed capacity, which holds the samples of
// both sides until the canceller has a whole frame of each; a sample pushed into a full
// queue drops the oldest one. (Not the microphone's wait-free SampleQueue: two classes of one
// name in one namespace would break the program wherever both are linked.)
class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 32000;
  FrameQueue();
  std::size_t size() const { return size_; }
  std::size_t room() const { return kCapacity - size_; }
  void push(std::span<const float> samples);
  // Takes the oldest out.size() samples out; the queue must hold that many.
  void pop(std::span<float> out);

 private:
  static constexpr std::size_t kStorage = 32768;  // a power of two above the capacity
  std::vector<float> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class AudioProcessor {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::size_t kFrameSize = kAecFrameSize;
  static constexpr std::size_t kHistoryLength = 8000;
  // The delay is estimated once per this many samples of audio (500 ms, the history's
  // length), whatever the length of the chunks: a count of calls would make 10 ms chunks pay
  // five times what 50 ms chunks pay.
  static constexpr std::size_t kEstimationPeriod = kHistoryLength;
  static constexpr std::size_t kMaxLag = 1600;
  static constexpr float kSmoothing = 0.1F;
  // Above this many milliseconds the delay in samples no longer fits 32 bits.
  static constexpr std::uint32_t kMaxManualDelayMs = 268435;

  // The processor over the WebRTC engine. Fails for a sample rate other than 16 000, a manual
  // delay above kMaxManualDelayMs, or when the library cannot be set up.
  static core::Result<AudioProcessor> create(std::uint32_t sample_rate, std::uint32_t manual_delay_ms,
                                             const AecSettings& settings,
                                             const std::optional<AecCachedStats>& cached);
  // The same over an engine of the caller's.
  static core::Result<AudioProcessor> create_with_engine(std::uint32_t sample_rate, std::uint32_t manual_delay_ms,
                                                         const std::optional<AecCachedStats>& cached,
                                                         std::unique_ptr<EchoCancellerEngine> engine);

  // Takes a microphone chunk and a system-audio chunk at 16 kHz (either may be empty) and
  // returns the echo-cancelled microphone samples processed in this call: a multiple of 160,
  // not necessarily as many as came in (the rest of a frame waits), but over a run as many
  // as came in, whatever the delay does. A chunk with a sample that is not finite is refused
  // before anything changes.
  core::Result<std::vector<float>> process(std::span<const float> mic, std::span<const float> sys);

  // The delay estimate to keep for the next session, when one is known.
  std::optional<AecCachedStats> cached_stats() const;

  std::uint64_t delay_samples() const { return delay_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  bool delay_initialized() const { return delay_initialized_; }
  float gain() const { return gain_; }
  float mic_rms() const { return mic_rms_; }
  float sys_rms() const { return sys_rms_; }
  float corr_peak() const { return corr_peak_; }
  std::uint32_t manual_delay_ms() const { return manual_delay_ms_; }

 private:
  AudioProcessor(std::unique_ptr<EchoCancellerEngine> engine, std::uint32_t manual_delay_ms);
  void update_levels(std::span<const float> mic, std::span<const float> sys);
  void estimate_delay(std::span<const float> mic, std::span<const float> sys);
  std::span<const float> run_delay_line(std::span<const float> mic);
  void render(std::span<const float> sys);
  core::Result<std::vector<float>> capture(std::span<const float> released);

  std::unique_ptr<EchoCancellerEngine> engine_;
  // The newest kHistoryLength samples of each side are the last ones of these; they hold up to
  // twice that, so that samples are moved down once per history's length, not on every call.
  std::vector<float> mic_history_;
  std::vector<float> sys_history_;
  std::vector<float> delay_line_;
  std::vector<float> fft_re_;  // the delay estimate's transform
  std::vector<float> fft_im_;
  std::size_t line_head_ = 0;  // where the delay line starts in delay_line_
  FrameQueue capture_queue_;
  FrameQueue render_queue_;
  std::uint64_t delay_ = 0;
  std::size_t samples_since_estimate_ = 0;
  std::uint32_t manual_delay_ms_ = 0;
  std::uint32_t sample_rate_ = kSampleRate;
  float mic_rms_ = 0.0F;
  float sys_rms_ = 0.0F;
  float gain_ = 1.0F;
  float corr_peak_ = 0.0F;
  bool delay_initialized_ = false;
};

}  // namespace kelvra::audio
