// The memory of a long dictation with the real speech engine, the program's settings as they
// come (the recording kept, typing on): a microphone of the bench's own plays festival
// sentences with pauses over and over, faster than real time (--speed=N, 4 by default), for
// --minutes=N minutes of audio (10 by default), and the process's resident memory is read
// after each minute of audio. The growth is from the end of the first minute (what the
// dictation sets up once) to the end; the goal is none beyond noise. The anchor: the bare
// engine's stream with the dictation's recogniser settings, fed the same looped sentences for
// as many minutes in a child process of its own; the closing line gives the dictation's
// growth ratio (resident memory at the end over that after the first minute) over the
// anchor's.
// Linked as the program is: its allocator serves the C++ objects, the C library the rest.
// Needs festival (scripts/bootstrap installs it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_host.hpp"
#include "bench_microphone.hpp"
#include "bench_support.hpp"
#include "core/tasks.hpp"
#include "live/dictation.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "platform/keyboard.hpp"
#include "recognizers/streaming_config.hpp"
#include "speech-engine/default_model.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "support/festival.hpp"
#include "support/wav.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

int g_minutes = 10;
int g_speed = 4;

const std::vector<std::string> kSentences = {
    "please bring the blue folder to the office",  "the children played in the garden all afternoon",
    "we should leave early to avoid the traffic",   "she found her keys under the kitchen table",
    "the library closes early on sunday",           "he forgot to water the plants again",
    "our flight was delayed by two hours",          "turn left at the next corner and park there",
    "the soup needs a little more salt",            "i will finish the letter after lunch",
};

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A microphone that plays a signal over and over, `speed` times faster than real time, until
// it has delivered `total` samples; it notes the resident memory after each minute of audio.
class LoopedMic final : public bench::BenchMicrophoneHost {
 public:
  LoopedMic(std::vector<float> samples, std::uint32_t rate, std::size_t total, int speed)
      : BenchMicrophoneHost("Looped", rate), samples_(std::move(samples)), rate_(rate), total_(total), speed_(speed) {}
  ~LoopedMic() override { stop(); }

