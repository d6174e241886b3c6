// Dictation latency with the real speech engine, against the bare engine fed the same way.
//
// Twenty festival sentences reach the program through a microphone of the bench's own that
// delivers them in real time (256 frames a buffer, each at its time), and a keyboard of its
// own keeps the screen it types into, with the wall-clock time of every key (the keys run on
// the shell's main thread, as in the program).
//
// The anchor is the bare engine on a second run of the same microphone: the recorder's
// capture, then batches of the dictation setting's size handed to the recognition stream as
// soon as they are complete, its partial result read after each batch and its final result
// taken when an endpoint ends the utterance (that call's own decoding included), each at the
// wall-clock time it was there.
//
// Both runs are timed from the moment the last sample of a sentence's speech was handed over:
//   last_word_ms:        the sentence's last word on screen, as a partial or in the final
//                        (the median over the sentences; goal 300 ms);
//   engine_last_word_ms: the same word in the bare engine's partial result (its final result
//                        when no partial had it);
//   final_gap_ms:        the sentence's final text on screen after the bare engine's final
//                        result (median of the per-sentence differences; goal 50 ms). The
//                        final text stands on screen at the later of two moments: its last key
//                        (when the final corrected the partial) and the program's own final
//                        result (its "transcript-update" with the endpoint, seen within a
//                        millisecond), before which the words on screen are a partial still;
//   final_ms, engine_final_ms: the two ends of that gap, each from the end of speech;
//   final_typing_ms:     the program's own part of it: the final text on screen after the
//                        program's own final result;
//   backspaces:          every Backspace the program typed over the twenty sentences: each
//                        one erases a character it typed before (a word the engine revised),
//                        the flicker a user sees.
// The endpoint rule's trailing silence (endpoint_ms, the setting) is in both final figures.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_host.hpp"
#include "bench_microphone.hpp"
#include "audio/audio_recorder.hpp"
#include "bench_support.hpp"
#include "core/tasks.hpp"
#include "live/dictation.hpp"
#include "live/dictation_text.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "platform/keyboard.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/default_model.hpp"
#include "state/preferences.hpp"
#include "support/fake_model_services.hpp"
#include "support/festival.hpp"
#include "support/wav.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace kelvra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The medians of the last run, for the closing lines.
struct Summary {
  double last_word = -1, engine_last_word = -1, final_gap = -1, final_typed = -1, engine_final = -1, final_typing = -1;
  std::size_t sentences = 0, counted = 0, backspaces = 0;
  std::vector<std::string> rows;
};
Summary g_summary;

const std::vector<std::string> kSentences = {
    "please bring the blue folder to the office",   "the children played in the garden all afternoon",
    "we should leave early to avoid the traffic",    "she found her keys under the kitchen table",
    "the library closes early on sunday",            "he forgot to water the plants again",
    "our flight was delayed by two hours",           "turn left at the next corner and park there",
    "the soup needs a little more salt",             "i will finish the letter after lunch",
    "the train leaves the station at noon",          "my brother painted the fence last summer",
    "please close the window before you go",         "the weather was cold and windy today",
    "we bought fresh bread at the market",           "the meeting has been moved to thursday",
    "he reads the newspaper every morning",          "the dog is sleeping under the stairs",
    "they walked along the river after dinner",      "remember to call your mother tonight",
};

// A microphone that plays a prepared signal in real time, one buffer per buffer's duration,
// to every stream open on it at once: the program's recorder and the anchor's get the same
// buffers at the same moments.
class PlayedMic final : public bench::BenchMicrophoneHost {
 public:
  PlayedMic(std::vector<float> samples, std::uint32_t rate)
      : BenchMicrophoneHost("Played", rate), samples_(std::move(samples)), rate_(rate) {
    thread_ = std::thread([this] { run(); });
  }
  ~PlayedMic() override {
    quit_ = true;
    thread_.join();
  }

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

  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::AudioDevice&,
                                                                                   const platform::StreamConfig&,
                                                                                   platform::AudioDataHandler on_data,
                                                                                   platform::AudioErrorHandler) override {
    return std::make_unique<Stream>(*this, std::move(on_data));
  }

 private:
  static constexpr std::size_t kFrames = 256;

  struct Stream final : platform::AudioStream {
    Stream(PlayedMic& m, platform::AudioDataHandler h) : mic(m), handler(std::move(h)) {}
    ~Stream() override {
      std::lock_guard lk(mic.streams_mutex_);
      std::erase(mic.streams_, this);
    }
    platform::AudioResult<void> start() override {
      std::lock_guard lk(mic.streams_mutex_);
      mic.streams_.push_back(this);
      return {};
    }
    PlayedMic& mic;
    platform::AudioDataHandler handler;
  };

  void run() {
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
      std::span<const float> buffer = silence;
      if (playing && at < samples_.size()) {
        buffer = std::span<const float>(samples_.data() + at, std::min(kFrames, samples_.size() - at));
        at += buffer.size();
      } else if (playing) {
        finished_ = true;
      }
      {
        std::lock_guard lk(streams_mutex_);
        for (Stream* stream : streams_) stream->handler(buffer);
      }
      if (buffer.data() != silence.data()) {
        std::lock_guard lk(mutex_);
        times_.push_back(Clock::now());
      }
    }
  }

  std::vector<float> samples_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  bool playing_ = false;
  std::mutex streams_mutex_;
  std::vector<Stream*> streams_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// A text at a moment: what the screen showed after a key, or what the engine gave.
