// The engine's shared pieces: last error, manifest, resampler, results, decoder pool and the
// utterance tracker over pocketsphinx.


#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <type_traits>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include "engine_internal.hpp"
#include "pocketsphinx_calls.hpp"
#include "json/writer.hpp"

namespace kelvra::speech_engine {

namespace {

thread_local std::string g_last_error;
thread_local bool g_has_error = false;

// pocketsphinx logs through process-wide state; it stays off so that decoders on several
// threads never write to it at once. Loading also goes one at a time for the same reason
// (pocketsphinx_load_lock).
std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}
void silence_pocketsphinx_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sphinx().error.empty()) sphinx().err_set_logfp(nullptr);
  });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool is_filler(std::string_view w) {
  return w.empty() || w == "<s>" || w == "</s>" || w == "<sil>" || w == "(NULL)" || w == "NULL" ||
         (w.front() == '[' && w.back() == ']') || (w.front() == '+' && w.back() == '+');
}

double round_centis(double seconds) { return std::round(seconds * 100.0) / 100.0; }

}  // namespace

const PocketsphinxCalls& sphinx() {
  static const PocketsphinxCalls calls = [] {
    PocketsphinxCalls c;
    if (c.open("pocketsphinx", {"libpocketsphinx.so.3", "libsphinxbase.so.3"})) {
      KELVRA_POCKETSPHINX_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

std::unique_lock<std::mutex> pocketsphinx_load_lock() {
  silence_pocketsphinx_log();
  return std::unique_lock(load_mutex());
}

std::string base_word(std::string_view w) {
  if (w.size() > 3 && w.back() == ')') {
    const auto open = w.rfind('(');
    if (open != std::string_view::npos && open > 0 &&
        std::all_of(w.begin() + static_cast<std::ptrdiff_t>(open) + 1, w.end() - 1,
                    [](char c) { return c >= '0' && c <= '9'; }))
      return std::string(w.substr(0, open));
  }
  return std::string(w);
}

void set_last_error(std::string text) {
  g_last_error = std::move(text);
  g_has_error = true;
}
void clear_last_error() {
  g_last_error.clear();
  g_has_error = false;
}

// ---- manifest ---------------------------------------------------------------------------

std::optional<Manifest> read_manifest(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open model file " + path.string();
    return std::nullopt;
  }
  const auto folder = path.parent_path();
  const auto resolve = [&](const std::string& v) {
    std::filesystem::path p(v);
    return p.is_absolute() ? p : folder / p;
  };
  Manifest m;
  bool format_seen = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      error = path.string() + ":" + std::to_string(number) + ": expected key = value";
      return std::nullopt;
    }
    const auto key = trim(std::string_view(text).substr(0, eq));
    const auto value = trim(std::string_view(text).substr(eq + 1));
    if (key == "format") {
      if (value != "kelvra-speech-model 1") {
        error = path.string() + ": unsupported model format '" + value + "'";
        return std::nullopt;
      }
      format_seen = true;
    } else if (key == "acoustic_model") {
      m.acoustic_model = resolve(value);
    } else if (key == "dictionary") {
      m.dictionary = resolve(value);
    } else if (key == "language_model") {
      m.language_model = resolve(value);
    } else if (key == "grammar") {
      m.grammar = resolve(value);
    } else if (key == "feature_params") {
      m.feature_params = resolve(value);
    } else {
      error = path.string() + ":" + std::to_string(number) + ": unknown key '" + key + "'";
      return std::nullopt;
    }
  }
  if (!format_seen) {
    error = path.string() + ": not a speech model manifest (no format line)";
    return std::nullopt;
  }
  if (m.acoustic_model.empty() || m.dictionary.empty()) {
    error = path.string() + ": acoustic_model and dictionary are required";
    return std::nullopt;
  }
  if (m.language_model.has_value() == m.grammar.has_value()) {
    error = path.string() + ": exactly one of language_model and grammar is required";
    return std::nullopt;
  }
  std::error_code ec;
  const auto need = [&](const std::filesystem::path& p, bool folder_wanted) {
    const bool ok = folder_wanted ? std::filesystem::is_directory(p, ec) : std::filesystem::is_regular_file(p, ec);
    if (!ok) error = path.string() + ": " + (folder_wanted ? "folder " : "file ") + p.string() + " not found";
    return ok;
  };
  if (!need(m.acoustic_model, true) || !need(m.acoustic_model / "mdef", false) || !need(m.dictionary, false))
    return std::nullopt;
  if (m.language_model && !need(*m.language_model, false)) return std::nullopt;
  if (m.grammar && !need(*m.grammar, false)) return std::nullopt;
  if (m.feature_params && !need(*m.feature_params, false)) return std::nullopt;
  return m;
}

