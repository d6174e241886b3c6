// Dictation latency with the real speech engine: ten festival sentences reach the recorder
// through a microphone of the bench's own that delivers them in real time, and a keyboard of
// its own notes when each character is typed (on the shell's main thread, as in the program).
//   final_ms:   from the last sample of a sentence to the last character typed before the next
//               sentence begins (its final text), median over the sentences;
//   partial_ms: from the first sample of a sentence to the first character typed for it;
//   final_typing_ms: how long the final text's own keys took (5 ms a character).
// The engine ends an utterance after its endpoint rule's trailing silence (endpoint_ms, the
// setting); engine_endpoint_ms is the bare engine's own delay on the same audio, from the
// sentence's end to its final result. The goal is final_ms within engine_endpoint_ms + 50 ms.
// Needs festival (scripts/bootstrap installs it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_host.hpp"
#include "audio/resampler.hpp"
#include "bench_support.hpp"
#include "core/tasks.hpp"
#include "live/dictation.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "platform/keyboard.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/default_model.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "support/wav.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

// The medians of the last run, for the closing line.
double g_final_ms = -1;
double g_engine_endpoint_ms = -1;

const std::vector<std::string> kSentences = {
    "please bring the blue folder to the office",   "the children played in the garden all afternoon",
    "we should leave early to avoid the traffic",    "she found her keys under the kitchen table",
    "the library closes early on sunday",            "he forgot to water the plants again",
    "our flight was delayed by two hours",           "turn left at the next corner and park there",
    "the soup needs a little more salt",             "i will finish the letter after lunch",
};

// A microphone that plays a prepared signal in real time, one buffer per buffer's duration.
class PlayedMic final : public platform::AudioHost {
 public:
  PlayedMic(std::vector<float> samples, std::uint32_t rate) : samples_(std::move(samples)), rate_(rate) {}
  ~PlayedMic() override { stop(); }

