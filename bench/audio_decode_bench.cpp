// Decoding a 10-minute MP3, Ogg/Opus, FLAC and M4A (AAC) file to 16 kHz mono, next to the
// ffmpeg command-line tool doing the same conversion. The files are made when the program
// starts (sox, ffmpeg, opusenc). The benchmarks time ours warm, in this process: whole (the
// mono load the replay uses, and the load with channels followed by the mix-down) and in 30-s
// chunks (decode_file_streaming).
// The closing lines compare like with like: this program run again as a fresh process that
// loads the file whole and mixes it down (--decode-once) or streams it in chunks
// (--stream-once), against a fresh ffmpeg writing 32-bit floats to /dev/null, in alternated
// pairs (--pairs=N, 7 by default). Each side's
// processor time (all its threads), wall time and peak resident memory come from the child's
// own resource usage; the lines give medians and ffmpeg's time divided by ours (above 1: ours
// is faster). Ours runs on the program's allocator (bench/CMakeLists.txt).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_file.hpp"
#include "bench_support.hpp"
#include "core/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;

struct Input {
  const char* name;
  fs::path path;
};

const fs::path& work_folder() {
  static const fs::path p = [] {
    auto f = fs::temp_directory_path() / ("kelvra-decode-bench-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  return p;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A stereo source with a moving pitch, a tremolo and a little noise (so the encoders have real
// work), as a 44.1-kHz MP3 at 128 kbit/s, an Opus file at 64 kbit/s from 48 kHz, a 44.1-kHz
// 16-bit FLAC file and a 44.1-kHz AAC file at 128 kbit/s in an M4A container.
const std::vector<Input>& inputs() {
  static const std::vector<Input> in = [] {
    const fs::path dir = work_folder();
    const std::string secs = std::to_string(kSeconds);
    std::vector<Input> out;
    const auto src44 = dir / "source44.wav";
    const auto src48 = dir / "source48.wav";
    const std::string synth =
        " synth " + secs + " sine 200-900 sine 330-1200 synth " + secs + " pinknoise mix tremolo 4 40 vol 0.5";
    if (!run("sox -n -r 44100 -c 2 -b 16 '" + src44.string() + "'" + synth) ||
        !run("sox -n -r 48000 -c 2 -b 16 '" + src48.string() + "'" + synth)) {
      return out;
    }
    const auto mp3 = dir / "ten_minutes.mp3";
    const auto opus = dir / "ten_minutes.opus";
    if (run("ffmpeg -nostdin -y -i '" + src44.string() + "' -c:a libmp3lame -b:a 128k '" + mp3.string() + "'")) {
      out.push_back({"mp3", mp3});
    }
    if (run("opusenc --bitrate 64 '" + src48.string() + "' '" + opus.string() + "'")) out.push_back({"opus", opus});
    const auto flac = dir / "ten_minutes.flac";
    const auto m4a = dir / "ten_minutes.m4a";
    if (run("ffmpeg -nostdin -y -i '" + src44.string() + "' -c:a flac '" + flac.string() + "'")) out.push_back({"flac", flac});
    if (run("ffmpeg -nostdin -y -i '" + src44.string() + "' -c:a aac -b:a 128k '" + m4a.string() + "'")) {
      out.push_back({"m4a", m4a});
    }
    return out;
  }();
  return in;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const Input* input_or_skip(benchmark::State& state) {
  const auto& in = inputs();
  const auto i = static_cast<std::size_t>(state.range(0));
  if (i >= in.size()) {
    state.SkipWithError("the input files could not be made (sox, ffmpeg and opusenc are needed)");
    return nullptr;
  }
  state.SetLabel(in[i].name);
  return &in[i];
}

// The whole file mixed down as it is decoded (the replay's load).
void BM_LoadMono(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    auto decoded = kelvra::audio::load_audio_file_mono(in->path);
    if (!decoded) {
      state.SkipWithError(decoded.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->samples.data());
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_LoadMono)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The whole file with its channels (the file transcription's load), then mixed down.
void BM_LoadWhole(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    auto decoded = kelvra::audio::load_audio_file(in->path);
    if (!decoded) {
      state.SkipWithError(decoded.error().display().c_str());
      return;
    }
    const auto mono = kelvra::audio::downmix_to_mono(std::move(decoded->samples), decoded->channels);
    benchmark::DoNotOptimize(mono.data());
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_LoadWhole)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Streaming(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    std::size_t samples = 0;
    auto done = kelvra::audio::decode_file_streaming(in->path, [&](std::int32_t, std::span<const float> chunk) {
      samples += chunk.size();
      benchmark::DoNotOptimize(chunk.data());
      return true;
    });
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(samples);
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_Streaming)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What a fresh process of ours does: the whole file, mixed down; prints the sample count.
int decode_once(const char* path) {
  auto decoded = kelvra::audio::load_audio_file_mono(path);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().display().c_str());
    return 1;
  }
  std::printf("%zu\n", decoded->samples.size());
  return 0;
}

// The same in 30-s chunks, as the file transcription streams a file; prints the sample count.
int stream_once(const char* path) {
  std::size_t samples = 0;
  auto done = kelvra::audio::decode_file_streaming(path, [&](std::int32_t, std::span<const float> chunk) {
    samples += chunk.size();
    benchmark::DoNotOptimize(chunk.data());
    return true;
  });
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().display().c_str());
    return 1;
  }
  std::printf("%zu\n", samples);
  return 0;
}

struct ChildRun {
  double cpu = -1;  // processor seconds, all threads; negative: the run failed
  double wall = 0;
  double peak_mib = 0;
};

// Runs argv as a child with its output to /dev/null (or to `out` when given) and takes its
// own resource usage.
ChildRun run_child(const std::vector<std::string>& args, const char* out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // or the child's freopen writes this process's pending output again
  const auto wall = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out, "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ChildRun r;
  if (pid < 0) return r;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return r;
  r.wall = since(wall);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  r.peak_mib = static_cast<double>(u.ru_maxrss) / 1024.0;
  return r;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// The sample count a child writes (ours prints it, ffmpeg's is its output's size); 0 when the
// run fails.
std::size_t counted_samples(std::vector<std::string> args, bool printed) {
  const auto counted = work_folder() / "count.out";
  std::size_t samples = 0;
  if (printed) {
    if (run_child(args, counted.c_str()).cpu >= 0) {
      std::FILE* f = std::fopen(counted.c_str(), "r");
      if (f != nullptr) {
        if (std::fscanf(f, "%zu", &samples) != 1) samples = 0;
        std::fclose(f);
      }
    }
  } else {
    args.back() = counted.string();
    if (run_child(args).cpu >= 0) samples = fs::file_size(counted) / sizeof(float);
  }
  std::error_code ec;
  fs::remove(counted, ec);
  return samples;
}

// One comparison: our fresh process in `mode` (--decode-once or --stream-once) against ffmpeg's
// on the same file, in alternated pairs.
void compare(const std::string& self, const Input& in, const char* mode, const char* label, int pairs) {
  const std::vector<std::string> ours = {self, mode, in.path.string()};
  const std::vector<std::string> tool = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                         in.path.string(), "-ac", "1", "-ar", "16000", "-f", "f32le", "/dev/null"};
  const std::size_t our_samples = counted_samples(ours, true), tool_samples = counted_samples(tool, false);
  std::vector<double> cpu_ratio, wall_ratio, our_cpu, tool_cpu, our_peak, tool_peak;
  for (int i = 0; i < pairs; ++i) {
    ChildRun a, b;
    if (i % 2 == 0) {
      a = run_child(ours);
      b = run_child(tool);
    } else {
      b = run_child(tool);
      a = run_child(ours);
    }
    if (a.cpu <= 0 || b.cpu <= 0) continue;
    cpu_ratio.push_back(b.cpu / a.cpu);
    wall_ratio.push_back(b.wall / a.wall);
    our_cpu.push_back(a.cpu);
    tool_cpu.push_back(b.cpu);
    our_peak.push_back(a.peak_mib);
    tool_peak.push_back(b.peak_mib);
  }
  if (cpu_ratio.empty()) {
    std::printf("%-5s %-9s no pair of runs succeeded\n", in.name, label);
    return;
  }
  std::printf("%-5s %-9s fresh process, ours:   processor %6.3f s, peak RSS %6.1f MiB, %zu samples\n", in.name, label,
              median(our_cpu), median(our_peak), our_samples);
  std::printf("%-5s %-9s fresh process, ffmpeg: processor %6.3f s, peak RSS %6.1f MiB, %zu samples\n", in.name, label,
              median(tool_cpu), median(tool_peak), tool_samples);
  std::printf("%-5s %-9s ffmpeg time / our time: processor %.3f, wall %.3f (median of %zu alternated pairs; goal >= "
              "1.2)\n",
              in.name, label, median(cpu_ratio), median(wall_ratio), cpu_ratio.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::strcmp(argv[1], "--decode-once") == 0 || std::strcmp(argv[1], "--stream-once") == 0)) {
    kelvra::core::install_log_sink(std::make_shared<kelvra::bench::NullLogSink>());
    return std::strcmp(argv[1], "--decode-once") == 0 ? decode_once(argv[2]) : stream_once(argv[2]);
  }
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 7);
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  for (const auto& in : inputs()) {
    compare(self, in, "--decode-once", "whole", pairs);
    compare(self, in, "--stream-once", "streaming", pairs);
  }
  std::error_code ec;
  fs::remove_all(work_folder(), ec);
  return 0;
}
