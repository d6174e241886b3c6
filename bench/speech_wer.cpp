// Word error rates of the four ways speech reaches text, on festival's speech with 1 s pauses
// made when the program starts (festival with the HTS voice, and sox):
//
//   online   the live path: 100 ms chunks into the streaming recogniser, its pauses reported
//            by the engine's voice-activity detector (the settings' defaults);
//   file     the file-transcription loop over the streaming recogniser (engine endpoints);
//   offline  the streaming-offline decoder fed 30 s pieces, as a job's offline transcription;
//   engine   the engine's online stream driven bare through the C interface, its endpoints
//            ending the utterances.
//
// The speech engine's own settings variants (greedy search, wider beams, hotwords) run on the
// bare engine. Not a timed benchmark: it prints one table.
//
//   speech_wer [minutes (default 10)] [--variants]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "recognizers/streaming_config.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "speech-binding/ten_vad.hpp"
#include "speech-engine/c_api.h"
#include "speech-engine/default_model.hpp"
#include "support/festival.hpp"
#include "support/wav.hpp"

namespace {

namespace fs = std::filesystem;
// Audio is handled at this rate throughout: sox resamples the clips to it, and each recogniser and
// the detector are told it. A sample count divided by it gives seconds, and kRate zeros make one
// second of silence.
constexpr int kRate = 16000;
// 1600 samples, 100 ms at 16 kHz. The online and engine paths feed pieces of this size, so an
// utterance can end only at a multiple of it.
constexpr std::size_t kChunk = kRate / 10;

// Refuses each level and drops what is still written, which keeps library log lines out of the
// printed table.
class NullSink : public kelvra::core::LogSink {
 public:
  bool enabled(kelvra::core::LogLevel, std::string_view) const override { return false; }
  void write(const kelvra::core::LogRecord&) override {}
};

// The folder is created on the first call and the path kept in a static afterwards. The speech
// clips in it outlive the run, so a later run can skip the synthesis.
const fs::path& cache_folder() {
  static const fs::path p = [] {
    auto f = fs::temp_directory_path() / "kelvra-speech-wer";
    fs::create_directories(f);
    return f;
  }();
  return p;
}

// Everyday sentences from a few templates, the same every run.
std::vector<std::string> make_sentences(std::size_t count) {
  const std::vector<std::string> people = {"my brother", "the teacher", "our manager", "the doctor", "my friend",
                                           "the driver", "your sister", "the neighbor", "his father", "the team"};
  const std::vector<std::string> actions = {"will call you", "is waiting for us", "sent the letter",
                                            "opened the door", "wants to see you", "found the keys",
                                            "left the office", "read the report", "cooked dinner", "took the train"};
  const std::vector<std::string> times = {"this morning", "in the evening", "after lunch", "on monday",
                                          "before noon",  "last night",     "at seven",    "next week",
                                          "on friday",    "tomorrow"};
  const std::vector<std::string> others = {
      "the weather is nice today",         "please close the window",          "we need more coffee in the kitchen",
      "can you help me with this problem", "the meeting starts at ten thirty", "thank you for your help yesterday",
      "the shop is closed on sunday",      "i would like a cup of tea",        "the children are playing outside",
      "turn left at the next corner",      "the price of bread went up",       "she plays the piano very well"};
  // The fixed seed ties index i to the same sentence on each run, whatever the count: a longer run
  // only extends a shorter run's list. The clip cache relies on this, as it stores clips by index
  // alone, so clips made before a change to the templates, the seed or the draws no longer match
  // their sentences.
  std::mt19937 rng(2024);
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    // Indices 3, 7, 11 and so on take a whole sentence from others; the remaining three in four
    // are put together from a person, an action and a time.
    if (i % 4 == 3) {
      out.push_back(others[rng() % others.size()]);
      continue;
    }
    out.push_back(people[rng() % people.size()] + " " + actions[rng() % actions.size()] + " " +
                  times[rng() % times.size()]);
  }
  return out;
}

struct Speech {
  std::vector<float> samples;  // 16 kHz
  std::vector<std::string> sentences;
};

