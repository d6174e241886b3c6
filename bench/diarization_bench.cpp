// The diarizer's log-mel features on 10 minutes of 16 kHz audio in the callers' blocks of
// 158,720 samples, next to a plain loop of the same arithmetic (pre-emphasis, window, the same
// 512-point transform, power, the same filterbank, logarithm) written out with nothing around
// it. Each reports its real-time factor; the closing line gives the features' speed as a
// fraction of the plain loop's, from the best of the runs.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "diarization/sortformer.hpp"

namespace {

using namespace kelvra::diarization;
using kelvra::bench::set_realtime;
using kelvra::bench::thread_seconds;

constexpr std::size_t kSeconds = 600;
constexpr std::size_t kBlock = 158720;

const std::vector<float>& audio() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kSeconds * 16000);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0F, 0.02F);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float t = static_cast<float>(i) / 16000.0F;
      const float voiced = (static_cast<std::size_t>(t * 3.0F) % 2 == 0) ? 0.3F : 0.0F;
      v[i] = voiced * std::sin(2.0F * 3.14159265F * 180.0F * t) + noise(rng);
    }
    return v;
  }();
  return x;
}

double g_pipeline_seconds = 0;
double g_plain_seconds = 0;
void keep_best(double& slot, double seconds) {
  if (slot == 0 || seconds < slot) slot = seconds;
}

void BM_Features(benchmark::State& state) {
  const auto& x = audio();
  const MelFilterbank fb;
  FrameMatrix f;  // as the diarizer keeps it between blocks
  double total = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    for (std::size_t at = 0; at < x.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, x.size() - at);
      compute_features_into(std::span(x).subspan(at, n), fb, f);
      benchmark::DoNotOptimize(f.data.data());
    }
    total += thread_seconds() - start;
  }
  keep_best(g_pipeline_seconds, total / static_cast<double>(state.iterations()));
  set_realtime(state, static_cast<double>(kSeconds));
}
BENCHMARK(BM_Features)->Unit(benchmark::kMillisecond);

// The same arithmetic as a bare loop into buffers allocated once.
void BM_PlainFftLoop(benchmark::State& state) {
  const auto& x = audio();
  const MelFilterbank fb;
  std::array<float, 512> window{};
  for (std::size_t n = 0; n < 400; ++n) {
    window[56 + n] = 0.5F - 0.5F * std::cos(6.2831855F * static_cast<float>(n) / 400.0F);
  }
  std::vector<float> y(kBlock);
  std::vector<float> out((kBlock / 160 + 1) * 128);
  std::array<float, 1024> buf{};
  std::array<float, 257> power{};
  double total = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    for (std::size_t at = 0; at < x.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, x.size() - at);
      const float* s = x.data() + at;
      y[0] = s[0];
      for (std::size_t i = 1; i < n; ++i) y[i] = s[i] + (-0.97F * s[i - 1]);
      const std::size_t frames = n / 160 + 1;
      for (std::size_t f = 0; f < frames; ++f) {
        const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(f * 160) - 256;
        for (std::size_t p = 0; p < 512; ++p) {
          const std::ptrdiff_t i = origin + static_cast<std::ptrdiff_t>(p);
          buf[2 * p] = (i >= 0 && i < static_cast<std::ptrdiff_t>(n)) ? y[static_cast<std::size_t>(i)] * window[p] : 0.0F;
          buf[2 * p + 1] = 0.0F;
        }
        fft512(buf.data());
        for (std::size_t j = 0; j < 257; ++j) {
          const float m = std::hypot(buf[2 * j], buf[2 * j + 1]);
          power[j] = m * m;
        }
        for (std::size_t k = 0; k < 128; ++k) {
          const float* w = fb.weights.data() + k * 257;
          float e = 0.0F;
          for (std::size_t j = fb.spans[k].first; j < fb.spans[k].second; ++j) e += w[j] * power[j];
          out[f * 128 + k] = std::log(e + 5.9604645e-8F);
        }
      }
      benchmark::DoNotOptimize(out.data());
    }
    total += thread_seconds() - start;
  }
  keep_best(g_plain_seconds, total / static_cast<double>(state.iterations()));
  set_realtime(state, static_cast<double>(kSeconds));
}
BENCHMARK(BM_PlainFftLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  if (g_pipeline_seconds > 0 && g_plain_seconds > 0) {
    std::printf("features: %.0fx real time; speed / plain loop speed: %.3f (goal >= 0.9)\n",
                static_cast<double>(kSeconds) / g_pipeline_seconds, g_plain_seconds / g_pipeline_seconds);
  }
  return 0;
}
