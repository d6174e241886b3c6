#pragma once
// Shared pieces of the engine: the last-error text, the model manifest, the resampler to the
// model's rate, and the pocketsphinx decoder pool with the utterance tracker that the online
// streams, the offline recogniser and the streaming-offline decoder all drive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech-engine/c_api.h"

struct ps_decoder_s;
struct dict_s;
struct dict2pid_s;
struct ngram_model_s;
struct bin_mdef_s;

namespace kelvra::speech_engine {
struct SharedLanguageModel;
}

namespace kelvra::speech_engine {

inline constexpr int kModelRate = 16000;
inline constexpr int kFrameRate = 100;  // features per second
inline constexpr int kSamplesPerFrame = kModelRate / kFrameRate;
// Beyond this many active paths the beams are no wider (and decoding only slower).
inline constexpr int kMaxActivePaths = 16;

// Sets the calling thread's last-error text, returned by SherpaOnnxGetLastError.
void set_last_error(std::string text);
void clear_last_error();

// Loading a pocketsphinx model goes one at a time, with pocketsphinx's process-wide logging
// off: hold this while reading a model file.
std::unique_lock<std::mutex> pocketsphinx_load_lock();

// "the(2)" is the second pronunciation of "the"; a word without a variant is itself.
std::string base_word(std::string_view w);

// A C string that may be NULL; NULL and "" both read as empty.
inline std::string_view c_text(const char* s) { return s == nullptr ? std::string_view{} : std::string_view{s}; }

// What a model manifest names, with every path made absolute.
struct Manifest {
  std::filesystem::path acoustic_model;
  std::filesystem::path dictionary;
  std::optional<std::filesystem::path> language_model;
  std::optional<std::filesystem::path> grammar;
  std::optional<std::filesystem::path> feature_params;
};

// Reads and checks a manifest; on failure the text says what is wrong.
std::optional<Manifest> read_manifest(const std::filesystem::path& path, std::string& error);

// Windowed-sinc resampler that keeps its state between calls, from any rate to the model's.
class Resampler {
 public:
  explicit Resampler(int from_rate);
  int from_rate() const { return from_; }
  // Appends the resampled form of the samples to out.
  void process(const float* in, std::size_t n, std::vector<float>& out);
  // Appends what the filter still holds (the tail of the input).
  void flush(std::vector<float>& out);

 private:
  int from_;
  double step_;     // input samples per output sample
  double cutoff_;   // relative to the input's Nyquist frequency
  int half_width_;  // taps on each side, in input samples
  std::vector<float> history_;
  double position_ = 0;  // of the next output sample, in input samples, relative to history_[0]
};

// One recognised word: its text without pronunciation variant, start and end in seconds
// from the stream's start.
struct Word {
  std::string text;
  float start = 0;
  float end = 0;
};

// Result texts built from words: the text, the JSON form, and the token area.
struct ResultForm {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<float> timestamps;
  std::string json;
};
ResultForm make_result(const std::vector<Word>& words, bool is_final, int segment);

// A result record of the C interface together with the storage its pointers point into.
template <class Record>
struct ResultHolder : Record {
  std::string text_store, token_area, json_store, lang_store;
  std::vector<const char*> token_ptrs;
  std::vector<float> timestamp_store;
};

template <class Record>
const Record* make_result_record(ResultForm form, std::string lang = {}) {
  auto* h = new ResultHolder<Record>{};
  h->text_store = std::move(form.text);
  h->json_store = std::move(form.json);
  h->lang_store = std::move(lang);
  for (const auto& t : form.tokens) {
    h->token_area += t;
    h->token_area.push_back('\0');
  }
  const char* p = h->token_area.data();
  for (const auto& t : form.tokens) {
    h->token_ptrs.push_back(p);
    p += t.size() + 1;
  }
  h->timestamp_store = std::move(form.timestamps);
  h->text = h->text_store.c_str();
  h->tokens = form.tokens.empty() ? nullptr : h->token_area.data();
  h->tokens_arr = form.tokens.empty() ? nullptr : h->token_ptrs.data();
  h->timestamps = h->timestamp_store.empty() ? nullptr : h->timestamp_store.data();
  h->count = static_cast<int32_t>(form.tokens.size());
  h->json = h->json_store.c_str();
  if constexpr (requires(Record r) { r.lang; }) h->lang = h->lang_store.c_str();
  return h;
}

template <class Record>
void destroy_result_record(const Record* r) {
  delete static_cast<const ResultHolder<Record>*>(r);
}

// Settings common to every recogniser made from a configuration.
struct ModelSettings {
  Manifest manifest;
  std::string manifest_path;
  bool debug = false;
  // pocketsphinx search options (beam widths, passes) from the decoding method.
  std::vector<std::string> search_args;
};

// The search options of an online recogniser: modified beam search with n active paths
// widens or narrows every beam with n (4 gives pocketsphinx's defaults); greedy search keeps
// only the first pass's best path (no flat-lexicon pass, no lattice search).
std::vector<std::string> search_args_for(std::string_view decoding_method, int32_t max_active_paths);

// Checks the parts of a configuration common to online and offline recognisers.
bool check_common(int32_t sample_rate, int32_t feature_dim, std::string_view provider, int32_t num_threads,
                  std::string_view decoding_method, std::string_view hotwords_file, std::string_view modeling_unit,
                  std::string_view bpe_vocab, std::string& error);

// Decoders loaded from one manifest. pocketsphinx keeps its search state inside the
// decoder and offers no way to share an acoustic model between decoders, so a decoder is
// taken by one stream at a time and put back when the stream ends: the next stream reuses it
// instead of loading the model again. A language model is read once per file and set on
// every decoder that uses it, of this pool and of others: its scoring writes caches inside
// it, so whatever decodes with a shared model holds search_lock() meanwhile. The decoders of
// a pool with a language model also share the first one's dictionary, its phone mapping and
// its search's map from the dictionary's words to the language model's: a further decoder
// holds only its own search state and acoustic front end.
class DecoderPool {
 public:
  // Loads the first decoder; nullptr with the error text when the model does not load.
  static std::shared_ptr<DecoderPool> create(ModelSettings settings, std::string& error);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // A decoder of its own for the caller, or nullptr with the error text.
  ps_decoder_s* take(std::string& error);
  void give_back(ps_decoder_s* decoder);
  const ModelSettings& settings() const { return settings_; }
  // Held around every call that searches or scores on a decoder of this pool (and around
  // creating and freeing one); owns nothing for a grammar, whose decoders share nothing.
  std::unique_lock<std::mutex> search_lock() const;
  int postspeech_frames() const { return postspeech_frames_; }
  // Puts the decoder's live cepstral mean back to the model's starting value, so that a
  // stream decodes the same on a reused decoder as on a fresh one.
  void restore_start_state(ps_decoder_s* decoder) const;
  // With the search lock held, after an utterance has ended: builds the decoder's search
  // afresh, so that it gives back the tables a long utterance grew.
  void renew_search(ps_decoder_s* decoder) const;

