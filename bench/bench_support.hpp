#pragma once
// What the audio benchmarks share: a log sink that drops everything (a library's logging must
// not cost time in a run), this thread's processor time, the real-time factor counter, and a
// measurement made in a child process.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <type_traits>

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

// What `measure()` returns (a trivially copyable value), measured in a child process of this
// one, so that a memory figure starts from a heap of its own, not from what an earlier
// measurement freed. A value-initialised T when the child fails.
template <class Measure>
auto in_child(Measure&& measure) -> std::invoke_result_t<Measure&> {
  using T = std::invoke_result_t<Measure&>;
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const T figures = measure();
    const bool written = ::write(fds[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  T figures{};
  std::size_t got = 0;
  while (got < sizeof figures) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&figures) + got, sizeof figures - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got == sizeof figures && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? figures : T{};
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