// The command goes through the shell with its output discarded, so only a zero exit status counts
// as success. Paths containing spaces must come already quoted.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The sentences spoken one by one, each followed by a second of silence, after half a second
// of silence, until `seconds` of audio are reached.
Speech make_speech(double seconds) {
  Speech out;
  // Each sentence takes its clip plus one second of silence, so one candidate per two seconds is
  // enough when clips average about a second or longer; the 8 extra cover short runs. Ten minutes
  // gives 600 / 2 + 8 = 308 candidates.
  const auto candidates = make_sentences(static_cast<std::size_t>(seconds / 2.0) + 8);
  const auto folder = cache_folder() / "clips";
  fs::create_directories(folder);
  std::vector<std::size_t> missing;
  // Only clips not yet in the folder are made, so going from 5 to 10 minutes synthesises just the
  // added sentences.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!fs::exists(folder / ("c" + std::to_string(i) + ".wav"))) missing.push_back(i);
  if (!missing.empty()) {
    std::vector<kelvra::testing::FestivalLine> lines;
    // The f files are festival's own output and temporary; the c files are the 16 kHz clips that
    // stay. All missing lines go to festival in one call.
    for (const std::size_t i : missing) lines.push_back({candidates[i], folder / ("f" + std::to_string(i) + ".wav")});
    if (!kelvra::testing::festival_say(folder / "speak.scm", lines)) return {};
    for (const std::size_t i : missing) {
      const auto f = folder / ("f" + std::to_string(i) + ".wav");
      // The -D option turns off sox's dithering, which would otherwise add random noise to the
      // converted samples.
      if (!run("sox -D '" + f.string() + "' -r 16000 '" + (folder / ("c" + std::to_string(i) + ".wav")).string() + "'"))
        return {};
      fs::remove(f);
    }
  }
  out.samples.assign(kRate / 2, 0.0F);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto clip = kelvra::testing::read_wav(folder / ("c" + std::to_string(i) + ".wav"));
    if (!clip) return {};
    // The clip is counted together with its closing second of silence. With 58.5 s held and a
    // target of 60 s, a clip of 0.6 s would reach 60.1 s, so the loop stops there. It does not
    // look for a shorter sentence further on, so the audio stays at or under the target.
    if (static_cast<double>(out.samples.size() + clip->samples.size() + kRate) / kRate > seconds) break;
    out.samples.insert(out.samples.end(), clip->samples.begin(), clip->samples.end());
    out.samples.insert(out.samples.end(), kRate, 0.0F);
    out.sentences.push_back(candidates[i]);
  }
  return out;
}

std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

struct Score {
  std::size_t errors = 0, words = 0;
  // Can exceed 100, because inserted words count as errors too: 12 wrong words against a reference
  // of 10 give 120. No reference words gives 0 instead of a division by zero.
  double rate() const { return words == 0 ? 0.0 : 100.0 * static_cast<double>(errors) / static_cast<double>(words); }
};

