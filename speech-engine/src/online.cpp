// Online recognisers and streams: audio at any rate in, resampled to 16 kHz, decoded in
// pieces, utterances ended by the three endpoint rules.

#include <cmath>
#include <cstring>
#include <iostream>

#include "engine_internal.hpp"

using namespace kelvra::speech_engine;

struct SherpaOnnxOnlineRecognizer {
  std::shared_ptr<DecoderPool> pool;
  bool enable_endpoint = false;
  float rule1 = 0, rule2 = 0, rule3 = 0;
};

namespace {
// Decoding waits for this much audio (model rate) unless the input has finished.
constexpr std::size_t kDecodeBlock = kModelRate / 10;
// Room for waiting samples that a stream keeps between decodes.
constexpr std::size_t kPendingKept = 4 * kDecodeBlock;
}  // namespace

struct SherpaOnnxOnlineStream {
  const SherpaOnnxOnlineRecognizer* recognizer = nullptr;
  std::unique_ptr<Utterance> utterance;
  std::unique_ptr<Resampler> resampler;
  std::vector<float> resampled;
  std::vector<int16_t> pending;
  // The newest samples decoded in the open utterance (at most kTailSamples), where an
  // endpoint looks for the pause to cut at.
  std::vector<int16_t> tail;
  // Samples after an endpoint's cut: the start of the next utterance, decoded again in it.
  std::vector<int16_t> carry;
  bool input_finished = false;
  bool endpoint = false;
  int segment = 0;
};

namespace {

std::string text_of(const char* s) { return std::string(c_text(s)); }

constexpr std::size_t kTailSamples = 3 * kModelRate;
constexpr std::size_t kCutFrame = kSamplesPerFrame;  // 10 ms
// A pause to cut at: this many frames below the speech level in a row.
constexpr std::size_t kPauseFrames = 20;
// The cut stays this many frames inside the pause, before the speech that follows it.
constexpr std::size_t kCutMargin = 15;
// Non-speech frames at the very end that still count as the speech going on.
constexpr std::size_t kTrailingGapFrames = 10;
// Frames this far above the quietest frame of the tail (and audible at all) are speech.
constexpr double kSpeechAboveQuietestDb = 12.0;
constexpr double kAudibleDb = -60.0;

// Where to end the utterance in the tail: after the last pause that speech follows, so that
// the start of the next utterance is not decoded as the end of this one. tail.size() when the
// tail ends in the pause (nothing to carry) or holds no pause.
std::size_t cut_in_tail(const std::vector<int16_t>& tail) {
  const std::size_t frames = tail.size() / kCutFrame;
  if (frames < kPauseFrames + 1) return tail.size();
  std::vector<double> level(frames);
  double quietest = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (std::size_t i = f * kCutFrame; i < (f + 1) * kCutFrame; ++i) e += static_cast<double>(tail[i]) * tail[i];
    const double mean = e / kCutFrame / (32768.0 * 32768.0);
    level[f] = mean <= 0 ? -100.0 : std::max(-100.0, 10.0 * std::log10(mean));
    quietest = f == 0 ? level[f] : std::min(quietest, level[f]);
  }
  const double speech_level = std::max(quietest + kSpeechAboveQuietestDb, kAudibleDb);
  const auto speech = [&](std::size_t f) { return level[f] > speech_level; };
  // The tail must end in speech (a short closure of a stop excepted).
  std::size_t last = frames;
  while (last > 0 && !speech(last - 1)) --last;
  if (last == 0 || frames - last > kTrailingGapFrames) return tail.size();
  // Back over that speech, gaps shorter than a pause included, to the pause before it.
  std::size_t speech_start = last - 1;
  for (std::size_t f = speech_start; f > 0;) {
    std::size_t gap = 0;
    while (f > 0 && !speech(f - 1)) {
      --f;
      ++gap;
    }
    if (gap >= kPauseFrames) return (speech_start - kCutMargin) * kCutFrame;
    if (f == 0) break;
    while (f > 0 && speech(f - 1)) --f;
    speech_start = f;
  }
  return tail.size();
}

