// The speech engine's online stream against pocketsphinx driven directly on the same audio
// with the same acoustic model, dictionary and language model, the ones the installed model's
// manifest names (real-time factor of each; their ratio is the engine's overhead); the memory
// of one recogniser with one, two and four streams (per extra stream against the first, split
// into the process's own pages and the mapped files' pages, with what the C heap handed out,
// beside a whole pocketsphinx decoder per stream), and the same with each stream after an
// utterance of 20 s; and the memory growth of one dictation
// stream over ten minutes of speech. The audio is festival's HTS voice speaking a few
// sentences with pauses, made when the program starts. Both sides count the words they
// recognise (the direct side's segments less silences, sentence marks and fillers), so that a
// faster side that recognises less shows. The closing line gives the engine's speed as a
// fraction of the direct decoding's: the median of alternated pairs of runs (--pairs=N, 5 by
// default), each side's processor time on this thread.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "speech-engine/c_api.h"
#include "bench_support.hpp"
#include "speech-engine/default_model.hpp"
#include "support/festival.hpp"
#include "support/temp_data_root.hpp"
#include "support/wav.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 16000;
constexpr std::size_t kChunk = kRate / 10;

struct Audio {
  std::vector<float> floats;
  std::vector<int16_t> pcm;
  double seconds = 0;
};

// Made on first use and removed when the program ends, however main returns: the audio and
// the model installed into it are the program's own.
const fs::path& work_folder() {
  static const kelvra::testing::TempDir dir;
  return dir.path();
}

// Five sentences with a second of silence after each, at 16 kHz.
const Audio& audio() {
  static const Audio a = [] {
    const char* sentences[] = {"the meeting starts at ten thirty", "please send me the report by friday",
                               "the weather is nice today", "can you open the window please",
                               "thank you for your help yesterday"};
    Audio out;
    if (!kelvra::testing::festival_say_each(work_folder(), sentences)) return out;
    for (std::size_t i = 0; i < std::size(sentences); ++i) {
      const auto wav = fs::path(work_folder() / ("s" + std::to_string(i) + ".wav"));
      // Made 16 kHz with sox so that both sides decode exactly the same samples.
      const auto low = work_folder() / ("r" + std::to_string(i) + ".wav");
      if (std::system(("sox -D '" + wav.string() + "' -r 16000 '" + low.string() + "' pad 0 1").c_str()) != 0) return Audio{};
      auto clip = kelvra::testing::read_wav(low);
      if (!clip) return Audio{};
      out.floats.insert(out.floats.end(), clip->samples.begin(), clip->samples.end());
    }
    for (float f : out.floats) out.pcm.push_back(static_cast<int16_t>(std::lround(f * 32767.0F)));
    out.seconds = static_cast<double>(out.floats.size()) / kRate;
    return out;
  }();
  return a;
}

const std::string& model_file() {
  static const std::string m = [] {
    auto installed = kelvra::speech_engine::install_default_model(work_folder() / "models");
    return installed ? installed->string() : std::string();
  }();
  return m;
}

SherpaOnnxOnlineRecognizerConfig engine_config() {
  SherpaOnnxOnlineRecognizerConfig c{};
  c.feat_config = {kRate, 80};
  c.model_config.tolva.model = model_file().c_str();
  c.model_config.provider = "cpu";
  c.model_config.num_threads = 1;
  c.model_config.modeling_unit = "";
  c.model_config.bpe_vocab = "";
  c.decoding_method = "modified_beam_search";
  c.max_active_paths = 4;
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = 2.4F;
  c.rule2_min_trailing_silence = 0.8F;
  c.rule3_min_utterance_length = 20.0F;
  c.hotwords_file = "";
  return c;
}

void skip_without_audio(benchmark::State& state) {
  if (audio().floats.empty() || model_file().empty()) state.SkipWithError("festival, sox or the en-us model is missing");
}

struct Run {
  double seconds = 0;  // processor time of this thread
  std::size_t words = 0;
};

