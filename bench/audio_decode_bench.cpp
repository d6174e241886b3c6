// Decoding a 10-minute MP3 and a 10-minute Ogg/Opus file to 16 kHz mono, next to the ffmpeg
// command-line tool doing the same conversion in the same run. Both files are made when the
// program starts (sox, ffmpeg, opusenc). Ours runs whole (load_audio_file, then the mix-down)
// and in 30-s chunks (decode_file_streaming); ffmpeg writes 32-bit floats to /dev/null.
// Times are processor time (ours: this thread; ffmpeg: the child process, all its threads),
// the best of the runs, because the machine may be busy with other work; wall-clock times are
// given as well. The closing lines give ffmpeg's time divided by ours (above 1: ours is faster).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// work), as a 44.1-kHz MP3 at 128 kbit/s and an Opus file at 64 kbit/s from 48 kHz.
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
    return out;
  }();
  return in;
}

double children_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Best {
  double cpu = 0;
  double wall = 0;
  std::size_t samples = 0;
  void keep(double c, double w, std::size_t n) {
    if (cpu == 0 || c < cpu) cpu = c;
    if (wall == 0 || w < wall) wall = w;
    samples = n;
  }
};
// By input name and by who did the work.
std::map<std::string, std::map<std::string, Best>> g_best;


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

void BM_LoadWhole(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    const double cpu = kelvra::bench::thread_seconds();
    const auto wall = Clock::now();
    auto decoded = kelvra::audio::load_audio_file(in->path);
    if (!decoded) {
      state.SkipWithError(decoded.error().display().c_str());
      return;
    }
    const auto mono = kelvra::audio::downmix_to_mono(std::move(decoded->samples), decoded->channels);
    g_best[in->name]["whole file"].keep(kelvra::bench::thread_seconds() - cpu, since(wall), mono.size());
    benchmark::DoNotOptimize(mono.data());
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_LoadWhole)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_Streaming(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  for (auto _ : state) {
    const double cpu = kelvra::bench::thread_seconds();
    const auto wall = Clock::now();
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
    g_best[in->name]["30-s chunks"].keep(kelvra::bench::thread_seconds() - cpu, since(wall), samples);
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_Streaming)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_FfmpegTool(benchmark::State& state) {
  const Input* in = input_or_skip(state);
  if (in == nullptr) return;
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in->path.string() +
                          "' -ac 1 -ar 16000 -f f32le ";
  // Once to a file, to compare the sample counts.
  const auto counted = work_folder() / (std::string(in->name) + ".f32");
  std::size_t samples = 0;
  if (run(cmd + "'" + counted.string() + "'")) samples = fs::file_size(counted) / sizeof(float);
  fs::remove(counted);
  for (auto _ : state) {
    const double cpu = children_seconds();
    const auto wall = Clock::now();
    if (!run(cmd + "/dev/null")) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    g_best[in->name]["ffmpeg tool"].keep(children_seconds() - cpu, since(wall), samples);
  }
  kelvra::bench::set_realtime(state, kSeconds);
}
BENCHMARK(BM_FfmpegTool)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  for (const auto& [name, by] : g_best) {
    const auto tool = by.find("ffmpeg tool");
    for (const auto& [who, best] : by) {
      std::printf("%-5s %-12s processor %7.3f s, wall %7.3f s, %zu samples\n", name.c_str(), who.c_str(), best.cpu,
                  best.wall, best.samples);
    }
    if (tool == by.end()) continue;
    for (const auto& [who, best] : by) {
      if (who == "ffmpeg tool" || best.cpu <= 0 || best.wall <= 0) continue;
      std::printf("%-5s ffmpeg time / our time, %s: processor %.3f, wall %.3f (goal >= 0.95)\n", name.c_str(),
                  who.c_str(), tool->second.cpu / best.cpu, tool->second.wall / best.wall);
    }
  }
  std::error_code ec;
  fs::remove_all(work_folder(), ec);
  return 0;
}