struct Seen {
  Clock::time_point at;
  std::string text;
};

// Keeps the screen it types into and what it showed after every key.
class ScreenKeyboard final : public platform::Keyboard {
 public:
  platform::KeyResult<std::unique_ptr<platform::KeyboardSession>> open_session() override {
    return std::make_unique<Session>(*this);
  }
  std::vector<Seen> screens() {
    std::lock_guard lk(mutex_);
    return screens_;
  }
  std::size_t backspaces() {
    std::lock_guard lk(mutex_);
    return backspaces_;
  }

 private:
  struct Session final : platform::KeyboardSession {
    explicit Session(ScreenKeyboard& k) : keyboard(k) {}
    platform::KeyResult<void> click_backspace() override {
      std::lock_guard lk(keyboard.mutex_);
      std::string& s = keyboard.screen_;
      while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
      if (!s.empty()) s.pop_back();
      ++keyboard.backspaces_;
      keyboard.screens_.push_back({Clock::now(), s});
      return {};
    }
    platform::KeyResult<void> type_char(std::string_view c) override {
      std::lock_guard lk(keyboard.mutex_);
      keyboard.screen_ += c;
      keyboard.screens_.push_back({Clock::now(), keyboard.screen_});
      return {};
    }
    ScreenKeyboard& keyboard;
  };
  std::mutex mutex_;
  std::string screen_;
  std::vector<Seen> screens_;
  std::size_t backspaces_ = 0;
};

struct Spoken {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::vector<std::pair<std::size_t, std::size_t>> sentences;  // first and last sample + 1
};