// One pass of the engine's online stream over the audio in 100 ms chunks, results taken at
// each endpoint.
Run run_engine(const SherpaOnnxOnlineRecognizer* r) {
  const auto& a = audio();
  Run out;
  const double start = kelvra::bench::thread_seconds();
  const auto* s = SherpaOnnxCreateOnlineStream(r);
  for (std::size_t at = 0; at < a.floats.size(); at += kChunk) {
    SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, a.floats.data() + at,
                                         static_cast<int32_t>(std::min(kChunk, a.floats.size() - at)));
    while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
    if (SherpaOnnxOnlineStreamIsEndpoint(r, s) != 0) {
      const auto* res = SherpaOnnxGetOnlineStreamResult(r, s);
      out.words += static_cast<std::size_t>(res->count);
      SherpaOnnxDestroyOnlineRecognizerResult(res);
      SherpaOnnxOnlineStreamReset(r, s);
    }
  }
  SherpaOnnxDestroyOnlineStream(s);
  out.seconds = kelvra::bench::thread_seconds() - start;
  return out;
}

// The words of an ended utterance: its segments less silences, sentence marks and fillers.
std::size_t words_of(ps_decoder_t* ps) {
  std::size_t words = 0;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* w = ps_seg_word(seg);
    if (w != nullptr && w[0] != '<' && w[0] != '[' && std::strcmp(w, "<sil>") != 0) ++words;
  }
  return words;
}

// pocketsphinx on the same samples in the same chunks, utterances ended where its speech
// detector ends them: the decoding the engine wraps, without the engine.
Run run_direct(ps_decoder_t* ps) {
  const auto& a = audio();
  Run out;
  const double start = kelvra::bench::thread_seconds();
  ps_start_stream(ps);
  ps_start_utt(ps);
  bool in_speech = false;
  for (std::size_t at = 0; at < a.pcm.size(); at += kChunk) {
    ps_process_raw(ps, a.pcm.data() + at, std::min(kChunk, a.pcm.size() - at), FALSE, FALSE);
    const bool now = ps_get_in_speech(ps) != 0;
    if (in_speech && !now) {
      ps_end_utt(ps);
      out.words += words_of(ps);
      ps_start_utt(ps);
    }
    in_speech = now;
  }
  ps_end_utt(ps);
  out.words += words_of(ps);
  out.seconds = kelvra::bench::thread_seconds() - start;
  return out;
}

// A file the installed model's manifest names ("acoustic_model", "dictionary",
// "language_model"), resolved against the manifest's folder as the engine resolves it; empty
// when the manifest names none.
fs::path manifest_file(std::string_view name) {
  const fs::path manifest = model_file();
  std::ifstream in(manifest);
  const std::string key = std::string(name) + " = ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    const fs::path named = line.substr(key.size());
    return named.is_absolute() ? named : manifest.parent_path() / named;
  }
  return {};
}