// Word edit distance of the whole hypothesis against the whole reference.
Score score(const std::vector<std::string>& reference, const std::string& hypothesis) {
  std::vector<std::string> ref;
  for (const auto& s : reference)
    for (auto& w : words_of(s)) ref.push_back(std::move(w));
  const auto hyp = words_of(hypothesis);
  // Two rows of the distance table are enough: prev[j] is the cost of turning the reference words
  // before the current one into the first j hypothesis words, and cur is the row being filled.
  // With no reference words, that cost is j insertions.
  std::vector<std::size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    // Against an empty hypothesis each reference word so far is a deletion. A path that returns no
    // text therefore scores 100 %.
    cur[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in prev, not in cur.
  return {prev[hyp.size()], ref.size()};
}

std::string joined(std::string a, const std::string& b) {
  // An utterance that ended without text leaves the transcript as it was, with no stray space.
  if (b.empty()) return a;
  if (!a.empty()) a += ' ';
  return a + b;
}

kelvra::records::StreamingParams default_params() { return {}; }

// Prints the reason and returns null on failure. The caller then returns an empty text, and the
// run goes on to the next path.
std::shared_ptr<kelvra::speech_binding::OnlineRecognizer> load(const fs::path& model,
                                                               const kelvra::records::StreamingParams& params) {
  auto r = kelvra::recognizers::create_online_recognizer(model, params);
  if (!r) {
    std::cerr << "recognizer: " << r.error() << "\n";
    return nullptr;
  }
  return *r;
}

// The live path: the engine's voice-activity detector with the settings' defaults (sensitivity
// 0.5, minimum speech 0.25 s, threshold 100 ms) decides speech in each 100 ms chunk, and the
// streaming recogniser ends utterances at its pauses.
std::string online_path(const fs::path& model, const Speech& speech) {
  auto recognizer = load(model, default_params());
  if (!recognizer) return {};
  kelvra::speech_binding::TenVadConfig vc;
  vc.model = (cache_folder() / "ten_vad.onnx").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the detector is created with its path.
  std::ofstream(vc.model) << "any";
  vc.threshold = 0.5F;
  vc.min_speech_duration = 0.25F;
  vc.min_silence_duration = 0.1F;
  vc.max_speech_duration = 30.0F;
  // 256 samples are 16 ms at 16 kHz, so one 100 ms chunk spans several detector windows.
  vc.window_size = 256;
  vc.sample_rate = kRate;
  auto vad = kelvra::speech_binding::TenVad::create(vc, 60.0F);
  if (!vad) return {};
  kelvra::recognizers::StreamingRecognizer r(recognizer, nullptr);
  // This is what sets this path apart from the file path, which leaves the setting alone and so
  // depends on the engine's endpoints.
  r.set_vad_endpointing(true);
  r.set_silence_threshold_ms(100);
  r.set_turn_detection(false);
  if (!r.start_stream()) return {};
  auto flag = r.voice_activity_flag();
  std::string text;
  for (std::size_t at = 0; at < speech.samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, speech.samples.size() - at);
    const std::span<const float> chunk(speech.samples.data() + at, n);
    // The detector hears the chunk and the flag is set before the recogniser gets the same chunk.
    // In the other order the recogniser would work with a decision that is one chunk, 100 ms, old.
    vad->accept_waveform(std::vector<float>(chunk.begin(), chunk.end()));
    flag->store(vad->detected());
    auto result = r.accept_waveform(kRate, chunk);
    // Most chunks end no utterance and carry no final text; only finals enter the transcript, so
    // partial text is never counted twice.
    if (result && result->final_text) {
      text = joined(text, *result->final_text);
      // The time shown is the end of the audio fed so far, not the moment the words were spoken.
      if (std::getenv("SPEECH_WER_SHOW") != nullptr)
        std::fprintf(stderr, "[online %.2f s] %s\n", static_cast<double>(at + n) / kRate, result->final_text->c_str());
    }
  }
  // Fetches the utterance still open when the audio runs out; without it, its words would count as
  // deletions.
  if (auto tail = r.flush_stream()) text = joined(text, *tail);
  return text;
}

// The file loop over the streaming recogniser (engine endpoints only).
std::string file_path(const fs::path& model, const Speech& speech) {
  auto recognizer = load(model, default_params());
  if (!recognizer) return {};
  auto sr = std::make_shared<kelvra::recognizers::StreamingRecognizer>(recognizer, nullptr);
  sr->set_turn_detection(false);
  kelvra::recognizers::ModelInfo info;
  kelvra::recognizers::Transcriber transcriber(info, sr);
  auto segments = kelvra::recognizers::transcribe_samples(transcriber, speech.samples, kRate,
                                                          kelvra::records::TranscriptSource::Local, std::nullopt, {});
  if (!segments) {
    std::cerr << "file loop: " << segments.error() << "\n";
    return {};
  }
  std::string text;
  for (const auto& s : *segments) text = joined(text, s.text);
  return text;
}

