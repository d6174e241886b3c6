#pragma once
// What the audio benchmarks share: a log sink that drops everything (a library's logging must
// not cost time in a run), this thread's processor time, and the real-time factor counter.

#include <benchmark/benchmark.h>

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

}  // namespace kelvra::bench
