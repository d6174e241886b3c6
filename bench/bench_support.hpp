#pragma once
// What the audio benchmarks share: a log sink that drops everything (a library's logging must
// not cost time in a run), this thread's processor time, and the real-time factor counter.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/log.hpp"

namespace kelvra::bench {

class NullLogSink : public core::LogSink {
 public:
  bool enabled(core::LogLevel, std::string_view) const override { return false; }
  void write(const core::LogRecord&) override {}
};

// Processor time of the calling thread, in seconds: the machine may be busy with other work.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// "x_realtime": seconds of audio per second of run time, each iteration having worked through
// audio_seconds of audio.
inline void set_realtime(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs the benchmarks of the program with the library's logging silenced; false when the
// command line had an argument Google Benchmark does not know.
inline bool run_quietly(int& argc, char** argv) {
  core::install_log_sink(std::make_shared<NullLogSink>());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Takes "--pairs=N" out of the command line, before Google Benchmark reads it: how many
// alternated runs of each side a comparison with an anchor makes; `fallback` without it.
inline int take_pairs_option(int& argc, char** argv, int fallback) {
  int pairs = fallback;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::max(1, std::atoi(argv[i] + 8));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  return pairs;
}

}  // namespace kelvra::bench
