// The echo canceller's whole chain (levels, delay estimate, delay line, frame queues and the
// library; the delay estimated, as in a meeting without a delay set by hand) on 60 s of 16 kHz
// audio, next to the bare library's render/capture loop on the same input with the same
// switches. Each reports its real-time factor (seconds of audio per second
// of processor time). Two sets of switches: a meeting's with echo cancellation, noise
// suppression and the high-pass filter all switched on, and echo cancellation alone (the
// settings' defaults). The closing lines give the chain's speed as a fraction of the bare library's for
// 10, 20 and 50 ms chunks, for each set: the median of N runs (--pairs=N, 7 by default) in each
// of which both sides go through the input together, taking turns a second of audio at a time,
// so that both see the same load even where it changes within a run. Every chunk's output must
// be as long as its input (the chain hands on as many samples as came in, whatever the delay
// does): a run where one is not fails, at every chunk length.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/audio_processor.hpp"
#include "audio/resampler.hpp"
#include "bench_support.hpp"
#include "core/log.hpp"

namespace {

using kelvra::audio::AudioProcessor;
using kelvra::bench::set_realtime;
using kelvra::bench::thread_seconds;

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kRate = 16000;

struct Input {
  std::vector<float> far;
  std::vector<float> mic;
};

// Voiced syllables with breath noise for the far end; the microphone hears them 40 ms later
// at half the level, with a faint second reflection.
const Input& input() {
  static const Input in = [] {
    Input r;
    const std::size_t n = kSeconds * kRate;
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0F, 1.0F);
    r.far.resize(n);
    double phase = 0;
    float lp = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      phase += 2.0 * 3.14159265 * (150.0 + 40.0 * std::sin(2.0 * 3.14159265 * 0.7 * t)) / kRate;
      double voiced = 0;
      for (int k = 1; k <= 24; ++k) voiced += std::sin(k * phase) / k;
      lp = 0.7F * lp + 0.3F * d(rng);
      const std::size_t s = i % 4000;
      const float env = s < 3200 ? static_cast<float>(std::sin(3.14159265 * static_cast<double>(s) / 3200.0)) : 0.0F;
      r.far[i] = env * (0.2F * static_cast<float>(voiced) + 0.05F * lp);
    }
    r.mic.assign(n, 0.0F);
    for (std::size_t i = 640; i < n; ++i) r.mic[i] = 0.5F * r.far[i - 640] + (i >= 1040 ? 0.1F * r.far[i - 1040] : 0.0F);
    return r;
  }();
  return in;
}

// The switches both sides run with.
struct Switches {
  const char* name;
  bool noise_suppression;  // on at the high level (the canceller's "high")
  bool high_pass_filter;
  const char* goal;
};
// A meeting's canceller with every cleaning step the settings can switch on.
constexpr Switches kMeeting{"echo, noise suppression and high-pass filter", true, true, ">= 0.97"};
// Echo cancellation alone.
constexpr Switches kEchoOnly{"echo only", false, false, ">= 0.95"};

kelvra::audio::AecSettings chain_settings(const Switches& sw) {
  kelvra::audio::AecSettings s;
  s.noise_suppression = sw.noise_suppression ? "high" : "off";
  s.echo_suppression = "high";
  s.transient_suppressor = false;
  s.high_pass_filter = sw.high_pass_filter;
  return s;
}

// The program's chain over the input, a stretch of it at a time, in chunks of the given length.
class Chain {
 public:
  Chain(std::size_t chunk, const Switches& sw)
      : chunk_(chunk), p_(AudioProcessor::create(16000, 0, chain_settings(sw), std::nullopt)) {}
  bool ok() const { return p_.has_value(); }
  // Samples [from, to) of both sides; to − from is a multiple of the chunk length.
  void run(std::size_t from, std::size_t to) {
    const auto& in = input();
    for (std::size_t off = from; off + chunk_ <= to; off += chunk_) {
      auto r = p_->process(std::span(in.mic).subspan(off, chunk_), std::span(in.far).subspan(off, chunk_));
      if (r) produced_ += r->size();
      consumed_ += chunk_;
      if (!r || r->size() != chunk_) ++short_chunks_;
    }
    benchmark::DoNotOptimize(produced_);
  }
  // Whether every chunk so far gave back as many samples as it took.
  bool lengths_kept() const { return short_chunks_ == 0 && produced_ == consumed_; }
  // "<chunks> of <n> chunks gave another length (<produced> samples for <consumed>)".
  void report_lengths(const char* what) const {
    std::fprintf(stderr, "%s, %zu-sample chunks: %zu chunks gave another length than they took (%zu samples out for %zu in)\n",
                 what, chunk_, short_chunks_, produced_, consumed_);
  }

 private:
  std::size_t chunk_;
  kelvra::core::Result<AudioProcessor> p_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  std::size_t short_chunks_ = 0;
};

// The bare library's render/capture loop over the input in 10 ms frames, set up as the
// program sets it up.
class Bare {
 public:
  explicit Bare(const Switches& sw) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->Enable(true);
    apm_->gain_control()->Enable(false);
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm_->noise_suppression()->Enable(sw.noise_suppression);
    apm_->voice_detection()->Enable(false);
    apm_->high_pass_filter()->Enable(sw.high_pass_filter);
  }
  // Samples [from, to), a multiple of 160; false once the library has refused a frame.
  bool run(std::size_t from, std::size_t to) {
    const auto& in = input();
    const webrtc::StreamConfig mono(16000, 1, false);
    for (std::size_t off = from; off + 160 <= to; off += 160) {
      const float* far_src[] = {in.far.data() + off};
      float* far_dst[] = {far_out_.data()};
      failures_ += apm_->ProcessReverseStream(far_src, mono, mono, far_dst) != 0;
      std::copy_n(in.mic.begin() + static_cast<std::ptrdiff_t>(off), 160, near_in_.begin());
      const float* near_src[] = {near_in_.data()};
      float* near_dst[] = {near_out_.data()};
      apm_->set_stream_delay_ms(0);
      failures_ += apm_->ProcessStream(near_src, mono, mono, near_dst) != 0;
      benchmark::DoNotOptimize(near_out_.data());
    }
    return failures_ == 0;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::vector<float> far_out_ = std::vector<float>(160), near_in_ = std::vector<float>(160),
                     near_out_ = std::vector<float>(160);
  int failures_ = 0;
};