// ---- resampler --------------------------------------------------------------------------

namespace {
constexpr int kZeroCrossings = 12;
constexpr int kTableResolution = 64;  // kernel values per input sample

struct Kernel {
  double cutoff;
  int half_width;
  std::vector<float> table;  // h(t) for t = i / kTableResolution, t in [0, half_width]
};

const Kernel& kernel_for(double cutoff) {
  static std::mutex m;
  static std::vector<std::unique_ptr<Kernel>> kernels;
  std::lock_guard lk(m);
  for (auto& k : kernels)
    if (k->cutoff == cutoff) return *k;
  auto k = std::make_unique<Kernel>();
  k->cutoff = cutoff;
  k->half_width = static_cast<int>(std::ceil(kZeroCrossings / cutoff));
  const int n = k->half_width * kTableResolution + 2;
  k->table.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kTableResolution;
    const double x = cutoff * t;
    const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double r = t / k->half_width;
    const double w = r >= 1 ? 0.0
                            : 0.42 + 0.5 * std::cos(std::numbers::pi * r) + 0.08 * std::cos(2 * std::numbers::pi * r);
    k->table[static_cast<std::size_t>(i)] = static_cast<float>(cutoff * sinc * w);
  }
  kernels.push_back(std::move(k));
  return *kernels.back();
}
}  // namespace

Resampler::Resampler(int from_rate)
    : from_(from_rate),
      step_(static_cast<double>(from_rate) / kModelRate),
      cutoff_(std::min(1.0, static_cast<double>(kModelRate) / from_rate) * 0.95) {
  half_width_ = kernel_for(cutoff_).half_width;
  history_.assign(static_cast<std::size_t>(half_width_), 0.0F);
  position_ = half_width_;
}

void Resampler::process(const float* in, std::size_t n, std::vector<float>& out) {
  history_.insert(history_.end(), in, in + n);
  const Kernel& k = kernel_for(cutoff_);
  const auto size = static_cast<double>(history_.size());
  while (std::floor(position_) + half_width_ + 1 < size) {
    const auto centre = static_cast<std::ptrdiff_t>(std::floor(position_));
    double acc = 0;
    for (std::ptrdiff_t j = centre - half_width_ + 1; j <= centre + half_width_; ++j) {
      const double t = std::abs(position_ - static_cast<double>(j)) * kTableResolution;
      const auto i = static_cast<std::size_t>(t);
      if (i + 1 >= k.table.size()) continue;
      const double frac = t - static_cast<double>(i);
      const double h = k.table[i] + (k.table[i + 1] - k.table[i]) * frac;
      acc += h * history_[static_cast<std::size_t>(j)];
    }
    out.push_back(static_cast<float>(acc));
    position_ += step_;
  }
  // Keep what the next outputs still need.
  const auto keep_from = static_cast<std::ptrdiff_t>(std::floor(position_)) - half_width_;
  if (keep_from > 0) {
    history_.erase(history_.begin(), history_.begin() + keep_from);
    position_ -= static_cast<double>(keep_from);
  }
}

void Resampler::flush(std::vector<float>& out) {
  std::vector<float> zeros(static_cast<std::size_t>(half_width_ + 1), 0.0F);
  // Only the outputs that fall inside the real input.
  const double last_real = static_cast<double>(history_.size());
  std::vector<float> tail;
  process(zeros.data(), zeros.size(), tail);
  double p = position_ - step_ * static_cast<double>(tail.size());
  for (float v : tail) {
    if (p >= last_real) break;
    out.push_back(v);
    p += step_;
  }
  history_.assign(static_cast<std::size_t>(half_width_), 0.0F);
  position_ = half_width_;
}

void to_pcm16(const float* in, std::size_t n, std::vector<int16_t>& out) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::isfinite(in[i]) ? std::clamp(in[i], -1.0F, 1.0F) : 0.0F;
    out.push_back(static_cast<int16_t>(std::lround(v * 32767.0F)));
  }
}

// ---- results ----------------------------------------------------------------------------