void endpoint_check(SherpaOnnxOnlineStream& s) {
  const auto& r = *s.recognizer;
  if (!r.enable_endpoint || !s.utterance->open()) return;
  const double silence = s.utterance->trailing_silence();
  const double length = s.utterance->utterance_length();
  const bool speech = s.utterance->speech_seen();
  const bool hit = (!speech && silence >= r.rule1) || (speech && silence >= r.rule2) || length >= r.rule3;
  if (!hit) return;
  // The endpoint may come after the next speech has begun (a pause shorter than the rule):
  // the utterance ends at the pause, its words after the cut are dropped, and the samples
  // after the cut start the next utterance.
  const std::size_t cut = cut_in_tail(s.tail);
  const std::size_t carried = s.tail.size() - cut;
  if (carried > 0) {
    s.utterance->end(static_cast<double>(carried) / kModelRate);
    s.carry.assign(s.tail.begin() + static_cast<std::ptrdiff_t>(cut), s.tail.end());
  } else {
    s.utterance->end();
  }
  s.tail.clear();
  s.endpoint = true;
}

// The carried samples go before whatever came after them; decoded a second time, they move
// the decoder's clock on, which the word times take back.
void restore_carry(SherpaOnnxOnlineStream& s) {
  if (s.carry.empty()) return;
  s.utterance->time_shift += static_cast<double>(s.carry.size()) / kModelRate;
  s.pending.insert(s.pending.begin(), s.carry.begin(), s.carry.end());
  s.carry.clear();
}

void keep_tail(SherpaOnnxOnlineStream& s, const std::vector<int16_t>& decoded) {
  s.tail.insert(s.tail.end(), decoded.begin(), decoded.end());
  if (s.tail.size() > kTailSamples)
    s.tail.erase(s.tail.begin(), s.tail.end() - static_cast<std::ptrdiff_t>(kTailSamples));
  // A long piece made room for itself; the tail needs its few seconds only.
  if (s.tail.capacity() > 2 * kTailSamples) s.tail.shrink_to_fit();
}

void take_input(SherpaOnnxOnlineStream& s, int32_t rate, const float* samples, int32_t n) {
  if (n <= 0 || samples == nullptr || rate <= 0 || s.input_finished) return;
  if (rate == kModelRate) {
    if (s.resampler) {  // the rate changed back: empty the filter first
      s.resampler->flush(s.resampled);
      s.resampler.reset();
    }
    to_pcm16(s.resampled.data(), s.resampled.size(), s.pending);
    s.resampled.clear();
    to_pcm16(samples, static_cast<std::size_t>(n), s.pending);
    return;
  }
  if (!s.resampler || s.resampler->from_rate() != rate) {
    if (s.resampler) s.resampler->flush(s.resampled);
    s.resampler = std::make_unique<Resampler>(rate);
  }
  s.resampler->process(samples, static_cast<std::size_t>(n), s.resampled);
  to_pcm16(s.resampled.data(), s.resampled.size(), s.pending);
  s.resampled.clear();
}

}  // namespace

extern "C" {

const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* config) {
  clear_last_error();
  if (config == nullptr) {
    set_last_error("no configuration given");
    return nullptr;
  }
  const auto& mc = config->model_config;
  std::string error;
  if (!c_text(mc.transducer.encoder).empty() || !c_text(mc.transducer.decoder).empty() ||
      !c_text(mc.transducer.joiner).empty()) {
    set_last_error("transducer models are not supported; give a model manifest in tolva.model");
    return nullptr;
  }
  if (c_text(mc.tolva.model).empty()) {
    set_last_error("no model file given (model_config.tolva.model)");
    return nullptr;
  }
  if (!check_common(config->feat_config.sample_rate, config->feat_config.feature_dim, c_text(mc.provider),
                    mc.num_threads, c_text(config->decoding_method), c_text(config->hotwords_file),
                    c_text(mc.modeling_unit), c_text(mc.bpe_vocab), error)) {
    set_last_error(error);
    return nullptr;
  }
  if (c_text(config->decoding_method) == "modified_beam_search" && config->max_active_paths <= 0) {
    set_last_error("max_active_paths must be positive for modified_beam_search");
    return nullptr;
  }
  if (!c_text(config->hotwords_file).empty()) {
    // pocketsphinx's language-model search has no way to favour words: a file that would be
    // accepted and then do nothing is refused instead, so that the caller can say so.
    set_last_error("hotwords are not supported: the language-model search cannot favour words (hotwords file " +
                   std::string(c_text(config->hotwords_file)) + ")");
    return nullptr;
  }
  if (config->enable_endpoint != 0 && (config->rule1_min_trailing_silence < 0 ||
                                       config->rule2_min_trailing_silence < 0 ||
                                       config->rule3_min_utterance_length <= 0)) {
    set_last_error("endpoint rules must not be negative, and the utterance length must be positive");
    return nullptr;
  }
  ModelSettings settings;
  settings.manifest_path = text_of(mc.tolva.model);
  settings.debug = mc.debug != 0;
  auto manifest = read_manifest(settings.manifest_path, error);
  if (!manifest) {
    set_last_error(error);
    return nullptr;
  }
  settings.manifest = std::move(*manifest);
  settings.search_args = search_args_for(c_text(config->decoding_method), config->max_active_paths);
  if (settings.debug)
    std::cerr << "[speech-engine] online recognizer: model " << settings.manifest_path << ", decoding "
              << c_text(config->decoding_method) << ", endpoints " << (config->enable_endpoint != 0 ? "on" : "off")
              << " (" << config->rule1_min_trailing_silence << ", " << config->rule2_min_trailing_silence << ", "
              << config->rule3_min_utterance_length << " s)\n";
  auto pool = DecoderPool::create(std::move(settings), error);
  if (!pool) {
    set_last_error(error);
    return nullptr;
  }
  auto* r = new SherpaOnnxOnlineRecognizer;
  r->pool = std::move(pool);
  r->enable_endpoint = config->enable_endpoint != 0;
  r->rule1 = config->rule1_min_trailing_silence;
  r->rule2 = config->rule2_min_trailing_silence;
  r->rule3 = config->rule3_min_utterance_length;
  return r;
}