// Processor seconds of one run of the chain over the whole input; negative when the processor
// cannot be made or when a chunk's output is not as long as its input.
double run_chain(std::size_t chunk, const Switches& sw) {
  Chain chain(chunk, sw);
  if (!chain.ok()) return -1;
  const double start = thread_seconds();
  chain.run(0, input().mic.size());
  const double seconds = thread_seconds() - start;
  if (!chain.lengths_kept()) {
    chain.report_lengths(sw.name);
    return -1;
  }
  return seconds;
}

void BM_ProcessorChain(benchmark::State& state, const Switches& sw) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (run_chain(chunk, sw) < 0) {
      state.SkipWithError("the processor could not be made, or a chunk's output was not as long as its input");
      return;
    }
  }
  set_realtime(state, static_cast<double>(kSeconds));
}
// 10, 20 and 50 ms (the live service's usual) and 100 ms chunks.
BENCHMARK_CAPTURE(BM_ProcessorChain, meeting, kMeeting)
    ->Arg(160)
    ->Arg(320)
    ->Arg(800)
    ->Arg(1600)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessorChain, echo_only, kEchoOnly)
    ->Arg(160)
    ->Arg(320)
    ->Arg(800)
    ->Arg(1600)
    ->Unit(benchmark::kMillisecond);

// Processor seconds of one run of the bare library over the whole input; negative when the
// library refuses a frame.
double run_bare(const Switches& sw) {
  Bare bare(sw);
  const double start = thread_seconds();
  const bool ok = bare.run(0, input().mic.size());
  const double seconds = thread_seconds() - start;
  return ok ? seconds : -1;
}

// One pass of both sides over the input together, a second of audio at a time, the chain first
// in one second and the library first in the next: each second of the one is timed right
// beside the same second of the other, so that both meet the same load even where it changes
// within a run. Returns the library's processor seconds over the chain's; negative when
// either side fails (the chain also when a chunk's output is not as long as its input).
double interleaved_ratio(std::size_t chunk, const Switches& sw) {
  constexpr std::size_t kStretch = kRate;  // a multiple of every chunk length benched
  Chain chain(chunk, sw);
  Bare bare(sw);
  if (!chain.ok()) return -1;
  double chain_seconds = 0, bare_seconds = 0;
  bool ok = true;
  for (std::size_t from = 0; from + kStretch <= input().mic.size(); from += kStretch) {
    for (int side = 0; side < 2; ++side) {
      const bool chain_now = (side == 0) == ((from / kStretch) % 2 == 0);
      const double start = thread_seconds();
      if (chain_now)
        chain.run(from, from + kStretch);
      else
        ok = bare.run(from, from + kStretch);  // false from the first refused frame on
      (chain_now ? chain_seconds : bare_seconds) += thread_seconds() - start;
    }
  }
  if (!chain.lengths_kept()) {
    chain.report_lengths(sw.name);
    return -1;
  }
  return ok && chain_seconds > 0 ? bare_seconds / chain_seconds : -1;
}

void BM_BareLibrary(benchmark::State& state, const Switches& sw) {
  for (auto _ : state) {
    if (run_bare(sw) < 0) {
      state.SkipWithError("the library refused frames");
      return;
    }
  }
  set_realtime(state, static_cast<double>(kSeconds));
}
BENCHMARK_CAPTURE(BM_BareLibrary, meeting, kMeeting)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLibrary, echo_only, kEchoOnly)->Unit(benchmark::kMillisecond);

// For scale: bringing 60 s of 48 kHz audio to 16 kHz in 10 ms chunks.
void BM_StatefulResampler48kTo16k(benchmark::State& state) {
  std::vector<float> x(kSeconds * 48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    auto r = kelvra::audio::StatefulResampler::create(48000, 16000);
    std::size_t produced = 0;
    for (std::size_t off = 0; off < x.size(); off += 480) produced += r->process(std::span(x).subspan(off, 480)).size();
    benchmark::DoNotOptimize(produced);
  }
  set_realtime(state, static_cast<double>(kSeconds));
}
BENCHMARK(BM_StatefulResampler48kTo16k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 7);
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  // The anchor: the bare library over the same input with the same switches, run beside the
  // chain a second of audio at a time.
  for (const Switches* sw : {&kMeeting, &kEchoOnly}) {
    for (const std::size_t chunk : {std::size_t{160}, std::size_t{320}, std::size_t{800}, std::size_t{1600}}) {
      std::vector<double> ratios;
      for (int i = 0; i < pairs; ++i)
        if (const double r = interleaved_ratio(chunk, *sw); r > 0) ratios.push_back(r);
      if (ratios.empty()) {
        std::printf("chain speed / bare library speed, %s, %zu ms chunks: no run succeeded\n", sw->name, chunk / 16);
        continue;
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("chain speed / bare library speed, %s, %zu ms chunks: %.3f (median of %zu interleaved runs; "
                  "goal %s)\n",
                  sw->name, chunk / 16, ratios[ratios.size() / 2], ratios.size(), sw->goal);
    }
  }
  return 0;
}