  bool finished() const { return finished_.load(); }
  std::vector<double> minutes() {
    std::lock_guard lk(mutex_);
    return minutes_;
  }

  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::AudioDevice&,
                                                                                   const platform::StreamConfig&,
                                                                                   platform::AudioDataHandler on_data,
                                                                                   platform::AudioErrorHandler) override {
    return std::make_unique<Stream>(*this, std::move(on_data));
  }

 private:
  static constexpr std::size_t kFrames = 256;

  struct Stream final : platform::AudioStream {
    Stream(LoopedMic& m, platform::AudioDataHandler h) : mic(m), handler(std::move(h)) {}
    ~Stream() override { mic.stop(); }
    platform::AudioResult<void> start() override {
      mic.start(std::move(handler));
      return {};
    }
    LoopedMic& mic;
    platform::AudioDataHandler handler;
  };

  void start(platform::AudioDataHandler handler) {
    stop();
    quit_ = false;
    thread_ = std::thread([this, handler = std::move(handler)] {
      const std::vector<float> silence(kFrames, 0.0F);
      const auto period = std::chrono::nanoseconds(1'000'000'000LL * kFrames / rate_ / speed_);
      const std::size_t minute = 60 * static_cast<std::size_t>(rate_);
      auto next = Clock::now();
      std::size_t delivered = 0;
      while (!quit_.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        if (delivered >= total_) {
          finished_ = true;
          handler(silence);
          continue;
        }
        const std::size_t at = delivered % samples_.size();
        const std::size_t n = std::min({kFrames, samples_.size() - at, total_ - delivered});
        handler(std::span<const float>(samples_.data() + at, n));
        if ((delivered + n) / minute > delivered / minute) {
          std::lock_guard lk(mutex_);
          minutes_.push_back(resident_mib());
        }
        delivered += n;
      }
    });
  }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<float> samples_;
  std::uint32_t rate_;
  std::size_t total_;
  int speed_;
  std::mutex mutex_;
  std::vector<double> minutes_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

class NullKeyboard final : public platform::Keyboard {
 public:
  platform::KeyResult<std::unique_ptr<platform::KeyboardSession>> open_session() override {
    return std::make_unique<Session>();
  }

 private:
  struct Session final : platform::KeyboardSession {
    platform::KeyResult<void> click_backspace() override { return {}; }
    platform::KeyResult<void> type_char(std::string_view) override { return {}; }
  };
};

struct Spoken {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

Spoken speak(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Spoken out;
  if (!kelvra::testing::festival_say_each(folder, kSentences)) return out;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    auto clip = kelvra::testing::read_wav(folder / ("s" + std::to_string(i) + ".wav"));
    if (!clip) return {};
    out.rate = static_cast<std::uint32_t>(clip->sample_rate);
    out.samples.insert(out.samples.end(), clip->samples.begin(), clip->samples.end());
    out.samples.insert(out.samples.end(), static_cast<std::size_t>(2.5 * clip->sample_rate), 0.0F);
  }
  return out;
}

// Resident memory after each minute of audio, as many minutes as the run has (at most 240).
struct MinuteFigures {
  std::size_t count = 0;
  std::array<double, 240> rss{};
};

// The anchor: the bare engine's stream, created as the dictation creates its recogniser with
// the settings' defaults, takes the same looped sentences in 100 ms pieces as fast as it
// decodes them, each endpoint read and the stream reset as the dictation does; its resident
// memory after each minute of audio, measured in a child process so that it starts from a heap
// of its own. Empty when the child fails.
std::vector<double> bare_engine_minutes(const std::filesystem::path& model, const Spoken& spoken) {
  const MinuteFigures figures = bench::in_child([&] {
    MinuteFigures out;
    auto recognizer = recognizers::create_online_recognizer(model, live::dictation_params(state::ModelPrefs{}));
    auto stream = recognizer ? (*recognizer)->create_stream() : std::unexpected(std::string("no recogniser"));
    if (!stream) return out;
    const auto total = static_cast<std::size_t>(g_minutes) * 60 * spoken.rate;
    const std::size_t chunk = spoken.rate / 10, minute = 60 * static_cast<std::size_t>(spoken.rate);
    for (std::size_t delivered = 0; delivered < total;) {
      const std::size_t at = delivered % spoken.samples.size();
      const std::size_t n = std::min({chunk, spoken.samples.size() - at, total - delivered});
      stream->accept_waveform(static_cast<std::int32_t>(spoken.rate), std::span(spoken.samples).subspan(at, n));
      while (stream->is_ready()) stream->decode();
      if (stream->is_endpoint()) {
        (void)stream->result();
        stream->reset();
      }
      if ((delivered + n) / minute > delivered / minute && out.count < out.rss.size()) out.rss[out.count++] = resident_mib();
      delivered += n;
    }
    return out;
  });
  return {figures.rss.begin(), figures.rss.begin() + static_cast<std::ptrdiff_t>(figures.count)};
}

void BM_DictationMemory(benchmark::State& st) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("kelvra-dictation-memory-bench-" + std::to_string(::getpid()));
  const Spoken spoken = speak(folder / "speech");
  if (spoken.samples.empty()) {
    st.SkipWithError("festival with the cmu_us_slt_arctic_hts voice is needed");
    return;
  }
  ::setenv("LOCALAPPDATA", (folder / "data").c_str(), 1);
  auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
  if (!installed) {
    st.SkipWithError(installed.error().c_str());
    return;
  }
  const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                     records::ModelType::StreamingTransducer, "en", "", installed->filename().string()};
  std::vector<double> minutes, anchor;
  for (auto _ : st) {
    anchor = bare_engine_minutes(*installed, spoken);
    const auto total = static_cast<std::size_t>(g_minutes) * 60 * spoken.rate;
    auto mic = std::make_shared<LoopedMic>(spoken.samples, spoken.rate, total, g_speed);
    audio::install_audio_host(mic);
    auto shell = shell::headless::HeadlessShell::create();
    auto state = app_state::AppState::create();
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    shell->state().manage(state);
    shell->state().manage<platform::Keyboard>(std::make_shared<NullKeyboard>());
    *state->current_model.acquire() = model.id;
    *state->is_streaming.acquire() = true;
    *state->typing_active->acquire() = true;
    auto started = core::spawn([&]() { return live::start_recording(shell); }).wait();
    if (!started || !*started) {
      st.SkipWithError("dictation did not start");
      return;
    }
    // The main thread runs what the dictation posts to it, as the program's does; what the
    // headless shell records of its events and calls (the program's shell keeps none) goes.
    while (!mic->finished()) {
      shell->drain();
      shell->clear_events();
      shell->clear_calls();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)core::spawn([&]() { return live::stop_recording(shell); }).wait();
    shell->drain();
    minutes = mic->minutes();
    audio::install_audio_host(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (minutes.size() < 2) return;
  const double growth = minutes.back() - minutes.front();
  st.counters["minutes"] = static_cast<double>(g_minutes);
  st.counters["growth_MiB"] = growth;
  std::printf("dictation of %d minutes at %dx: RSS after each minute (MiB):", g_minutes, g_speed);
  for (double m : minutes) std::printf(" %.1f", m);
  std::printf("\ngrowth from minute 1 to %d: %+.2f MiB (goal: none beyond noise)\n", g_minutes, growth);
  if (anchor.size() < 2) {
    std::fprintf(stderr, "no ratio: the bare engine's stream did not run\n");
    return;
  }
  std::printf("the bare engine's stream, same audio and recogniser settings: RSS after each minute (MiB):");
  for (double m : anchor) std::printf(" %.1f", m);
  const double ours = minutes.back() / minutes.front(), bare = anchor.back() / anchor.front();
  std::printf("\ngrowth from minute 1 to %d: %+.2f MiB\n", g_minutes, anchor.back() - anchor.front());
  std::printf("RSS at the end / after minute 1: dictation %.3f, bare engine %.3f; dictation / bare engine %.3f\n", ours,
              bare, ours / bare);
}
BENCHMARK(BM_DictationMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Takes "--name=N" out of the command line, before Google Benchmark reads it.
void take_int_option(int& argc, char** argv, const char* name, int& value) {
  const std::size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0) {
      value = std::max(1, std::atoi(argv[i] + len));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  take_int_option(argc, argv, "--minutes=", g_minutes);
  take_int_option(argc, argv, "--speed=", g_speed);
  return kelvra::bench::run_quietly(argc, argv) ? 0 : 1;
}