// The streaming-offline decoder fed 30 s pieces.
std::string offline_path(const fs::path& model, const Speech& speech) {
  kelvra::speech_binding::TolvaOfflineRecognizerConfig c;
  c.model = model.string();
  auto d = kelvra::speech_binding::StreamingOfflineDecoder::create(
      c, [](std::uint32_t, std::uint32_t, const kelvra::speech_binding::OfflineRecognizerResult&) { return true; });
  if (!d) {
    std::cerr << "offline: " << d.error() << "\n";
    return {};
  }
  // 480000 samples. Speech of 70 s goes in as pieces of 30, 30 and 10 s.
  const std::size_t piece = 30 * kRate;
  for (std::size_t at = 0; at < speech.samples.size(); at += piece)
    d->accept(kRate, std::span<const float>(speech.samples.data() + at, std::min(piece, speech.samples.size() - at)));
  auto result = d->finish();
  return result ? result->text : std::string();
}

// The defaults are those of the plain engine row. The variants in main override one field each by
// name, so a difference between rows comes from that field alone.
struct EngineSettings {
  std::string decoding_method = "modified_beam_search";
  int max_active_paths = 4;
  std::string hotwords_file{};
  float hotwords_score = 1.5F;
};

// The engine's online stream through the C interface, its endpoints ending the utterances
// (the settings' default rules).
std::string engine_path(const fs::path& model, const Speech& speech, const EngineSettings& es = {}) {
  SherpaOnnxOnlineRecognizerConfig c{};
  // The C configuration holds bare pointers to characters. This string, like those in es, must
  // stay alive while the recogniser is created; a temporary here would leave a dangling pointer.
  const std::string model_text = model.string();
  c.feat_config = {kRate, 80};
  c.model_config.tolva.model = model_text.c_str();
  c.model_config.tokens = "";
  c.model_config.provider = "cpu";
  c.model_config.num_threads = 1;
  c.model_config.modeling_unit = "cjkchar";
  c.model_config.bpe_vocab = "";
  c.decoding_method = es.decoding_method.c_str();
  c.max_active_paths = es.max_active_paths;
  c.enable_endpoint = 1;
  // The endpoint rules are read from the default parameters, the same ones the online and file
  // paths load with, so a change of defaults reaches this path too.
  const kelvra::records::StreamingParams p;
  c.rule1_min_trailing_silence = p.rule1_min_trailing_silence;
  c.rule2_min_trailing_silence = p.rule2_min_trailing_silence;
  c.rule3_min_utterance_length = p.rule3_min_utterance_length;
  c.hotwords_file = es.hotwords_file.c_str();
  c.hotwords_score = es.hotwords_score;
  const auto* r = SherpaOnnxCreateOnlineRecognizer(&c);
  if (r == nullptr) {
    const char* e = SherpaOnnxGetLastError();
    std::cerr << "engine: " << (e ? e : "?") << "\n";
    return {};
  }
  const auto* s = SherpaOnnxCreateOnlineStream(r);
  std::string text;
  // Adds the stream's current text to the transcript. The text is copied before the result is
  // destroyed, since the result owns the characters.
  const auto take = [&] {
    const auto* res = SherpaOnnxGetOnlineStreamResult(r, s);
    if (res != nullptr) {
      text = joined(text, res->text != nullptr ? res->text : "");
      if (std::getenv("SPEECH_WER_SHOW") != nullptr) std::fprintf(stderr, "[engine] %s\n", res->text != nullptr ? res->text : "");
      SherpaOnnxDestroyOnlineRecognizerResult(res);
    }
  };
  for (std::size_t at = 0; at < speech.samples.size(); at += kChunk) {
    SherpaOnnxOnlineStreamAcceptWaveform(s, kRate, speech.samples.data() + at,
                                         static_cast<int32_t>(std::min(kChunk, speech.samples.size() - at)));
    while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
    // The text must be taken before the reset, which clears the stream's result for the next
    // utterance. The other way round, each finished utterance would be lost.
    if (SherpaOnnxOnlineStreamIsEndpoint(r, s) != 0) {
      take();
      SherpaOnnxOnlineStreamReset(r, s);
    }
  }
  // Tells the stream that no more audio follows, so the frames held back for further context can
  // be decoded. The second decoding loop and the last take() then collect the utterance that no
  // endpoint closed.
  SherpaOnnxOnlineStreamInputFinished(s);
  while (SherpaOnnxIsOnlineStreamReady(r, s) != 0) SherpaOnnxDecodeOnlineStream(r, s);
  take();
  // The stream was made from the recogniser, so it is released first.
  SherpaOnnxDestroyOnlineStream(s);
  SherpaOnnxDestroyOnlineRecognizer(r);
  return text;
}