// pocketsphinx with the files the engine loads: the default model's acoustic model, its
// dictionary (Debian's, cut to the language model's words when installed) and language model,
// so that both sides search the same words.
struct Direct {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  Direct() {
    err_set_logfp(nullptr);
    const fs::path acoustic = manifest_file("acoustic_model"), dictionary = manifest_file("dictionary"),
                   language = manifest_file("language_model");
    if (acoustic.empty() || dictionary.empty() || language.empty()) return;
    std::string hmm = acoustic.string(), dict = dictionary.string(), lm = language.string();
    std::string a1 = "-hmm", a2 = "-dict", a3 = "-lm";
    char* argv[] = {a1.data(), hmm.data(), a2.data(), dict.data(), a3.data(), lm.data()};
    config = cmd_ln_parse_r(nullptr, ps_args(), 6, argv, TRUE);
    ps = ps_init(config);
  }
  ~Direct() {
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
};

void BM_EngineOnlineStream(benchmark::State& state) {
  skip_without_audio(state);
  const auto config = engine_config();
  const auto* r = SherpaOnnxCreateOnlineRecognizer(&config);
  if (r == nullptr) {
    state.SkipWithError("no recognizer");
    return;
  }
  const auto& a = audio();
  std::size_t words = 0;
  for (auto _ : state) words += run_engine(r).words;
  state.counters["rtf"] = benchmark::Counter(a.seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["words"] = static_cast<double>(words) / static_cast<double>(state.iterations());
  SherpaOnnxDestroyOnlineRecognizer(r);
}

void BM_PocketsphinxDirect(benchmark::State& state) {
  skip_without_audio(state);
  Direct direct;
  if (direct.ps == nullptr) {
    state.SkipWithError("pocketsphinx did not load");
    return;
  }
  const auto& a = audio();
  std::size_t words = 0;
  for (auto _ : state) words += run_direct(direct.ps).words;
  state.counters["rtf"] = benchmark::Counter(a.seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["words"] = static_cast<double>(words) / static_cast<double>(state.iterations());
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Proportional set size: resident memory with pages mapped more than once (the acoustic
// model's memory-mapped files, one mapping per decoder) counted once.
double proportional_mib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string key; rollup >> key;) {
    if (key == "Pss:") {
      double kib = 0;
      rollup >> kib;
      return kib / 1024.0;
    }
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Resident pages of the process's own memory and of mapped files (the acoustic model's,
// counted once per decoder that maps them), from /proc/self/status.
void resident_split_mib(double& anon, double& file) {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    double kib = 0;
    if (key == "RssAnon:" && status >> kib) anon = kib / 1024.0;
    if (key == "RssFile:" && status >> kib) file = kib / 1024.0;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
}

// What the C heap has handed out and not taken back (whether touched yet or not).
double heap_in_use_mib() {
  const auto m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

struct Memory {
  double rss = 0, pss = 0, anon = 0, file = 0, heap = 0;
  static Memory now() {
    Memory m{resident_mib(), proportional_mib()};
    resident_split_mib(m.anon, m.file);
    m.heap = heap_in_use_mib();
    return m;
  }
  Memory operator-(const Memory& o) const {
    return {rss - o.rss, pss - o.pss, anon - o.anon, file - o.file, heap - o.heap};
  }
};

// Opens a stream on the recogniser and decodes a second of speech on it.
const SherpaOnnxOnlineStream* stream_with_speech(const SherpaOnnxOnlineRecognizer* r) {
  const auto& a = audio();
  const auto* s = SherpaOnnxCreateOnlineStream(r);
  SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, a.floats.data(), kRate);
  while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
  return s;
}

// Seconds of the long utterance: the longest a dictation's endpoint lets one run.
constexpr int kLongUtterance = 20;

// Opens a stream and decodes one utterance of 20 s on it (the sentences over and over, in
// 100 ms chunks, on a recogniser whose endpoint never cuts it short), read and reset as a
// dictation takes an utterance, then the next 100 ms of (silent) audio, as a live stream goes
// on: what the stream keeps after its longest utterance.
const SherpaOnnxOnlineStream* stream_after_long_utterance(const SherpaOnnxOnlineRecognizer* r) {
  const auto& a = audio();
  const auto* s = SherpaOnnxCreateOnlineStream(r);
  const std::size_t total = static_cast<std::size_t>(kLongUtterance) * kRate;
  for (std::size_t fed = 0; fed < total;) {
    const std::size_t at = fed % a.floats.size();
    const std::size_t n = std::min({kChunk, a.floats.size() - at, total - fed});
    SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, a.floats.data() + at, static_cast<int32_t>(n));
    fed += n;
    while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
  }
  const auto* res = SherpaOnnxGetOnlineStreamResult(r, s);
  SherpaOnnxDestroyOnlineRecognizerResult(res);
  SherpaOnnxOnlineStreamReset(r, s);
  const std::vector<float> silence(kChunk, 0.0F);
  SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, silence.data(), static_cast<int32_t>(silence.size()));
  while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
  return s;
}

struct MemoryFigures {
  Memory recognizer;         // the recogniser alone
  Memory one_stream;         // with one stream that has decoded a second of speech
  Memory two_streams;        // with two, as a meeting has (its local and remote sides)
  Memory four_streams;       // with four
  Memory second_recognizer;  // another recogniser of the same model with a stream of its own
  double per_extra_rss() const { return (four_streams.rss - one_stream.rss) / 3.0; }
  double per_extra_pss() const { return (four_streams.pss - one_stream.pss) / 3.0; }
  Memory per_extra() const {
    const Memory d = four_streams - one_stream;
    return {d.rss / 3, d.pss / 3, d.anon / 3, d.file / 3, d.heap / 3};
  }
};

// Memory added by one recogniser and its streams, each stream made by `open` (a second of
// speech, or a long utterance), then by a second recogniser of the same model (the
// transcriber pool keeps one per set of parameters) with a stream.
MemoryFigures measure_memory_with(const SherpaOnnxOnlineStream* (*open)(const SherpaOnnxOnlineRecognizer*),
                                  bool endpoints) {
  auto config = engine_config();
  config.enable_endpoint = endpoints ? 1 : 0;
  auto greedy = config;
  greedy.decoding_method = "greedy_search";
  MemoryFigures m;
  const Memory before = Memory::now();
  const auto* r = SherpaOnnxCreateOnlineRecognizer(&config);
  m.recognizer = Memory::now() - before;
  std::vector<const SherpaOnnxOnlineStream*> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(open(r));
    const Memory now = Memory::now() - before;
    if (i == 0) m.one_stream = now;
    if (i == 1) m.two_streams = now;
    if (i == 3) m.four_streams = now;
  }
  const Memory with_first = Memory::now();
  const auto* r2 = SherpaOnnxCreateOnlineRecognizer(&greedy);
  const auto* s2 = open(r2);
  m.second_recognizer = Memory::now() - with_first;
  SherpaOnnxDestroyOnlineStream(s2);
  SherpaOnnxDestroyOnlineRecognizer(r2);
  for (const auto* s : streams) SherpaOnnxDestroyOnlineStream(s);
  SherpaOnnxDestroyOnlineRecognizer(r);
  return m;
}

MemoryFigures measure_memory() { return measure_memory_with(stream_with_speech, true); }
MemoryFigures measure_memory_after_long_utterance() { return measure_memory_with(stream_after_long_utterance, false); }

// The anchor: a whole pocketsphinx decoder per stream, each with its own dictionary, the
// language model read once and set on every one (what the engine did before its decoders
// shared their dictionary), each having decoded a second of speech. Per extra decoder, as
// the engine's per extra stream.
Memory whole_decoder_per_stream() {
  err_set_logfp(nullptr);
  const fs::path acoustic = manifest_file("acoustic_model"), dictionary = manifest_file("dictionary"),
                 language = manifest_file("language_model");
  if (acoustic.empty() || dictionary.empty() || language.empty()) return {};
  std::string hmm = acoustic.string(), dict = dictionary.string();
  std::string a1 = "-hmm", a2 = "-dict", a3 = "-latsize", latsize = "1000";
  char* argv[] = {a1.data(), hmm.data(), a2.data(), dict.data(), a3.data(), latsize.data()};
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), 6, argv, TRUE);
  logmath_t* lmath = logmath_init(static_cast<float64>(cmd_ln_float32_r(config, "-logbase")), 0, FALSE);
  ngram_model_t* lm = ngram_model_read(config, language.string().c_str(), NGRAM_AUTO, lmath);
  const auto& a = audio();
  std::vector<ps_decoder_t*> decoders;
  Memory one, four;
  for (int i = 0; i < 4 && lm != nullptr; ++i) {
    ps_decoder_t* ps = ps_init(config);
    if (ps == nullptr || ps_set_lm(ps, "shared", lm) < 0 || ps_set_search(ps, "shared") < 0) break;
    ps_start_stream(ps);
    ps_start_utt(ps);
    ps_process_raw(ps, a.pcm.data(), kRate, FALSE, FALSE);
    ps_end_utt(ps);
    decoders.push_back(ps);
    if (i == 0) one = Memory::now();
    if (i == 3) four = Memory::now();
  }
  const bool complete = decoders.size() == 4;
  for (auto* d : decoders) ps_free(d);
  if (lm != nullptr) ngram_model_free(lm);
  logmath_free(lmath);
  cmd_ln_free_r(config);
  if (!complete) return {};
  const Memory d = four - one;
  return {d.rss / 3, d.pss / 3, d.anon / 3, d.file / 3, d.heap / 3};
}

