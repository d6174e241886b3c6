// A ten-minute file transcribed end to end in the program's two ways, each against the bare
// engine's offline decode of the same 16-kHz samples (the anchor: the engine's offline
// recogniser over the decoded samples, nothing else):
// - the transcription job: a job for the WAV file enqueued on a job queue whose worker runs
//   the program's job runner (decoding, recognition through a stream of the transcriber pool,
//   the history item), timed from the enqueue to the job's completion;
// - the uploader's command (decoding and resampling, the Ogg/Opus copy, recognition with the
//   stand-alone transcriber, the history item), timed from the call to its completion event.
// Both sides start with the model already loaded, as in the running program. The audio is
// festival's HTS voice speaking a few sentences with pauses, repeated to ten minutes at the
// voice's own rate, made when the program starts. The closing lines give each side's speed as
// a fraction of the offline decode's: the median over alternated rounds (--pairs=N, 3 by
// default), each round the job, the offline decode and the command back to back (the order
// reversed every other round, the decode always in the middle), so that each side is paired
// with the decode next to it. Every run is timed by the wall clock (the job and the command
// work on threads of their own).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "bench_support.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "jobs/runner.hpp"
#include "json/record.hpp"
#include "live/file_transcription.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "records/job.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/c_api.h"
#include "speech-engine/default_model.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/festival.hpp"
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
    if (!kelvra::testing::festival_say_each(work_folder(), sentences)) return {};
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

// One timed run of either side; seconds negative when it failed.
struct Run {
  double seconds = -1;
  std::size_t words = 0;
  double prepare = 0;  // the end-to-end side only: seconds until the command answered
};

std::size_t words_in(const std::string& text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char ch : text) {
    const bool letter = ch != ' ';
    n += letter && !in_word;
    in_word = letter;
  }
  return n;
}

// The uploader's side: the shell, the application state and the loaded model made once; each
// run is the command and its thread, as the uploader runs them.
class EndToEnd {
 public:
  EndToEnd() {
    using namespace kelvra;
    shell_ = shell::headless::HeadlessShell::create();
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    app_ = app_state::AppState::create(std::move(sources));
    const recognizers::ModelInfo model{"tolva-" + std::string(speech_engine::kDefaultModelStem), "English",
                                       records::ModelType::StreamingTransducer, "en", "",
                                       model_file().filename().string()};
    auto loaded = recognizers::load_model_outside_lock(model, state::streaming_params_from_prefs(app_->preferences()));
    if (!loaded) {
      error_ = "the model did not load";
      return;
    }
    *app_->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(
        model, std::make_shared<recognizers::StreamingRecognizer>(loaded->handle, nullptr));
  }
  const std::string& error() const { return error_; }

  Run run() {
    using namespace kelvra;
    Run out;
    shell_->clear_events();
    const auto begin = std::chrono::steady_clock::now();
    auto started =
        core::spawn([&]() { return live::transcribe_file(shell_, app_, long_file().string(), false, std::nullopt); })
            .wait();
    if (!started || !*started) return out;
    out.prepare = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bool done = false, failed = false;
    while (!done) {
      for (const auto& e : shell_->events()) {
        failed = failed || e.event == "file-transcription-error";
        done = done || failed || e.event == "file-transcription-complete";
      }
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (failed) return out;
    const auto items = state::history_list_items(*app_->history_store->acquire());
    if (!items.empty()) out.words = words_in(items.front().text);
    out.seconds = took;
    return out;
  }

 private:
  std::shared_ptr<kelvra::shell::headless::HeadlessShell> shell_;
  std::shared_ptr<kelvra::app_state::AppState> app_;
  std::string error_;
};

// The events of the job side: waits for the "job-update" that ends a job.
class JobEvents : public kelvra::core::EventSink {
 public:
  bool emit_all(std::string_view event, std::string_view payload) override {
    if (event != "job-update") return true;
    auto job = kelvra::json::from_text<kelvra::records::Job>(payload);
    if (!job) return true;
    if (job->status != kelvra::records::JobStatus::completed && job->status != kelvra::records::JobStatus::failed)
      return true;
    {
      std::lock_guard lk(mutex_);
      ended_.push_back(std::move(*job));
    }
    changed_.notify_all();
    return true;
  }
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }

