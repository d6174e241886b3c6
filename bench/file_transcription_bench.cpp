// A ten-minute file transcribed end to end as the uploader's command does it (decoding and
// resampling, the Ogg/Opus copy, recognition with the stand-alone transcriber, the history
// item) against the bare engine's offline decode of the same 16-kHz samples. The audio is
// festival's HTS voice speaking a few sentences with pauses, repeated to ten minutes at the
// voice's own rate, made when the program starts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "bench_support.hpp"
#include "core/tasks.hpp"
#include "live/file_transcription.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/c_api.h"
#include "speech-engine/default_model.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/wav.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 600;

const fs::path& work_folder() {
  static const fs::path p = [] {
    auto f = fs::temp_directory_path() / ("kelvra-file-bench-" + std::to_string(::getpid()));
    fs::create_directories(f);
    // The data root of the run: the history and the copies land here.
    ::setenv("LOCALAPPDATA", (f / "data").c_str(), 1);
    return f;
  }();
  return p;
}

void put_u16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); }
void put_u32(std::ofstream& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// The ten-minute WAV file at festival's rate; empty when festival is missing.
const fs::path& long_file() {
  static const fs::path path = []() -> fs::path {
    const char* sentences[] = {"the meeting starts at ten thirty", "please send me the report by friday",
                               "the weather is nice today", "can you open the window please",
                               "thank you for your help yesterday"};
    const auto script = work_folder() / "speak.scm";
    {
      std::ofstream out(script);
      out << "(voice_cmu_us_slt_arctic_hts)\n";
      for (std::size_t i = 0; i < std::size(sentences); ++i)
        out << "(utt.save.wave (SynthText \"" << sentences[i] << "\") \""
            << (work_folder() / ("s" + std::to_string(i) + ".wav")).string() << "\" 'riff)\n";
    }
    if (std::system(("festival --batch '" + script.string() + "' >/dev/null 2>&1").c_str()) != 0) return {};
    std::vector<float> once;
    int rate = 0;
    for (std::size_t i = 0; i < std::size(sentences); ++i) {
      auto clip = kelvra::testing::read_wav(work_folder() / ("s" + std::to_string(i) + ".wav"));
      if (!clip) return {};
      rate = clip->sample_rate;
      once.insert(once.end(), clip->samples.begin(), clip->samples.end());
      once.insert(once.end(), static_cast<std::size_t>(rate), 0.0F);  // a second's pause
    }
    const auto frames = static_cast<std::size_t>(kSeconds * rate);
    const auto out_path = work_folder() / "ten-minutes.wav";
    std::ofstream out(out_path, std::ios::binary);
    out << "RIFF";
    put_u32(out, static_cast<std::uint32_t>(36 + frames * 2));
    out << "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, static_cast<std::uint32_t>(rate));
    put_u32(out, static_cast<std::uint32_t>(rate * 2));
    put_u16(out, 2);
    put_u16(out, 16);
    out << "data";
    put_u32(out, static_cast<std::uint32_t>(frames * 2));
    for (std::size_t i = 0; i < frames; ++i)
      put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(once[i % once.size()] * 32767.0F)));
    return out_path;
  }();
  return path;
}

const fs::path& model_file() {
  static const fs::path m = [] {
    auto installed = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
    return installed ? *installed : fs::path();
  }();
  return m;
}

// Seconds per iteration of each side, for the ratio printed at the end.
double e2e_seconds = 0;
double offline_seconds = 0;