ResultForm make_result(const std::vector<Word>& words, bool is_final, int segment) {
  ResultForm r;
  nlohmann::json tokens = nlohmann::json::array();
  nlohmann::json stamps = nlohmann::json::array();
  for (const auto& w : words) {
    if (!r.text.empty()) r.text += ' ';
    r.text += w.text;
    // One token per word, with the space that marks the start of a word.
    r.tokens.push_back(" " + w.text);
    r.timestamps.push_back(w.start);
    tokens.push_back(r.tokens.back());
    stamps.push_back(round_centis(w.start));
  }
  nlohmann::json j = nlohmann::json::object();
  j["text"] = r.text;
  j["tokens"] = std::move(tokens);
  j["timestamps"] = std::move(stamps);
  j["start_time"] = words.empty() ? 0.0 : round_centis(words.front().start);
  j["segment"] = segment;
  j["is_final"] = is_final;
  r.json = json::write_compact(j);
  return r;
}

bool check_common(int32_t sample_rate, int32_t feature_dim, std::string_view provider, int32_t num_threads,
                  std::string_view decoding_method, std::string_view hotwords_file, std::string_view modeling_unit,
                  std::string_view bpe_vocab, std::string& error) {
  std::error_code ec;
  if (sample_rate != kModelRate) {
    error = "feature sample rate must be 16000, got " + std::to_string(sample_rate);
  } else if (feature_dim <= 0) {
    error = "feature_dim must be positive, got " + std::to_string(feature_dim);
  } else if (!provider.empty() && provider != "cpu") {
    error = "unsupported provider '" + std::string(provider) + "' (only cpu)";
  } else if (num_threads < 0) {
    error = "num_threads must not be negative";
  } else if (decoding_method != "greedy_search" && decoding_method != "modified_beam_search") {
    error = "unsupported decoding method '" + std::string(decoding_method) + "'";
  } else if (!modeling_unit.empty() && modeling_unit != "cjkchar" && modeling_unit != "bpe" &&
             modeling_unit != "cjkchar+bpe") {
    error = "unsupported modeling unit '" + std::string(modeling_unit) + "'";
  } else if (!hotwords_file.empty() && !std::filesystem::is_regular_file(std::string(hotwords_file), ec)) {
    error = "hotwords file " + std::string(hotwords_file) + " not found";
  } else if (!bpe_vocab.empty() && !std::filesystem::is_regular_file(std::string(bpe_vocab), ec)) {
    error = "BPE vocabulary " + std::string(bpe_vocab) + " not found";
  } else {
    return true;
  }
  return false;
}

std::vector<std::string> search_args_for(std::string_view decoding_method, int32_t max_active_paths) {
  if (decoding_method == "greedy_search") return {"-fwdflat", "no", "-bestpath", "no"};
  // Each active path widens the beams by twelve orders of magnitude (the word beam by seven)
  // and lets 7500 more HMMs stay active per frame.
  const int n = std::clamp(max_active_paths, 1, kMaxActivePaths);
  const auto power = [](int exponent) { return "1e-" + std::to_string(exponent); };
  return {"-beam", power(12 * n), "-pbeam", power(12 * n), "-wbeam", power(7 * n), "-maxhmmpf",
          std::to_string(7500 * n)};
}

// ---- decoder pool -----------------------------------------------------------------------

// A language model read once and set on every decoder that uses it (ps_set_lm takes a
// reference of its own for each). Scoring writes caches inside the model, so decoders that
// share it take turns: `search` is held around everything that searches with it.
struct SharedLanguageModel {
  ngram_model_t* model = nullptr;
  logmath_t* logmath = nullptr;
  std::mutex search;
  SharedLanguageModel() = default;
  SharedLanguageModel(const SharedLanguageModel&) = delete;
  SharedLanguageModel& operator=(const SharedLanguageModel&) = delete;
  ~SharedLanguageModel() {
    if (model != nullptr) sphinx().ngram_model_free(model);
    if (logmath != nullptr) sphinx().logmath_free(logmath);
  }
};