Spoken speak(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Spoken out;
  if (!kelvra::testing::festival_say_each(folder, kSentences)) return out;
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

// When each sentence's speech began and ended on one run of the microphone.
struct Timeline {
  std::vector<Clock::time_point> begin, end;
};
Timeline timeline(PlayedMic& mic, const Spoken& spoken) {
  Timeline t;
  for (const auto& [first, last] : spoken.sentences) {
    t.begin.push_back(mic.delivered_at(first));
    t.end.push_back(mic.delivered_at(last - 1));
  }
  return t;
}

// What the bare engine gave, in wall-clock time: each new partial result and each final one.
struct EngineRun {
  std::vector<Seen> partials, finals;
};

// The bare engine beside the program, on the same microphone and fed as the dictation thread
// feeds it: a recorder's capture, a wait for its signal (at most 100 ms), and every complete
// batch of batch_ms handed over at once.
class Anchor {
 public:
  static std::unique_ptr<Anchor> start(const recognizers::ModelInfo& model, std::shared_ptr<PlayedMic> mic,
                                       std::uint32_t batch_ms) {
    auto loaded = recognizers::load_model_outside_lock(model, live::dictation_params(state::ModelPrefs{}));
    if (!loaded) return nullptr;
    auto anchor = std::unique_ptr<Anchor>(new Anchor(std::move(mic), loaded->handle, batch_ms));
    if (!anchor->rec_.start_stream()) return nullptr;
    anchor->recorder_.data_ready = anchor->ready_;
    if (!anchor->recorder_.start() || !anchor->recorder_.wait_until_open(2s)) return nullptr;
    anchor->thread_ = std::thread([a = anchor.get()] { a->feed(); });
    return anchor;
  }
  EngineRun stop() {
    quit_ = true;
    thread_.join();
    recorder_.stop();
    return std::move(run_);
  }

 private:
  Anchor(std::shared_ptr<PlayedMic> mic, std::shared_ptr<const speech_binding::OnlineRecognizer> recognizer,
         std::uint32_t batch_ms)
      : rec_(std::move(recognizer), nullptr), recorder_(std::move(mic)), batch_ms_(batch_ms) {}

  void feed() {
    std::vector<float> drain, feed;
    std::string last_partial;
    while (!quit_.load()) {
      {
        std::unique_lock wait(ready_->mutex);
        ready_->cv.wait_for(wait, 100ms);
      }
      drain.clear();
      recorder_.drain_into(drain);
      feed.insert(feed.end(), drain.begin(), drain.end());
      const std::uint32_t rate = recorder_.sample_rate();
      if (feed.empty() || feed.size() < static_cast<std::size_t>(rate) * batch_ms_ / 1000) continue;
      auto r = rec_.accept_waveform(rate, feed);
      feed.clear();
      if (!r) continue;
      if (r->final_text) {
        run_.finals.push_back({Clock::now(), *r->final_text});
        last_partial.clear();
      } else if (auto text = rec_.current_text(); text && *text != last_partial) {
        last_partial = *text;
        run_.partials.push_back({Clock::now(), *text});
      }
    }
  }

  recognizers::StreamingRecognizer rec_;
  audio::AudioRecorder recorder_;
  std::shared_ptr<audio::DataReady> ready_ = std::make_shared<audio::DataReady>();
  std::uint32_t batch_ms_;
  EngineRun run_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The anchor's own copy of the model: the program's manifest with a language-model file of its
// own. The engine shares one language model per file among all its streams, behind one lock,
// so on the same file the anchor and the program would take turns at every decode, and each
// would wait out the other's final search.
std::optional<recognizers::ModelInfo> anchor_model(const recognizers::ModelInfo& model,
                                                   const std::filesystem::path& manifest,
                                                   const std::filesystem::path& folder) {
  std::ifstream in(manifest);
  std::string text, line;
  bool replaced = false;
  const auto copy = folder / "anchor.lm.bin";
  while (std::getline(in, line)) {
    if (line.starts_with("language_model")) {
      const auto from = line.substr(line.find('=') + 1);
      std::error_code ec;
      std::filesystem::copy_file(std::string(from.substr(from.find_first_not_of(' '))), copy,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return std::nullopt;
      line = "language_model = " + copy.string();
      replaced = true;
    }
    text += line + "\n";
  }
  if (!replaced) return std::nullopt;
  const std::string name = "anchor-" + manifest.filename().string();
  std::ofstream(manifest.parent_path() / name) << text;
  recognizers::ModelInfo anchor = model;
  anchor.id = "tolva-anchor";
  anchor.directory_name = name;
  return anchor;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Whether a word at position `from` or later of the text has the key.
bool has_word_from(std::string_view text, std::size_t from, const std::string& key) {
  const auto words = live::split_words(text);
  for (std::size_t i = from; i < words.size(); ++i)
    if (live::word_key(words[i]) == key) return true;
  return false;
}

struct Figures {
  std::vector<double> last_word, engine_last_word, final_typed, engine_final, final_gap, final_typing;
  std::vector<std::string> rows;  // one per sentence measured
};

// When the program's final results came: every "transcript-update" that carries the
// endpoint's marker, noted as the shell receives it.
class FinalWatch {
 public:
  explicit FinalWatch(std::shared_ptr<shell::headless::HeadlessShell> shell)
      : thread_([this, watched = std::move(shell)] {
          std::size_t seen = 0;
          while (!quit_.load()) {
            const auto events = watched->events();
            for (; seen < events.size(); ++seen) {
              if (events[seen].event == "transcript-update" &&
                  events[seen].payload.find("<ENDPOINT>") != std::string::npos)
                finals_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // The moments, once the watch has ended.
  std::vector<Clock::time_point> stop() {
    quit_ = true;
    thread_.join();
    return finals_;
  }

 private:
  std::atomic<bool> quit_{false};
  std::vector<Clock::time_point> finals_;
  std::thread thread_;
};

// The figures of sentence i, when the program and the anchor both have them.
void measure_sentence(std::size_t i, const Timeline& program, const std::vector<Seen>& screens,
                      const std::vector<Clock::time_point>& program_finals, const EngineRun& engine, Figures& out) {
  const auto in_window = [&](const Timeline& t, Clock::time_point at) {
    return at >= t.begin[i] && (i + 1 >= t.begin.size() || at < t.begin[i + 1]);
  };
  // The sentence's words on screen come after what the screen held when its speech began.
  std::size_t before = 0;
  const Seen* last_screen = nullptr;
  for (const auto& s : screens) {
    if (s.at < program.begin[i]) before = live::split_words(s.text).size();
    if (in_window(program, s.at)) last_screen = &s;
  }
  const Seen* engine_final = nullptr;
  for (const auto& f : engine.finals)
    if (in_window(program, f.at)) engine_final = &f;
  std::optional<Clock::time_point> program_final;
  for (const auto at : program_finals)
    if (in_window(program, at)) program_final = at;
  if (last_screen == nullptr || engine_final == nullptr || !program_final) return;
  const auto typed = live::split_words(last_screen->text);
  if (typed.size() <= before) return;
  const std::string key = live::word_key(typed.back());
  const std::size_t position = typed.size() - 1 - before;  // of the last word in the sentence

  std::optional<double> shown;
  for (const auto& s : screens) {
    if (!in_window(program, s.at)) continue;
    if (has_word_from(s.text, before + position, key)) {
      shown = ms_between(program.end[i], s.at);
      break;
    }
  }
  std::optional<double> engine_shown;
  for (const auto& p : engine.partials) {
    if (in_window(program, p.at) && has_word_from(p.text, position, key)) {
      engine_shown = ms_between(program.end[i], p.at);
      break;
    }
  }
  if (!engine_shown && has_word_from(engine_final->text, position, key))
    engine_shown = ms_between(program.end[i], engine_final->at);
  if (!shown || !engine_shown) return;
  out.last_word.push_back(*shown);
  out.engine_last_word.push_back(*engine_shown);
  const double final_typed = ms_between(program.end[i], std::max(last_screen->at, *program_final));
  const double engine_final_ms = ms_between(program.end[i], engine_final->at);
  out.final_typed.push_back(final_typed);
  out.engine_final.push_back(engine_final_ms);
  out.final_gap.push_back(final_typed - engine_final_ms);
  const double typing = ms_between(*program_final, std::max(last_screen->at, *program_final));
  out.final_typing.push_back(typing);
  // The keys still to come when the program's final came: its correction of the words on
  // screen, and what was still being typed before it.
  std::size_t keys_after = 0;
  for (const auto& s : screens)
    if (in_window(program, s.at) && s.at > *program_final) ++keys_after;
  char row[256];
  std::snprintf(row, sizeof row,
                "  %2zu %-10s last word %4.0f ms (engine %4.0f ms), final %4.0f ms (engine %4.0f ms; typing %3.0f ms, "
                "%zu keys)",
                i, key.c_str(), *shown, *engine_shown, final_typed, engine_final_ms, typing, keys_after);
  out.rows.push_back(row);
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
  const auto engine_model = anchor_model(model, *installed, folder);
  if (!engine_model) {
    st.SkipWithError("the anchor's copy of the model could not be made");
    return;
  }
  const state::ModelPrefs defaults{};
  for (auto _ : st) {
    auto mic = std::make_shared<PlayedMic>(spoken.samples, spoken.rate);
    audio::install_audio_host(mic);
    auto anchor = Anchor::start(*engine_model, mic, defaults.inference_batch_size_ms);
    if (!anchor) {
      st.SkipWithError("the bare engine did not start");
      return;
    }
    auto keyboard = std::make_shared<ScreenKeyboard>();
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
    FinalWatch watch(shell);
    std::this_thread::sleep_for(500ms);
    mic->play();
    while (!mic->finished()) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    const auto program_finals = watch.stop();
    const EngineRun engine = anchor->stop();
    (void)core::spawn([&]() { return live::stop_recording(shell); }).wait();
    shell->drain();

    const Timeline program = timeline(*mic, spoken);
    const auto screens = keyboard->screens();
    Figures f;
    for (std::size_t i = 0; i < spoken.sentences.size(); ++i) measure_sentence(i, program, screens, program_finals, engine, f);
    g_summary = {median(f.last_word),   median(f.engine_last_word), median(f.final_gap),
                 median(f.final_typed), median(f.engine_final),     median(f.final_typing),
                 spoken.sentences.size(), f.last_word.size(),       keyboard->backspaces(), f.rows};
    st.counters["last_word_ms"] = g_summary.last_word;
    st.counters["engine_last_word_ms"] = g_summary.engine_last_word;
    st.counters["final_gap_ms"] = g_summary.final_gap;
    st.counters["final_ms"] = g_summary.final_typed;
    st.counters["engine_final_ms"] = g_summary.engine_final;
    st.counters["final_typing_ms"] = g_summary.final_typing;
    st.counters["endpoint_ms"] = endpoint_s * 1000.0;
    st.counters["sentences"] = static_cast<double>(g_summary.counted);
    st.counters["backspaces"] = static_cast<double>(g_summary.backspaces);
    audio::install_audio_host(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_DictationLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  const Summary& s = g_summary;
  if (s.counted == 0) return 0;
  std::printf("sentences measured: %zu of %zu\n", s.counted, s.sentences);
  for (const auto& row : s.rows) std::printf("%s\n", row.c_str());
  std::printf("last word on screen: %.0f ms after the end of speech (the bare engine's partial: %.0f ms; goal: 300 ms)\n",
              s.last_word, s.engine_last_word);
  std::printf("final typed: %.0f ms after the bare engine's final result (final %.0f ms, the engine's %.0f ms after "
              "the end of speech; goal: 50 ms); %.0f ms after the program's own final result\n",
              s.final_gap, s.final_typed, s.engine_final, s.final_typing);
  std::printf("backspaces typed: %zu over the %zu sentences\n", s.backspaces, s.sentences);
  return 0;
}