 private:
  explicit DecoderPool(ModelSettings settings) : settings_(std::move(settings)) {}
  // `first`: the pool's first decoder, loaded before the pool is shared.
  ps_decoder_s* load(std::string& error, bool first);
  // With the search lock held: keeps the first decoder's shareable parts, or puts them into
  // a further decoder in place of its own (the dictionary before its search is built, the
  // word map after); a decoder whose record is not the one expected is left as it is.
  void keep_shared_parts(ps_decoder_s* first);
  void take_shared_dictionary(ps_decoder_s* decoder) const;
  void take_shared_word_map(ps_decoder_s* decoder) const;
  // With the load lock held, before its search is built: puts the first decoder's acoustic
  // model definition, Gaussians and mixture weights into a further decoder in place of its
  // own (its definition and weights are kept aside and put back before it is freed); a
  // decoder whose records are not the ones expected is left as it is.
  void take_shared_acoustic_model(ps_decoder_s* decoder);
  // Frees a decoder of the pool, its own parts put back first.
  void free_decoder(ps_decoder_s* decoder);

  // What a further decoder gave up for the first one's parts.
  struct OwnAcousticParts {
    ps_decoder_s* decoder = nullptr;
    bin_mdef_s* definition = nullptr;
    unsigned char*** weights = nullptr;
  };

  ModelSettings settings_;
  std::shared_ptr<SharedLanguageModel> language_model_;
  // The shared parts, each a reference of the pool's own; null when not shared.
  dict_s* shared_dictionary_ = nullptr;
  dict2pid_s* shared_phones_ = nullptr;
  ngram_model_s* shared_word_map_ = nullptr;
  // The first decoder, whose acoustic model the others may use: it is freed last.
  ps_decoder_s* first_ = nullptr;
  std::vector<OwnAcousticParts> own_acoustic_parts_;
  int postspeech_frames_ = 50;
  std::vector<float> start_cmn_;
  std::mutex mutex_;
  std::vector<ps_decoder_s*> idle_;
};

// Drives one decoder over a flow of 16 kHz samples: utterances, the speech state, words.
class Utterance {
 public:
  Utterance(std::shared_ptr<DecoderPool> pool, ps_decoder_s* decoder);
  ~Utterance();
  Utterance(const Utterance&) = delete;
  Utterance& operator=(const Utterance&) = delete;

  // Decodes the samples (model rate) within the current utterance, opening one if needed.
  void process(const std::vector<int16_t>& samples);
  // Ends the open utterance, if any, and moves its words to finished_; with the seconds of
  // audio carried into the next utterance, the words of those last seconds are left out
  // (their audio is decoded again there).
  void end(std::optional<double> carried_seconds = std::nullopt);
  // Words of the open utterance so far (partial).
  std::vector<Word> partial_words() const;

  bool open() const { return open_; }
  bool in_speech() const { return in_speech_; }
  bool speech_seen() const { return speech_seen_; }
  // Seconds of silence at the end of the audio processed in the open utterance.
  double trailing_silence() const;
  // Seconds processed since the open utterance began.
  double utterance_length() const;
  // Whether the speech state just fell from speech to silence in the last process().
  bool speech_ended() const { return speech_ended_; }
  std::int64_t processed() const { return processed_; }

  // The words of ended utterances, in order.
  std::vector<Word>& finished() { return finished_; }
  // Seconds subtracted from every time the decoder reports (audio fed twice).
  double time_shift = 0;

 private:
  std::vector<Word> read_words() const;

  std::shared_ptr<DecoderPool> pool_;
  ps_decoder_s* ps_;
  bool open_ = false;
  bool in_speech_ = false;
  bool speech_seen_ = false;
  bool speech_ended_ = false;
  // A long utterance ended: the search is renewed before the next one opens (or before the
  // decoder goes back to the pool), not in the call that hands its words on.
  bool renew_pending_ = false;
  std::int64_t processed_ = 0;
  std::int64_t utterance_start_ = 0;
  std::int64_t last_speech_ = 0;
  std::vector<Word> finished_;
};

// Converts floats in [-1, 1] to 16-bit samples, appending to out.
void to_pcm16(const float* in, std::size_t n, std::vector<int16_t>& out);

}  // namespace kelvra::speech_engine