// The time covers all of fn, including loading the model, but not the scoring. A failed path still
// gets a row, with its missing words counted as errors.
void report(const char* name, const Speech& speech, const std::function<std::string()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Score s = score(speech.sentences, text);
  std::printf("| %-34s | %6.2f %% | %5zu / %5zu | %6.1f s |\n", name, s.rate(), s.errors, s.words, secs);
  // Each path can run for a while, so its row is pushed out at once, even when the output goes to
  // a file or a pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  bool variants = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--variants")
      variants = true;
    else
      minutes = std::atof(argv[i]);
  }
  kelvra::core::install_log_sink(std::make_shared<NullSink>());
  const Speech speech = make_speech(minutes * 60.0);
  if (speech.sentences.empty()) {
    std::cerr << "no speech: festival with the cmu_us_slt_arctic_hts voice and sox are needed\n";
    return 1;
  }
  // The process number gives each run its own model folder, so removing it at the end cannot take
  // the model from another run in progress.
  const auto models = cache_folder() / ("models-" + std::to_string(::getpid()));
  auto model = kelvra::speech_engine::install_default_model(models);
  if (!model) {
    std::cerr << "model: " << model.error() << "\n";
    return 1;
  }
  std::printf("%.1f s of speech, %zu sentences, 1 s pauses\n\n", static_cast<double>(speech.samples.size()) / kRate,
              speech.sentences.size());
  std::printf("| %-34s | %8s | %13s | %8s |\n|---|---|---|---|\n", "path", "WER", "errors/words", "time");
  // SPEECH_WER_ONLY=online runs one path (for trying changes); SPEECH_WER_SHOW prints its finals.
  const char* only = std::getenv("SPEECH_WER_ONLY");
  // The variable must match the short name exactly. It selects among the four paths only; the
  // variants depend on --variants alone.
  const auto wanted = [&](const char* name) { return only == nullptr || std::string(only) == name; };
  // The lambda holds references to locals of main, which is fine because report calls it before
  // returning.
  if (wanted("online")) report("online (live, voice activity)", speech, [&] { return online_path(*model, speech); });
  if (wanted("file")) report("file (file loop)", speech, [&] { return file_path(*model, speech); });
  if (wanted("offline")) report("offline (streaming-offline)", speech, [&] { return offline_path(*model, speech); });
  if (wanted("engine")) report("engine (bare online stream)", speech, [&] { return engine_path(*model, speech); });
  if (variants) {
    report("engine, greedy_search", speech, [&] { return engine_path(*model, speech, {.decoding_method = "greedy_search"}); });
    report("engine, beam, 1 active path", speech, [&] { return engine_path(*model, speech, {.max_active_paths = 1}); });
    report("engine, beam, 8 active paths", speech, [&] { return engine_path(*model, speech, {.max_active_paths = 8}); });
    const auto hot = cache_folder() / "hotwords.txt";
    // One word per line, each of them found in the people templates, so the effect of hotwords can
    // show in the score. The stream closes with the statement, before the engine opens the file.
    std::ofstream(hot) << "neighbor\nsister\nmanager\n";
    report("engine, hotwords (3 words, 1.5)", speech,
           [&] { return engine_path(*model, speech, {.hotwords_file = hot.string()}); });
  }
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and the run still ends with 0.
  // The clips stay in the cache folder for the next run.
  fs::remove_all(models, ec);
  return 0;
}