// Run it alone (--benchmark_filter=Memory) for figures that other benchmarks' freed memory
// does not hide.
void BM_MemoryStreams(benchmark::State& state) {
  skip_without_audio(state);
  MemoryFigures m, after_long;
  Memory whole;
  for (auto _ : state) {
    m = kelvra::bench::in_child(measure_memory);
    after_long = kelvra::bench::in_child(measure_memory_after_long_utterance);
    whole = kelvra::bench::in_child(whole_decoder_per_stream);
  }
  state.counters["recognizer_MiB"] = m.recognizer.rss;
  state.counters["1_stream_MiB"] = m.one_stream.rss;
  state.counters["2_streams_MiB"] = m.two_streams.rss;
  state.counters["4_streams_MiB"] = m.four_streams.rss;
  state.counters["per_extra_stream_MiB"] = m.per_extra_rss();
  state.counters["per_extra_stream_PSS_MiB"] = m.per_extra_pss();
  state.counters["2nd_recognizer_MiB"] = m.second_recognizer.rss;
  std::printf("memory (RSS / PSS, MiB): one stream %.1f / %.1f, two %.1f / %.1f, four %.1f / %.1f; per extra "
              "stream %.1f / %.1f (%.2f of one stream); a second recogniser of the model with a stream %.1f / %.1f\n",
              m.one_stream.rss, m.one_stream.pss, m.two_streams.rss, m.two_streams.pss, m.four_streams.rss,
              m.four_streams.pss, m.per_extra_rss(), m.per_extra_pss(),
              m.one_stream.rss > 0 ? m.per_extra_rss() / m.one_stream.rss : 0.0, m.second_recognizer.rss,
              m.second_recognizer.pss);
  const Memory extra = m.per_extra();
  std::printf("per extra stream (MiB): own pages %.1f, mapped-file pages %.1f (shared: PSS counts them once); "
              "heap handed out %.1f\n",
              extra.anon, extra.file, extra.heap);
  state.counters["per_extra_stream_after_long_MiB"] = after_long.per_extra_rss();
  const Memory long_extra = after_long.per_extra();
  std::printf("after a %d-s utterance (RSS / PSS, MiB): one stream %.1f / %.1f, four %.1f / %.1f; per extra stream "
              "%.1f / %.1f (own pages %.1f, heap handed out %.1f); goal: per extra stream <= 25 MiB in either case\n",
              kLongUtterance, after_long.one_stream.rss, after_long.one_stream.pss, after_long.four_streams.rss,
              after_long.four_streams.pss, after_long.per_extra_rss(), after_long.per_extra_pss(), long_extra.anon,
              long_extra.heap);
  state.counters["whole_decoder_per_stream_MiB"] = whole.rss;
  if (whole.heap > 0)
    std::printf("a whole pocketsphinx decoder per stream (language model shared): per extra stream %.1f / %.1f MiB, "
                "heap handed out %.1f; the engine's per extra stream / that: RSS %.2f, heap %.2f\n",
                whole.rss, whole.pss, whole.heap, whole.rss > 0 ? m.per_extra_rss() / whole.rss : 0.0,
                extra.heap / whole.heap);
}