namespace {

// The language models in use, by file; the caller holds the load lock. An entry lives as
// long as a pool holds it, so recognisers of one model (or of models naming one language
// model) read it once between them.
std::shared_ptr<SharedLanguageModel> shared_language_model(const std::filesystem::path& path, cmd_ln_t* config,
                                                           std::string& error) {
  static std::map<std::string, std::weak_ptr<SharedLanguageModel>> models;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path.string();
  std::erase_if(models, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = models.find(key); it != models.end())
    if (auto held = it->second.lock()) return held;
  auto lm = std::make_shared<SharedLanguageModel>();
  // The decoder's log base, and its configuration for the language weight and word penalty.
  lm->logmath = sphinx().logmath_init(static_cast<float32>(sphinx().cmd_ln_float_r(config, "-logbase")), 0, FALSE);
  if (lm->logmath != nullptr) lm->model = sphinx().ngram_model_read(config, path.string().c_str(), NGRAM_AUTO, lm->logmath);
  if (lm->model == nullptr) {
    error = "pocketsphinx could not read the language model " + path.string();
    return nullptr;
  }
  models[key] = lm;
  return lm;
}

constexpr const char* kSharedSearch = "shared";
// Backpointer entries a decoder's search table starts with (it grows on demand).
constexpr int kStartBackpointers = 1000;
// Seconds of an utterance after which its decoder's search is built afresh (renew_search).
constexpr double kRenewSearchAfter = 8.0;

// pocketsphinx builds a dictionary, its phone mapping and, in the language-model search, a
// map from the dictionary's words to the model's for every decoder (some 20 MiB with the
// default model), though they are the same for every decoder of one model and nothing
// changes them while decoding. They are reference-counted, but the library has no call that
// hands them to a new decoder, so the pool puts them into the decoder's record itself. These
// are the leading fields of the records of the library version the engine is built for
// (pocketsphinx 5prealpha); every field is checked against what the library's own calls
// return before it is used, and a decoder whose record is not as expected keeps its own.
struct MixtureRecord;
struct AcousticRecord {
  cmd_ln_t* config;
  logmath_t* lmath;
  void* strings;
  fe_t* fe;
  feat_t* fcb;
  bin_mdef_s* mdef;
  void* tmat;
  MixtureRecord* mgau;
};
// The acoustic model's definition (its phones, senones and state sequences): read-only once
// loaded, and reference-counted. Mapped from its file when the file is in the machine's byte
// order.
struct ModelDefinitionRecord {
  int32 refcount;
  int32 n_ciphone;
  int32 n_phone;
  int32 n_emit_state;
  int32 n_ci_sen;
  int32 n_sen;
  int32 n_tmat;
  int32 n_sseq;
  int32 n_ctx;
  int32 n_cd_tree;
  int16 sil;
  mmio_file_t* file;
};
// A file mapping of sphinxbase's.
struct MappedFileRecord {
  void* start;
  std::size_t size;
};
// The phonetically tied mixture model (the default model's kind): its Gaussians and mixture
// weights are read-only after loading (only a speaker adaptation, which the engine never
// loads, rewrites the Gaussians); its per-frame scores lie further on, each decoder's own.
struct MixtureCallsRecord {
  const char* name;
  decltype(&::ptm_mgau_frame_eval) frame_eval;
  void* transform;
  decltype(&::ptm_mgau_free) free;
};
struct MixtureRecord {
  MixtureCallsRecord* vt;
  int frame_idx;
  cmd_ln_t* config;
  gauden_s* gaussians;
  int32 n_senones;
  uint8* senone_codebooks;
  uint8*** weights;
  mmio_file_t* weights_file;
};
struct SearchRecord {
  void* vt;
  char* type;
  char* name;
  void* pls;
  cmd_ln_t* config;
  AcousticRecord* acmod;
  dict_s* dict;
  dict2pid_s* d2p;
  char* hyp_str;
  void* dag;
  void* last_link;
  int32 post;
  int32 n_words;
  int32 start_wid;
  int32 silence_wid;
  int32 finish_wid;
};
struct LanguageModelSearchRecord {
  SearchRecord base;
  ngram_model_t* lmset;
};
struct DecoderRecord {
  cmd_ln_t* config;
  int refcount;
  AcousticRecord* acmod;
  dict_s* dict;
  dict2pid_s* d2p;
  logmath_t* lmath;
  void* searches;
  SearchRecord* search;
};

// The decoder's record, when its fields are where the library's calls find them.
DecoderRecord* decoder_record(ps_decoder_t* ps) {
  auto* d = reinterpret_cast<DecoderRecord*>(ps);
  if (d->config == nullptr || d->config != sphinx().ps_get_config(ps) || d->lmath != sphinx().ps_get_logmath(ps))
    return nullptr;
  if (d->acmod == nullptr || d->acmod->config != d->config || d->acmod->lmath != d->lmath ||
      d->acmod->fe != sphinx().ps_get_fe(ps) || d->acmod->fcb != sphinx().ps_get_feat(ps))
    return nullptr;
  if (d->dict == nullptr || d->d2p == nullptr) return nullptr;
  return d;
}

// The active search's record, when it is the language-model search named kSharedSearch on
// the decoder's own acoustic model, dictionary and phone mapping. (Not checked against
// ps_get_search: the library's walk of its search table there leaks its iterator.)
LanguageModelSearchRecord* language_model_search_record(ps_decoder_t* ps, DecoderRecord* d) {
  SearchRecord* s = d->search;
  if (s == nullptr || s->config != d->config || s->acmod != d->acmod || s->dict != d->dict || s->d2p != d->d2p ||
      s->name == nullptr || std::string_view(s->name) != kSharedSearch ||
      s->type == nullptr || std::string_view(s->type) != "ngram")
    return nullptr;
  auto* ls = reinterpret_cast<LanguageModelSearchRecord*>(s);
  if (ls->lmset == nullptr || ls->lmset != sphinx().ps_get_lm(ps, kSharedSearch)) return nullptr;
  return ls;
}

// A decoder's acoustic model, when it is a phonetically tied mixture model whose records are
// as expected.
struct AcousticParts {
  AcousticRecord* model;
  ModelDefinitionRecord* definition;
  MixtureRecord* mixture;
};
std::optional<AcousticParts> acoustic_parts(DecoderRecord* d) {
  if (d == nullptr) return std::nullopt;
  AcousticRecord* a = d->acmod;
  auto* definition = reinterpret_cast<ModelDefinitionRecord*>(a->mdef);
  MixtureRecord* mixture = a->mgau;
  if (definition == nullptr || definition->refcount < 1 || mixture == nullptr || mixture->vt == nullptr) return std::nullopt;
  const MixtureCallsRecord& calls = *mixture->vt;
  if (calls.frame_eval != sphinx().ptm_mgau_frame_eval || calls.free != sphinx().ptm_mgau_free ||
      calls.name == nullptr || std::string_view(calls.name) != "ptm")
    return std::nullopt;
  if (mixture->config != a->config || mixture->gaussians == nullptr || mixture->weights == nullptr ||
      mixture->senone_codebooks == nullptr || mixture->n_senones != definition->n_sen)
    return std::nullopt;
  return AcousticParts{a, definition, mixture};
}

bool same_acoustic_model(const ModelDefinitionRecord& a, const ModelDefinitionRecord& b) {
  return a.n_ciphone == b.n_ciphone && a.n_phone == b.n_phone && a.n_emit_state == b.n_emit_state &&
         a.n_ci_sen == b.n_ci_sen && a.n_sen == b.n_sen && a.n_tmat == b.n_tmat && a.n_sseq == b.n_sseq;
}

// Lets the kernel take back the resident pages of a decoder's mapping of a model file that it
// no longer reads: the mapping stays, read-only, and a page read again comes back from the file.
void release_mapped_pages(mmio_file_t* file, const std::filesystem::path& path) {
  if (file == nullptr) return;
  const auto* mapping = reinterpret_cast<const MappedFileRecord*>(file);
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
  // sphinxbase maps the whole file, its size rounded up to whole pages.
  if (ec || page == 0 || mapping->start == nullptr || mapping->start != sphinx().mmio_file_ptr(file) ||
      mapping->size != (file_size + page - 1) / page * page)
    return;
  ::madvise(mapping->start, mapping->size, MADV_DONTNEED);
}

}  // namespace