// The command and its thread, as the uploader runs them, once per iteration.
void BM_TranscribeFileEndToEnd(benchmark::State& state) {
  (void)work_folder();
  if (long_file().empty() || model_file().empty()) {
    state.SkipWithError("festival or the en-us model is missing");
    return;
  }
  using namespace kelvra;
  auto shell = shell::headless::HeadlessShell::create();
  app_state::AppStateSources sources;
  sources.history = state::history_load;
  auto app = app_state::AppState::create(std::move(sources));
  const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                     records::ModelType::StreamingTransducer, "en", "", model_file().filename().string()};
  auto loaded = recognizers::load_model_outside_lock(model, state::streaming_params_from_prefs(app->preferences()));
  if (!loaded) {
    state.SkipWithError("the model did not load");
    return;
  }
  *app->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(
      model, std::make_shared<recognizers::StreamingRecognizer>(loaded->handle, nullptr));
  std::size_t words = 0;
  double prepare = 0;
  for (auto _ : state) {
    shell->clear_events();
    const auto begin = std::chrono::steady_clock::now();
    auto started = core::spawn([&]() { return live::transcribe_file(shell, app, long_file().string(), false, std::nullopt); })
                       .wait();
    if (!started || !*started) {
      state.SkipWithError("the command failed");
      return;
    }
    prepare = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bool done = false;
    while (!done) {
      for (const auto& e : shell->events())
        done = done || e.event == "file-transcription-complete" || e.event == "file-transcription-error";
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(took);
    e2e_seconds = took;
    const auto items = state::history_list_items(*app->history_store->acquire());
    std::size_t n = 0;
    bool in_word = false;
    for (char ch : items.front().text) {
      const bool letter = ch != ' ';
      n += letter && !in_word;
      in_word = letter;
    }
    words = n;
  }
  kelvra::bench::set_realtime(state, kSeconds);
  state.counters["words"] = static_cast<double>(words);
  // Seconds until the command answered: decoding, resampling and the Ogg/Opus copy.
  state.counters["prepare_s"] = prepare;
}

// The engine's own offline recogniser over the samples the file decodes to.
void BM_EngineOfflineDecode(benchmark::State& state) {
  (void)work_folder();
  if (long_file().empty() || model_file().empty()) {
    state.SkipWithError("festival or the en-us model is missing");
    return;
  }
  auto decoded = kelvra::audio::load_audio_file(long_file());
  if (!decoded) {
    state.SkipWithError("the file did not decode");
    return;
  }
  const std::string model = model_file().string();
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config = {16000, 80};
  c.model_config.tolva.model = model.c_str();
  c.model_config.provider = "cpu";
  c.model_config.num_threads = 1;
  c.model_config.model_type = "";
  c.model_config.modeling_unit = "";
  c.model_config.bpe_vocab = "";
  c.decoding_method = "greedy_search";
  c.hotwords_file = "";
  c.rule_fsts = "";
  c.rule_fars = "";
  const auto* r = SherpaOnnxCreateOfflineRecognizer(&c);
  if (r == nullptr) {
    state.SkipWithError("no offline recognizer");
    return;
  }
  const float* samples = decoded->samples.data();
  const auto n = static_cast<std::int32_t>(decoded->samples.size());
  const std::int32_t rate = 16000;
  std::size_t words = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const auto* result = SherpaOnnxDecodeOfflineStreamWithOverlap(r, &samples, &n, &rate, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(took);
    offline_seconds = took;
    if (result != nullptr) {
      words = static_cast<std::size_t>(result->count);
      SherpaOnnxDestroyOfflineRecognizerResult(result);
    }
  }
  SherpaOnnxDestroyOfflineRecognizer(r);
  kelvra::bench::set_realtime(state, kSeconds);
  state.counters["words"] = static_cast<double>(words);
}

BENCHMARK(BM_TranscribeFileEndToEnd)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_EngineOfflineDecode)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  if (e2e_seconds > 0 && offline_seconds > 0)
    std::printf("end-to-end speed / offline decode speed: %.2fx (%.1f s against %.1f s for %.0f s of audio)\n",
                offline_seconds / e2e_seconds, e2e_seconds, offline_seconds, kSeconds);
  kelvra::core::shutdown_runtime();
  std::error_code ec;
  fs::remove_all(work_folder(), ec);
  return 0;
}