  // When sample i was handed over (set once it has been).
  Clock::time_point delivered_at(std::size_t i) {
    std::lock_guard lk(mutex_);
    const std::size_t buffer = i / kFrames;
    return buffer < times_.size() ? times_[buffer] : Clock::time_point::max();
  }
  bool finished() const { return finished_.load(); }
  void play() {
    std::lock_guard lk(mutex_);
    playing_ = true;
  }

  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> input_devices() override {
    return std::vector<std::shared_ptr<platform::AudioDevice>>{device()};
  }
  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> output_devices() override {
    return std::vector<std::shared_ptr<platform::AudioDevice>>{};
  }
  std::shared_ptr<platform::AudioDevice> default_input_device() override { return device(); }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return nullptr; }
  std::optional<std::string> default_input_name() override { return "Played"; }
  std::optional<std::string> default_output_name() override { return std::nullopt; }
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::AudioDevice&,
                                                                                   const platform::StreamConfig&,
                                                                                   platform::AudioDataHandler on_data,
                                                                                   platform::AudioErrorHandler) override {
    return std::make_unique<Stream>(*this, std::move(on_data));
  }
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_loopback_stream(
      const platform::AudioDevice&, const platform::StreamConfig&, platform::AudioDataHandler,
      platform::AudioErrorHandler) override {
    return std::unexpected(std::string("no loopback"));
  }

 private:
  static constexpr std::size_t kFrames = 256;

  struct Device final : platform::AudioDevice {
    std::uint32_t rate;
    explicit Device(std::uint32_t r) : rate(r) {}
    platform::AudioResult<std::string> name() const override { return std::string("Played"); }
    platform::AudioResult<platform::AudioConfig> default_config() const override {
      return platform::AudioConfig{1, rate};
    }
    platform::AudioResult<std::vector<platform::AudioConfigRange>> supported_input_configs() const override {
      return std::vector<platform::AudioConfigRange>{};
    }
  };
  struct Stream final : platform::AudioStream {
    Stream(PlayedMic& m, platform::AudioDataHandler h) : mic(m), handler(std::move(h)) {}
    ~Stream() override { mic.stop(); }
    platform::AudioResult<void> start() override {
      mic.start(std::move(handler));
      return {};
    }
    PlayedMic& mic;
    platform::AudioDataHandler handler;
  };

  std::shared_ptr<platform::AudioDevice> device() { return std::make_shared<Device>(rate_); }

  void start(platform::AudioDataHandler handler) {
    stop();
    quit_ = false;
    thread_ = std::thread([this, handler = std::move(handler)] {
      const std::vector<float> silence(kFrames, 0.0F);
      const auto period = std::chrono::nanoseconds(1'000'000'000LL * kFrames / rate_);
      auto next = Clock::now();
      std::size_t at = 0;
      while (!quit_.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        bool playing = false;
        {
          std::lock_guard lk(mutex_);
          playing = playing_;
        }
        if (!playing || at >= samples_.size()) {
          if (at >= samples_.size()) finished_ = true;
          handler(silence);
          continue;
        }
        const std::size_t n = std::min(kFrames, samples_.size() - at);
        handler(std::span<const float>(samples_.data() + at, n));
        {
          std::lock_guard lk(mutex_);
          times_.push_back(Clock::now());
        }
        at += n;
      }
    });
  }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<float> samples_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  bool playing_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Notes the time of every typed character.
class TimedKeyboard final : public platform::Keyboard {
 public:
  platform::KeyResult<std::unique_ptr<platform::KeyboardSession>> open_session() override {
    return std::make_unique<Session>(*this);
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lk(mutex_);
    return times_;
  }

 private:
  struct Session final : platform::KeyboardSession {
    explicit Session(TimedKeyboard& k) : keyboard(k) {}
    platform::KeyResult<void> click_backspace() override { return {}; }
    platform::KeyResult<void> type_char(std::string_view) override {
      std::lock_guard lk(keyboard.mutex_);
      keyboard.times_.push_back(Clock::now());
      return {};
    }
    TimedKeyboard& keyboard;
  };
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

struct Spoken {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::vector<std::pair<std::size_t, std::size_t>> sentences;  // first and last sample + 1
};

Spoken speak(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  {
    std::ofstream script(folder / "speak.scm");
    script << "(voice_cmu_us_slt_arctic_hts)\n";
    for (std::size_t i = 0; i < kSentences.size(); ++i)
      script << "(utt.save.wave (SynthText \"" << kSentences[i] << "\") \""
             << (folder / ("s" + std::to_string(i) + ".wav")).string() << "\" 'riff)\n";
  }
  Spoken out;
  if (std::system(("festival --batch '" + (folder / "speak.scm").string() + "' >/dev/null 2>&1").c_str()) != 0)
    return out;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    auto clip = kelvra::testing::read_wav(folder / ("s" + std::to_string(i) + ".wav"));
    if (!clip) return {};
    out.rate = static_cast<std::uint32_t>(clip->sample_rate);
    // The clip's own leading and trailing quiet is not speech.
    auto loud = [](float x) { return std::abs(x) > 0.01F; };
    const auto first = std::find_if(clip->samples.begin(), clip->samples.end(), loud);
    const auto last = std::find_if(clip->samples.rbegin(), clip->samples.rend(), loud).base();
    const std::size_t at = out.samples.size();
    out.samples.insert(out.samples.end(), clip->samples.begin(), clip->samples.end());
    out.sentences.emplace_back(at + static_cast<std::size_t>(first - clip->samples.begin()),
                               at + static_cast<std::size_t>(last - clip->samples.begin()));
    out.samples.insert(out.samples.end(), static_cast<std::size_t>(2.5 * clip->sample_rate), 0.0F);
  }
  return out;
}

// The bare engine's own delay: the same audio at 16 kHz fed in 50 ms pieces straight to a
// recognition stream, in milliseconds of audio from each sentence's end to the first final
// result after it.
std::vector<double> engine_delays(const recognizers::ModelInfo& model, const Spoken& spoken) {
  std::vector<double> out;
  auto loaded = recognizers::load_model_outside_lock(model, records::StreamingParams{});
  auto resampler = audio::StatefulResampler::create(spoken.rate, 16000);
  if (!loaded || !resampler) return out;
  recognizers::StreamingRecognizer rec(loaded->handle, nullptr);
  if (!rec.start_stream()) return out;
  const std::vector<float> audio = resampler->process(spoken.samples);
  const double scale = 16000.0 / spoken.rate;
  std::size_t sentence = 0;
  for (std::size_t at = 0; at < audio.size() && sentence < spoken.sentences.size(); at += 800) {
    const std::size_t n = std::min<std::size_t>(800, audio.size() - at);
    auto r = rec.accept_waveform(16000, std::span<const float>(audio.data() + at, n));
    const double end = static_cast<double>(spoken.sentences[sentence].second) * scale;
    if (r && r->final_text && static_cast<double>(at + n) >= end) {
      out.push_back((static_cast<double>(at + n) - end) / 16.0);
      ++sentence;
    }
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DictationLatency(benchmark::State& st) {
  const auto folder = std::filesystem::temp_directory_path() / ("kelvra-dictation-bench-" + std::to_string(::getpid()));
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
  st.counters["engine_endpoint_ms"] = median(engine_delays(model, spoken));
  g_engine_endpoint_ms = st.counters["engine_endpoint_ms"];
  for (auto _ : st) {
    auto mic = std::make_shared<PlayedMic>(spoken.samples, spoken.rate);
    audio::install_audio_host(mic);
    auto keyboard = std::make_shared<TimedKeyboard>();
    auto shell = shell::headless::HeadlessShell::create();
    auto state = app_state::AppState::create();
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    shell->state().manage(state);
    shell->state().manage<platform::Keyboard>(keyboard);
    *state->current_model.acquire() = model.id;
    *state->is_streaming.acquire() = true;
    *state->typing_active->acquire() = true;
    state->prefs_vad->acquire()->vad_enabled = false;
    state->prefs_audio->acquire()->enable_audio_recording = false;
    const float endpoint_s = state->prefs_models->acquire()->rule2_min_trailing_silence;

    auto started = core::spawn([&]() { return live::start_recording(shell); }).wait();
    if (!started || !*started) {
      st.SkipWithError("dictation did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mic->play();
    while (!mic->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)core::spawn([&]() { return live::stop_recording(shell); }).wait();
    shell->drain();

    const auto typed = keyboard->times();
    std::vector<double> finals, partials, typing;
    for (std::size_t i = 0; i < spoken.sentences.size(); ++i) {
      const auto begin = mic->delivered_at(spoken.sentences[i].first);
      const auto end = mic->delivered_at(spoken.sentences[i].second - 1);
      const auto next = i + 1 < spoken.sentences.size() ? mic->delivered_at(spoken.sentences[i + 1].first)
                                                        : Clock::time_point::max();
      auto first = std::find_if(typed.begin(), typed.end(), [&](auto t) { return t >= begin; });
      if (first != typed.end() && *first < next)
        partials.push_back(std::chrono::duration<double, std::milli>(*first - begin).count());
      Clock::time_point last{};
      for (auto t : typed)
        if (t >= end && t < next) last = t;
      if (last != Clock::time_point{}) finals.push_back(std::chrono::duration<double, std::milli>(last - end).count());
      // The final text's own typing: the characters after the endpoint's silence began.
      auto burst = std::find_if(typed.begin(), typed.end(), [&](auto t) { return t >= end + std::chrono::milliseconds(800); });
      if (burst != typed.end() && *burst < next && last != Clock::time_point{})
        typing.push_back(std::chrono::duration<double, std::milli>(last - *burst).count());
    }
    st.counters["final_ms"] = median(finals);
    st.counters["partial_ms"] = median(partials);
    st.counters["final_typing_ms"] = median(typing);
    st.counters["endpoint_ms"] = endpoint_s * 1000.0;
    st.counters["sentences_final"] = static_cast<double>(finals.size());
    g_final_ms = median(finals);
    audio::install_audio_host(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_DictationLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  if (g_final_ms >= 0 && g_engine_endpoint_ms > 0)
    std::printf("final_ms / engine_endpoint_ms: %.3f (final %.0f ms, the bare engine's %.0f ms; goal: within 50 ms)\n",
                g_final_ms / g_engine_endpoint_ms, g_final_ms, g_engine_endpoint_ms);
  return 0;
}