  // The ended job with this id, once it has ended; nothing when it has not ended in the limit.
  std::optional<kelvra::records::Job> wait_for(const std::string& id, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(mutex_);
    for (;;) {
      for (const auto& j : ended_)
        if (j.id == id) return j;
      if (changed_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<kelvra::records::Job> ended_;
};

// The transcription job's side: the application state, the queue and its worker over the
// program's runner made once, the model loaded into the transcriber pool once (the program has
// it loaded when the user queues a file); each run is one job for the file.
class JobSide {
 public:
  JobSide() {
    using namespace kelvra;
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    app_ = app_state::AppState::create(std::move(sources));
    const std::string model_id = "tolva-" + std::string(speech_engine::kDefaultModelStem);
    *app_->current_model.acquire() = model_id;
    const auto model = models::get_model_by_id(model_id);
    if (!model) {
      error_ = "no such model";
      return;
    }
    {
      auto pool = core::lock_or_recover(app_->pool);
      const auto params = state::streaming_params_from_prefs(app_->preferences());
      if (!pool->create_stream_with_model("bench:load", *model, params, true, recognizers::StreamVadSettings{},
                                          nullptr)) {
        error_ = "the model did not load";
        return;
      }
      (void)pool->remove_stream("bench:load");
    }
    auto store = automation::new_automation_store();
    if (!store) {
      error_ = "no automation store: " + store.error();
      return;
    }
    automation::QueueSignals signals;
    signals.meeting_mode_active = app_->meeting_mode_active;
    signals.queue_interrupt = app_->queue_interrupt;
    auto runner = std::make_shared<jobs::Runner>(app_, jobs::default_job_environment());
    queue_ = automation::new_job_queue(events_, std::move(*store), signals, runner);
    if (!automation::start_queue_worker(*queue_)) error_ = "the queue's worker did not start";
  }
  ~JobSide() {
    if (!queue_) return;
    queue_->worker_started->store(false);
    queue_->worker.abort();
    (void)queue_->worker.wait_for(std::chrono::seconds(10));
  }
  JobSide(const JobSide&) = delete;
  JobSide& operator=(const JobSide&) = delete;
  const std::string& error() const { return error_; }

  Run run() {
    using namespace kelvra;
    Run out;
    records::Job job;
    job.id = "bench-job-" + std::to_string(++runs_);
    job.source_type = records::SourceType::manual;
    job.file_path = long_file().string();
    job.created_at = records::new_job_created_at();
    const auto begin = std::chrono::steady_clock::now();
    if (!automation::enqueue_job(*queue_, job).accepted()) return out;
    const auto ended = events_->wait_for(job.id, std::chrono::minutes(30));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!ended || ended->status != records::JobStatus::completed) return out;
    const auto items = state::history_list_items(*app_->history_store->acquire());
    const auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == job.id; });
    if (item != items.end()) out.words = words_in(item->text);
    out.seconds = took;
    return out;
  }

 private:
  std::shared_ptr<JobEvents> events_ = std::make_shared<JobEvents>();
  std::shared_ptr<kelvra::app_state::AppState> app_;
  std::shared_ptr<kelvra::automation::JobQueue> queue_;
  int runs_ = 0;
  std::string error_;
};