std::shared_ptr<DecoderPool> DecoderPool::create(ModelSettings settings, std::string& error) {
  std::shared_ptr<DecoderPool> pool(new DecoderPool(std::move(settings)));
  ps_decoder_t* first = pool->load(error, true);
  if (first == nullptr) return nullptr;
  pool->idle_.push_back(first);
  return pool;
}

DecoderPool::~DecoderPool() {
  // The last reference to a shared language model goes under the load lock, so that it is
  // never freed while another pool reads it from the cache.
  auto loading = pocketsphinx_load_lock();
  {
    auto searching = search_lock();
    // The first decoder last: the others may use its acoustic model.
    for (auto* d : idle_)
      if (d != first_) free_decoder(d);
    if (std::find(idle_.begin(), idle_.end(), first_) != idle_.end()) free_decoder(first_);
    if (shared_word_map_ != nullptr) sphinx().ngram_model_free(shared_word_map_);
    if (shared_phones_ != nullptr) sphinx().dict2pid_free(shared_phones_);
    if (shared_dictionary_ != nullptr) sphinx().dict_free(shared_dictionary_);
  }
  language_model_.reset();
}

void DecoderPool::keep_shared_parts(ps_decoder_s* first) {
  DecoderRecord* d = decoder_record(first);
  if (d == nullptr) return;
  LanguageModelSearchRecord* search = language_model_search_record(first, d);
  if (search == nullptr) return;
  shared_dictionary_ = sphinx().dict_retain(d->dict);
  shared_phones_ = sphinx().dict2pid_retain(d->d2p);
  shared_word_map_ = sphinx().ngram_model_retain(search->lmset);
}

