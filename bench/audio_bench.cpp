// The echo canceller's whole chain (levels, delay estimate, delay line, frame queues and the
// library) on 60 s of 16 kHz audio, next to the bare library's render/capture loop on the same
// input. Each reports its real-time factor (seconds of audio per second of processor time); the
// closing lines give the chain's speed as a fraction of the bare library's, from the best of
// the runs (--benchmark_repetitions=N for more than one).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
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

// Processor time of this thread per 60 s of audio (the machine may be busy with other work),
// the best of the runs: the chain by chunk length, and the bare library.
std::map<std::size_t, double> g_chain_seconds;
double g_bare_seconds = 0;

void keep_best(double& slot, double seconds) {
  if (slot == 0 || seconds < slot) slot = seconds;
}

void BM_ProcessorChain(benchmark::State& state) {
  const auto& in = input();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = AudioProcessor::create(16000, 0, kelvra::audio::AecSettings{}, std::nullopt);
    if (!p) {
      state.SkipWithError(p.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    const double start = thread_seconds();
    std::size_t produced = 0;
    for (std::size_t off = 0; off + chunk <= in.mic.size(); off += chunk) {
      auto r = p->process(std::span(in.mic).subspan(off, chunk), std::span(in.far).subspan(off, chunk));
      if (r) produced += r->size();
    }
    total += thread_seconds() - start;
    benchmark::DoNotOptimize(produced);
  }
  keep_best(g_chain_seconds[chunk], total / static_cast<double>(state.iterations()));
  set_realtime(state, static_cast<double>(kSeconds));
}
// 10 ms, the live service's usual 50 ms, and 100 ms chunks.
BENCHMARK(BM_ProcessorChain)->Arg(160)->Arg(800)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_BareLibrary(benchmark::State& state) {
  const auto& in = input();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    apm->gain_control()->Enable(false);
    apm->noise_suppression()->Enable(false);
    apm->voice_detection()->Enable(false);
    apm->high_pass_filter()->Enable(false);
    const webrtc::StreamConfig mono(16000, 1, false);
    std::vector<float> far_out(160), near_in(160), near_out(160);
    state.ResumeTiming();
    const double start = thread_seconds();
    int failures = 0;
    for (std::size_t off = 0; off + 160 <= in.mic.size(); off += 160) {
      const float* far_src[] = {in.far.data() + off};
      float* far_dst[] = {far_out.data()};
      failures += apm->ProcessReverseStream(far_src, mono, mono, far_dst) != 0;
      std::copy_n(in.mic.begin() + static_cast<std::ptrdiff_t>(off), 160, near_in.begin());
      const float* near_src[] = {near_in.data()};
      float* near_dst[] = {near_out.data()};
      apm->set_stream_delay_ms(0);
      failures += apm->ProcessStream(near_src, mono, mono, near_dst) != 0;
      benchmark::DoNotOptimize(near_out.data());
    }
    total += thread_seconds() - start;
    if (failures) state.SkipWithError("the library refused frames");
  }
  keep_best(g_bare_seconds, total / static_cast<double>(state.iterations()));
  set_realtime(state, static_cast<double>(kSeconds));
}
BENCHMARK(BM_BareLibrary)->Unit(benchmark::kMillisecond);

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
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  for (const auto& [chunk, seconds] : g_chain_seconds)
    if (seconds > 0 && g_bare_seconds > 0)
      std::printf("chain speed / bare library speed, %zu-sample chunks: %.3f (goal >= 0.9)\n", chunk,
                  g_bare_seconds / seconds);
  return 0;
}