void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer) { delete recognizer; }

const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer) {
  clear_last_error();
  if (recognizer == nullptr) {
    set_last_error("no recognizer given");
    return nullptr;
  }
  std::string error;
  auto* decoder = recognizer->pool->take(error);
  if (decoder == nullptr) {
    set_last_error(error);
    return nullptr;
  }
  auto* s = new SherpaOnnxOnlineStream;
  s->recognizer = recognizer;
  s->utterance = std::make_unique<Utterance>(recognizer->pool, decoder);
  return s;
}

void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream) { delete stream; }

void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n) {
  if (stream == nullptr) return;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  if (!s.input_finished) restore_carry(s);
  take_input(s, sample_rate, samples, n);
}

void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  restore_carry(s);
  if (s.resampler) {
    s.resampler->flush(s.resampled);
    to_pcm16(s.resampled.data(), s.resampled.size(), s.pending);
    s.resampled.clear();
    s.resampler.reset();
  }
  s.input_finished = true;
}

int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return 0;
  if (stream->input_finished) return !stream->pending.empty() || stream->utterance->open() ? 1 : 0;
  return stream->pending.size() >= kDecodeBlock ? 1 : 0;
}

void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  if (s.pending.empty() && !s.input_finished) return;
  if (!s.pending.empty()) {
    s.endpoint = false;
    if (!s.utterance->open()) s.tail.clear();
    s.utterance->process(s.pending);
    keep_tail(s, s.pending);
    s.pending.clear();
    // A caller that hands over long pieces would leave the stream holding room for the
    // longest one; what is decoded in 100 ms pieces keeps its small buffer.
    if (s.pending.capacity() > kPendingKept) std::vector<int16_t>().swap(s.pending);
    endpoint_check(s);
  }
  if (s.input_finished && s.pending.empty()) s.utterance->end();
}

int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* stream) {
  return stream != nullptr && stream->endpoint ? 1 : 0;
}

void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  s.utterance->end();
  s.utterance->finished().clear();
  s.tail.clear();
  s.endpoint = false;
  s.input_finished = false;
  ++s.segment;
  restore_carry(s);
}

const SherpaOnnxOnlineRecognizerResult* SherpaOnnxGetOnlineStreamResult(const SherpaOnnxOnlineRecognizer*,
                                                                        const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return nullptr;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  auto words = s.utterance->finished();
  const bool is_final = !s.utterance->open();
  auto partial = s.utterance->partial_words();
  words.insert(words.end(), partial.begin(), partial.end());
  auto form = make_result(words, is_final, s.segment);

  return make_result_record<SherpaOnnxOnlineRecognizerResult>(std::move(form));
}

void SherpaOnnxDestroyOnlineRecognizerResult(const SherpaOnnxOnlineRecognizerResult* result) {
  destroy_result_record(result);
}

const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer*,
                                                  const SherpaOnnxOnlineStream* stream) {
  if (stream == nullptr) return nullptr;
  auto& s = const_cast<SherpaOnnxOnlineStream&>(*stream);
  auto words = s.utterance->finished();
  auto partial = s.utterance->partial_words();
  words.insert(words.end(), partial.begin(), partial.end());
  auto form = make_result(words, !s.utterance->open(), s.segment);
  char* out = new char[form.json.size() + 1];
  std::memcpy(out, form.json.c_str(), form.json.size() + 1);
  return out;
}

void SherpaOnnxDestroyOnlineStreamResultJson(const char* json) { delete[] json; }

}  // extern "C"