void DecoderPool::take_shared_dictionary(ps_decoder_s* decoder) const {
  DecoderRecord* d = decoder_record(decoder);
  if (d == nullptr) return;
  sphinx().dict2pid_free(d->d2p);
  sphinx().dict_free(d->dict);
  d->dict = sphinx().dict_retain(shared_dictionary_);
  d->d2p = sphinx().dict2pid_retain(shared_phones_);
}

// The search's own map is built from the same dictionary and language model as the shared
// one, word for word, so the search state derived from it holds for the shared map too.
void DecoderPool::take_shared_word_map(ps_decoder_s* decoder) const {
  DecoderRecord* d = decoder_record(decoder);
  LanguageModelSearchRecord* search = d != nullptr ? language_model_search_record(decoder, d) : nullptr;
  if (search == nullptr || search->base.dict != shared_dictionary_) return;
  sphinx().ngram_model_free(search->lmset);
  search->lmset = sphinx().ngram_model_retain(shared_word_map_);
}

// A decoder's acoustic model is the same read-only model definition, Gaussians and mixture
// weights for every decoder of the pool (some 6 MiB with the default model, its two mapped
// files counted again for each decoder); what a decoder writes while scoring lies elsewhere
// in it. The further decoder keeps its own definition, which its phone loop holds, with
// its file's pages given back; its weights' mapping is never read.
void DecoderPool::take_shared_acoustic_model(ps_decoder_s* decoder) {
  const auto first = acoustic_parts(first_ != nullptr ? decoder_record(first_) : nullptr);
  const auto further = acoustic_parts(decoder_record(decoder));
  if (!first || !further || !same_acoustic_model(*first->definition, *further->definition)) return;
  own_acoustic_parts_.push_back({decoder, further->model->mdef, further->mixture->weights});
  further->model->mdef = sphinx().bin_mdef_retain(first->model->mdef);
  sphinx().gauden_free(further->mixture->gaussians);
  further->mixture->gaussians = first->mixture->gaussians;
  further->mixture->weights = first->mixture->weights;
  const auto& folder = settings_.manifest.acoustic_model;
  release_mapped_pages(further->definition->file, folder / "mdef");
  release_mapped_pages(further->mixture->weights_file, folder / "sendump");
}

void DecoderPool::free_decoder(ps_decoder_s* decoder) {
  const auto own = std::find_if(own_acoustic_parts_.begin(), own_acoustic_parts_.end(),
                                [&](const OwnAcousticParts& p) { return p.decoder == decoder; });
  if (own != own_acoustic_parts_.end()) {
    AcousticRecord* model = reinterpret_cast<DecoderRecord*>(decoder)->acmod;
    model->mgau->gaussians = nullptr;  // the first decoder's, freed with it
    model->mgau->weights = own->weights;
    sphinx().bin_mdef_free(model->mdef);
    model->mdef = own->definition;
    own_acoustic_parts_.erase(own);
  }
  sphinx().ps_free(decoder);
}