// A dictation's stream over minutes of speech: one stream takes the sentences over and over,
// in 100 ms chunks as fast as it decodes them, each endpoint read and reset as the dictation
// does, every fifth utterance ended early as a pause the dictation's voice detector finds
// (its input marked finished, then reset). Memory is read after each minute of audio; the
// growth is from the end of the first minute (what decoding sets up once) to the end.
// --dictation_minutes=N sets the length (10 by default).
int g_dictation_minutes = 10;

void BM_DictationMemoryGrowth(benchmark::State& state) {
  skip_without_audio(state);
  const auto config = engine_config();
  const auto* r = SherpaOnnxCreateOnlineRecognizer(&config);
  if (r == nullptr) {
    state.SkipWithError("no recognizer");
    return;
  }
  const auto& a = audio();
  std::vector<Memory> minutes;
  std::size_t words = 0;
  for (auto _ : state) {
    minutes.clear();
    const auto* s = SherpaOnnxCreateOnlineStream(r);
    const auto total = static_cast<std::size_t>(g_dictation_minutes) * 60 * kRate;
    std::size_t fed = 0, utterances = 0, next_minute = 60 * kRate;
    const auto take_result = [&] {
      const auto* res = SherpaOnnxGetOnlineStreamResult(r, s);
      words += static_cast<std::size_t>(res->count);
      SherpaOnnxDestroyOnlineRecognizerResult(res);
      SherpaOnnxOnlineStreamReset(r, s);
      ++utterances;
    };
    while (fed < total) {
      const std::size_t at = fed % a.floats.size();
      const std::size_t n = std::min({kChunk, a.floats.size() - at, total - fed});
      SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, a.floats.data() + at, static_cast<int32_t>(n));
      fed += n;
      while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
      if (SherpaOnnxOnlineStreamIsEndpoint(r, s) != 0) {
        take_result();
      } else if (utterances % 5 == 4 && a.floats[at + n - 1] == 0.0F) {
        // In a pause after speech: what the dictation does when its own detector ends the
        // utterance before the engine's endpoint.
        const auto* partial = SherpaOnnxGetOnlineStreamResult(r, s);
        const bool heard = partial->count > 0;
        SherpaOnnxDestroyOnlineRecognizerResult(partial);
        if (heard) {
          SherpaOnnxOnlineStreamInputFinished(s);
          while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
          take_result();
        }
      }
      if (fed >= next_minute) {
        minutes.push_back(Memory::now());
        next_minute += 60 * kRate;
      }
    }
    SherpaOnnxDestroyOnlineStream(s);
  }
  SherpaOnnxDestroyOnlineRecognizer(r);
  if (minutes.size() < 2) return;
  const Memory growth = minutes.back() - minutes.front();
  state.counters["minutes"] = static_cast<double>(g_dictation_minutes);
  state.counters["growth_MiB"] = growth.rss;
  state.counters["heap_growth_MiB"] = growth.heap;
  state.counters["words"] = static_cast<double>(words);
  std::printf("dictation of %d minutes: RSS after each minute (MiB):", g_dictation_minutes);
  for (const auto& m : minutes) std::printf(" %.1f", m.rss);
  std::printf("\ngrowth from minute 1 to %d: RSS %+.2f MiB, heap handed out %+.2f MiB\n", g_dictation_minutes, growth.rss,
              growth.heap);
}

}  // namespace