// The anchor: the engine's own offline recogniser over the samples the file decodes to, the
// recogniser made once.
class Offline {
 public:
  Offline() {
    auto decoded = kelvra::audio::load_audio_file(long_file());
    if (!decoded) {
      error_ = "the file did not decode";
      return;
    }
    samples_ = std::move(decoded->samples);
    model_ = model_file().string();
    SherpaOnnxOfflineRecognizerConfig c{};
    c.feat_config = {16000, 80};
    c.model_config.tolva.model = model_.c_str();
    c.model_config.provider = "cpu";
    c.model_config.num_threads = 1;
    c.model_config.model_type = "";
    c.model_config.modeling_unit = "";
    c.model_config.bpe_vocab = "";
    c.decoding_method = "greedy_search";
    c.hotwords_file = "";
    c.rule_fsts = "";
    c.rule_fars = "";
    recognizer_ = SherpaOnnxCreateOfflineRecognizer(&c);
    if (recognizer_ == nullptr) error_ = "no offline recognizer";
  }
  ~Offline() {
    if (recognizer_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(recognizer_);
  }
  Offline(const Offline&) = delete;
  Offline& operator=(const Offline&) = delete;
  const std::string& error() const { return error_; }

  Run run() {
    Run out;
    const float* samples = samples_.data();
    const auto n = static_cast<std::int32_t>(samples_.size());
    const std::int32_t rate = 16000;
    const auto begin = std::chrono::steady_clock::now();
    const auto* result = SherpaOnnxDecodeOfflineStreamWithOverlap(recognizer_, &samples, &n, &rate, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (result == nullptr) return out;
    out.words = static_cast<std::size_t>(result->count);
    SherpaOnnxDestroyOfflineRecognizerResult(result);
    out.seconds = took;
    return out;
  }

 private:
  std::vector<float> samples_;
  std::string model_;
  const SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  std::string error_;
};

bool have_inputs(benchmark::State& state) {
  (void)work_folder();
  if (long_file().empty() || model_file().empty()) {
    state.SkipWithError("festival or the en-us model is missing");
    return false;
  }
  return true;
}

void BM_TranscribeFileEndToEnd(benchmark::State& state) {
  if (!have_inputs(state)) return;
  EndToEnd side;
  if (!side.error().empty()) {
    state.SkipWithError(side.error().c_str());
    return;
  }
  Run last;
  for (auto _ : state) {
    last = side.run();
    if (last.seconds < 0) {
      state.SkipWithError("the command failed");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  kelvra::bench::set_realtime(state, kSeconds);
  state.counters["words"] = static_cast<double>(last.words);
  // Seconds until the command answered: decoding, resampling and the Ogg/Opus copy.
  state.counters["prepare_s"] = last.prepare;
}

void BM_TranscriptionJob(benchmark::State& state) {
  if (!have_inputs(state)) return;
  JobSide side;
  if (!side.error().empty()) {
    state.SkipWithError(side.error().c_str());
    return;
  }
  Run last;
  for (auto _ : state) {
    last = side.run();
    if (last.seconds < 0) {
      state.SkipWithError("the job failed");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  kelvra::bench::set_realtime(state, kSeconds);
  state.counters["words"] = static_cast<double>(last.words);
}

void BM_EngineOfflineDecode(benchmark::State& state) {
  if (!have_inputs(state)) return;
  Offline side;
  if (!side.error().empty()) {
    state.SkipWithError(side.error().c_str());
    return;
  }
  Run last;
  for (auto _ : state) {
    last = side.run();
    if (last.seconds < 0) {
      state.SkipWithError("the decode failed");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  kelvra::bench::set_realtime(state, kSeconds);
  state.counters["words"] = static_cast<double>(last.words);
}

BENCHMARK(BM_TranscriptionJob)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TranscribeFileEndToEnd)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineOfflineDecode)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The closing ratios: alternated rounds of runs (the job, the offline decode, the command; then
// the command, the decode, the job), each round back to back so that every side sees the load
// its decode saw; for each side the median of its rounds' speed ratios against the decode, with
// the median seconds of each side. False when a side could not run.
bool print_paired_ratios(int pairs) {
  if (long_file().empty() || model_file().empty()) return false;
  JobSide job;
  EndToEnd e2e;
  Offline offline;
  if (!job.error().empty() || !e2e.error().empty() || !offline.error().empty()) return false;
  std::vector<double> job_ratios, e2e_ratios, job_seconds, e2e_seconds, offline_seconds;
  for (int i = 0; i < pairs; ++i) {
    Run j, a, b;
    if (i % 2 == 0) {
      j = job.run();
      b = offline.run();
      a = e2e.run();
    } else {
      a = e2e.run();
      b = offline.run();
      j = job.run();
    }
    if (j.seconds <= 0 || a.seconds <= 0 || b.seconds <= 0) return false;
    job_ratios.push_back(b.seconds / j.seconds);
    e2e_ratios.push_back(b.seconds / a.seconds);
    job_seconds.push_back(j.seconds);
    e2e_seconds.push_back(a.seconds);
    offline_seconds.push_back(b.seconds);
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double anchor = median(offline_seconds);
  std::printf("transcription job speed / offline decode speed: %.2fx (median of %d alternated pairs; medians %.1f s "
              "against %.1f s for %.0f s of audio)\n",
              median(job_ratios), pairs, median(job_seconds), anchor, kSeconds);
  std::printf("end-to-end speed / offline decode speed: %.2fx (median of %d alternated pairs; medians %.1f s against "
              "%.1f s for %.0f s of audio)\n",
              median(e2e_ratios), pairs, median(e2e_seconds), anchor, kSeconds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 3);
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  const bool paired = print_paired_ratios(pairs);
  if (!paired) std::fprintf(stderr, "no ratios: a side could not run\n");
  kelvra::core::shutdown_runtime();
  std::error_code ec;
  fs::remove_all(work_folder(), ec);
  return 0;
}