// pocketsphinx doubles a search's backpointer table and score stack when an utterance needs
// more and never shrinks them, so a stream would hold what its longest utterance used (some
// megabytes for a long one) for as long as it lives. The search is built afresh in its
// place, with tables of the starting size and the pool's shared word map, and the pages the
// C heap then holds free go back to the system. When pocketsphinx refuses the new search,
// the old one stays.
void DecoderPool::renew_search(ps_decoder_s* decoder) const {
  if (!language_model_) return;
  if (sphinx().ps_set_lm(decoder, kSharedSearch, language_model_->model) < 0) return;
  // The search just made replaced the active one under its name: it is made the active one.
  if (sphinx().ps_set_search(decoder, kSharedSearch) < 0) return;
  take_shared_word_map(decoder);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::unique_lock<std::mutex> DecoderPool::search_lock() const {
  return language_model_ ? std::unique_lock(language_model_->search) : std::unique_lock<std::mutex>();
}

ps_decoder_s* DecoderPool::load(std::string& error, bool first) {
  auto loading = pocketsphinx_load_lock();
  if (const std::string& missing = sphinx().unavailable(); !missing.empty()) {
    error = missing;
    return nullptr;
  }
  const auto& m = settings_.manifest;
  // A language model is not named here: it is read once and set on the decoder below.
  // The search's backpointer table and score stack start small: pocketsphinx doubles them
  // when an utterance needs more, so a stream holds what its longest utterance used rather
  // than the 5000 entries (and the 100,000 scores) each decoder would set aside up front.
  // Without a dictionary pocketsphinx loads the acoustic model's fillers only.
  const auto settings_with = [&](bool dictionary) -> cmd_ln_t* {
    std::vector<std::string> args = {"-hmm", m.acoustic_model.string(), "-latsize", std::to_string(kStartBackpointers)};
    if (dictionary) args.insert(args.end(), {"-dict", m.dictionary.string()});
    if (m.grammar) args.insert(args.end(), {"-jsgf", m.grammar->string()});
    if (m.feature_params) args.insert(args.end(), {"-featparams", m.feature_params->string()});
    args.insert(args.end(), settings_.search_args.begin(), settings_.search_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return sphinx().cmd_ln_parse_r(nullptr, sphinx().ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  };
  // A decoder after the first reads no dictionary of its own: it gets the first one's
  // before its search is built.
  bool sharing = !first && shared_dictionary_ != nullptr;
  cmd_ln_t* config = settings_with(!sharing);
  if (config == nullptr) {
    error = "pocketsphinx refused the settings of " + settings_.manifest_path;
    return nullptr;
  }
  if (m.language_model && !language_model_) {
    language_model_ = shared_language_model(*m.language_model, config, error);
    if (!language_model_) {
      sphinx().cmd_ln_free_r(config);
      return nullptr;
    }
  }
  ps_decoder_t* ps = sphinx().ps_init(config);
  if (ps != nullptr && sharing && decoder_record(ps) == nullptr) {
    // Not the record expected: this decoder is loaded whole, with a dictionary of its own.
    sphinx().ps_free(ps);
    sphinx().cmd_ln_free_r(config);
    sharing = false;
    config = settings_with(true);
    ps = config != nullptr ? sphinx().ps_init(config) : nullptr;
  }
  if (ps != nullptr && language_model_) {
    // Reference counts of what decoders share change under the search lock, which every
    // decoding with them holds (pocketsphinx's word graphs take and drop the dictionary).
    auto searching = search_lock();
    if (sharing) {
      take_shared_dictionary(ps);
      take_shared_acoustic_model(ps);
    }
    if (sphinx().ps_set_lm(ps, kSharedSearch, language_model_->model) < 0 || sphinx().ps_set_search(ps, kSharedSearch) < 0) {
      free_decoder(ps);
      ps = nullptr;
    } else if (first) {
      keep_shared_parts(ps);
    } else if (sharing) {
      take_shared_word_map(ps);
    }
  }
  // Every decoder of the pool has the first one's settings: what is read from them is kept
  // once, before the pool is shared, so that streams on other threads read it without a lock.
  if (ps != nullptr && first) {
    first_ = ps;
    postspeech_frames_ = static_cast<int>(static_cast<int32>(sphinx().cmd_ln_int_r(config, "-vad_postspeech")));
    feat_t* feat = sphinx().ps_get_feat(ps);
    if (feat != nullptr && feat->cmn_struct != nullptr)
      start_cmn_.assign(feat->cmn_struct->cmn_mean, feat->cmn_struct->cmn_mean + feat->cmn_struct->veclen);
  }
  sphinx().cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (ps == nullptr) error = "pocketsphinx could not load the model named by " + settings_.manifest_path;
  return ps;
}

ps_decoder_s* DecoderPool::take(std::string& error) {
  {
    std::lock_guard lk(mutex_);
    if (!idle_.empty()) {
      auto* d = idle_.back();
      idle_.pop_back();
      return d;
    }
  }
  return load(error, false);
}

static_assert(std::is_same_v<mfcc_t, float>, "pocketsphinx built with fixed-point features");

void DecoderPool::restore_start_state(ps_decoder_s* decoder) const {
  feat_t* feat = sphinx().ps_get_feat(decoder);
  if (feat == nullptr || feat->cmn_struct == nullptr || start_cmn_.empty()) return;
  if (static_cast<std::size_t>(feat->cmn_struct->veclen) != start_cmn_.size()) return;
  sphinx().cmn_live_set(feat->cmn_struct, start_cmn_.data());
}

void DecoderPool::give_back(ps_decoder_s* decoder) {
  std::lock_guard lk(mutex_);
  idle_.push_back(decoder);
}

// ---- utterance tracker ------------------------------------------------------------------

Utterance::Utterance(std::shared_ptr<DecoderPool> pool, ps_decoder_s* decoder)
    : pool_(std::move(pool)), ps_(decoder) {
  pool_->restore_start_state(ps_);
  sphinx().ps_start_stream(ps_);
}

Utterance::~Utterance() {
  if (open_ || renew_pending_) {
    auto searching = pool_->search_lock();
    if (open_) {
      if (utterance_length() >= kRenewSearchAfter) renew_pending_ = true;
      sphinx().ps_end_utt(ps_);
    }
    if (renew_pending_) pool_->renew_search(ps_);
  }
  pool_->give_back(ps_);
}

void Utterance::process(const std::vector<int16_t>& samples) {
  speech_ended_ = false;
  if (samples.empty()) return;
  auto searching = pool_->search_lock();
  if (!open_) {
    if (renew_pending_) {
      pool_->renew_search(ps_);
      renew_pending_ = false;
    }
    sphinx().ps_start_utt(ps_);
    open_ = true;
    speech_seen_ = false;
    in_speech_ = false;
    utterance_start_ = processed_;
    last_speech_ = processed_;
  }
  sphinx().ps_process_raw(ps_, samples.data(), samples.size(), FALSE, FALSE);
  processed_ += static_cast<std::int64_t>(samples.size());
  const bool now = sphinx().ps_get_in_speech(ps_) != 0;
  if (now) {
    speech_seen_ = true;
    last_speech_ = processed_;
  } else if (in_speech_) {
    speech_ended_ = true;
  }
  in_speech_ = now;
}

double Utterance::trailing_silence() const {
  if (!open_) return 0;
  if (in_speech_) return 0;
  if (!speech_seen_) return utterance_length();
  // The detector holds the speech state for a while after speech stops.
  const double hangover = static_cast<double>(pool_->postspeech_frames()) / kFrameRate;
  return static_cast<double>(processed_ - last_speech_) / kModelRate + hangover;
}

double Utterance::utterance_length() const {
  return open_ ? static_cast<double>(processed_ - utterance_start_) / kModelRate : 0.0;
}

std::vector<Word> Utterance::read_words() const {
  std::vector<Word> words;
  for (ps_seg_t* seg = sphinx().ps_seg_iter(ps_); seg != nullptr; seg = sphinx().ps_seg_next(seg)) {
    const char* w = sphinx().ps_seg_word(seg);
    if (w == nullptr || is_filler(w)) continue;
    int sf = 0, ef = 0;
    sphinx().ps_seg_frames(seg, &sf, &ef);
    Word word;
    word.text = base_word(w);
    word.start = static_cast<float>(std::max(0.0, static_cast<double>(sf) / kFrameRate - time_shift));
    word.end = static_cast<float>(std::max(0.0, static_cast<double>(ef + 1) / kFrameRate - time_shift));
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<Word> Utterance::partial_words() const {
  if (!open_ || processed_ == utterance_start_) return {};
  auto searching = pool_->search_lock();
  return read_words();
}

void Utterance::end(std::optional<double> carried_seconds) {
  if (!open_) return;
  const double length = utterance_length();
  auto searching = pool_->search_lock();
  sphinx().ps_end_utt(ps_);
  open_ = false;
  auto words = read_words();
  if (carried_seconds) {
    // The cut, on the decoder's own clock: that many seconds before the end of what it
    // aligned (its times need not keep step with the samples fed, so the sample count would
    // not do). A word whose middle lies after the cut belongs to the speech after it.
    int last_frame = -1;
    for (ps_seg_t* seg = sphinx().ps_seg_iter(ps_); seg != nullptr; seg = sphinx().ps_seg_next(seg)) {
      int sf = 0, ef = 0;
      sphinx().ps_seg_frames(seg, &sf, &ef);
      last_frame = std::max(last_frame, ef);
    }
    const double cut = static_cast<double>(last_frame + 1) / kFrameRate - time_shift - *carried_seconds;
    std::erase_if(words, [&](const Word& w) { return (w.start + w.end) / 2 > cut; });
  }
  finished_.insert(finished_.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  in_speech_ = false;
  if (length >= kRenewSearchAfter) renew_pending_ = true;
}

}  // namespace kelvra::speech_engine

extern "C" const char* SherpaOnnxGetLastError(void) {
  using namespace kelvra::speech_engine;
  return g_has_error && !g_last_error.empty() ? g_last_error.c_str() : nullptr;
}