BENCHMARK(BM_EngineOnlineStream)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_PocketsphinxDirect)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_MemoryStreams)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DictationMemoryGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 5);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dictation_minutes=", 20) == 0) {
      g_dictation_minutes = std::max(1, std::atoi(argv[i] + 20));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (audio().floats.empty() || model_file().empty()) return 0;
  // The anchor: the direct decoding, its run alternating with the engine's.
  const auto config = engine_config();
  const auto* r = SherpaOnnxCreateOnlineRecognizer(&config);
  Direct direct;
  if (r == nullptr || direct.ps == nullptr) return 1;
  std::vector<double> ratios;
  std::vector<std::size_t> engine_words, direct_words;
  for (int i = 0; i < pairs; ++i) {
    Run e, d;
    if (i % 2 == 0) {
      e = run_engine(r);
      d = run_direct(direct.ps);
    } else {
      d = run_direct(direct.ps);
      e = run_engine(r);
    }
    if (e.seconds <= 0 || d.seconds <= 0) continue;
    ratios.push_back(d.seconds / e.seconds);
    engine_words.push_back(e.words);
    direct_words.push_back(d.words);
  }
  SherpaOnnxDestroyOnlineRecognizer(r);
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::sort(engine_words.begin(), engine_words.end());
  std::sort(direct_words.begin(), direct_words.end());
  std::printf("engine speed / direct pocketsphinx speed: %.3f (median of %zu alternated pairs); words: engine %zu, "
              "direct %zu\n",
              ratios[ratios.size() / 2], ratios.size(), engine_words[engine_words.size() / 2],
              direct_words[direct_words.size() / 2]);
  return 0;
}
