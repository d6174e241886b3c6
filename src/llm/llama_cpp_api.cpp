// The LlamaApi of the real library, opened on the first backend set-up or model load rather
// than linked: libllama with the ggml libraries and the OpenMP runtime it brings would be
// loaded and relocated at every start, though most sessions never run a local model. The
// build puts the libraries beside the program, which opens them from there.

#include <llama.h>

#include <filesystem>
#include <mutex>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "llm/llama_api.hpp"
#include "platform/library_calls.hpp"
#include "platform/shared_library.hpp"

// The calls of the engine, found in libllama by name.
#define KELVRA_LLAMA_CALLS(X) \
  X(llama_backend_free) \
  X(llama_backend_init) \
  X(llama_batch_free) \
  X(llama_batch_init) \
  X(llama_context_default_params) \
  X(llama_decode) \
  X(llama_free) \
  X(llama_init_from_model) \
  X(llama_log_set) \
  X(llama_model_default_params) \
  X(llama_model_free) \
  X(llama_model_get_vocab) \
  X(llama_model_load_from_file) \
  X(llama_model_n_embd) \
  X(llama_model_n_head) \
  X(llama_model_n_head_kv) \
  X(llama_model_n_layer) \
  X(llama_model_size) \
  X(llama_n_ctx) \
  X(llama_sampler_chain_add) \
  X(llama_sampler_chain_default_params) \
  X(llama_sampler_chain_init) \
  X(llama_sampler_free) \
  X(llama_sampler_init_dist) \
  X(llama_sampler_init_penalties) \
  X(llama_sampler_init_temp) \
  X(llama_sampler_init_top_k) \
  X(llama_sampler_init_top_p) \
  X(llama_sampler_sample) \
  X(llama_token_to_piece) \
  X(llama_tokenize) \
  X(llama_vocab_is_eog) \
  X(llama_vocab_n_tokens)

namespace kelvra::llm {

namespace {

struct LlamaCalls : platform::LibraryCalls {
  KELVRA_LLAMA_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

constexpr std::string_view kLibraryTarget = "nuvrel_kelvra::llm::llama_cpp";

// The library reports why a call failed only in its log; the first error line of the calling
// thread during the call (the most specific one) is the reason a failed load gives.
thread_local std::string first_error_line;
thread_local std::string partial_line;
thread_local ggml_log_level partial_level = GGML_LOG_LEVEL_NONE;

void on_library_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view t(text);
  if (level == GGML_LOG_LEVEL_CONT) {
    partial_line += t;
    level = partial_level;
  } else {
    partial_line.assign(t);
    partial_level = level;
  }
  if (!partial_line.ends_with('\n')) return;
  std::string line = std::move(partial_line);
  partial_line.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      if (first_error_line.empty()) first_error_line = line;
      core::log_warn(kLibraryTarget, "{}", line);
      break;
    case GGML_LOG_LEVEL_WARN:
      core::log_warn(kLibraryTarget, "{}", line);
      break;
    default:
      // Its information lines (tens per model load and per context) would flood the log.
      break;
  }
}

struct RealBatch {
  llama_batch batch;
  std::int32_t capacity;
};

llama_model* as_model(LlamaModel* m) { return reinterpret_cast<llama_model*>(m); }
llama_context* as_context(LlamaContext* c) { return reinterpret_cast<llama_context*>(c); }
llama_sampler* as_sampler(LlamaSampler* s) { return reinterpret_cast<llama_sampler*>(s); }
RealBatch* as_batch(LlamaBatch* b) { return reinterpret_cast<RealBatch*>(b); }

std::uint32_t non_negative(std::int32_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

class LlamaCppApi final : public LlamaApi {
 public:
  explicit LlamaCppApi(std::filesystem::path library) : library_(std::move(library)) {}

  // Without the library there is nothing to set up or shut down; the load gives the reason.
  void backend_init() override {
    if (const LlamaCalls* c = opened()) c->llama_backend_init();
  }
  void backend_free() override {
    if (const LlamaCalls* c = opened()) c->llama_backend_free();
  }

  core::TextResult<LlamaModel*> load_model(const std::string& utf8_path, std::int32_t n_gpu_layers) override {
    const LlamaCalls* c = opened();
    if (c == nullptr) return std::unexpected(calls_.unavailable());
    llama_model_params params = c->llama_model_default_params();
    params.n_gpu_layers = n_gpu_layers;
    first_error_line.clear();
    llama_model* model = c->llama_model_load_from_file(utf8_path.c_str(), params);
    if (model == nullptr) {
      return std::unexpected(first_error_line.empty() ? std::string("the library gave no reason") : first_error_line);
    }
    return reinterpret_cast<LlamaModel*>(model);
  }
  void free_model(LlamaModel* model) override { lib().llama_model_free(as_model(model)); }
  std::uint64_t model_size(LlamaModel* model) override { return lib().llama_model_size(as_model(model)); }
  ModelDims model_dims(LlamaModel* model) override {
    const llama_model* m = as_model(model);
    return ModelDims{non_negative(lib().llama_model_n_embd(m)), non_negative(lib().llama_model_n_layer(m)),
                     non_negative(lib().llama_model_n_head(m)), non_negative(lib().llama_model_n_head_kv(m))};
  }

  core::TextResult<std::vector<Token>> tokenize(LlamaModel* model, std::string_view text) override {
    // A NUL inside the text is refused, as the library's C strings elsewhere would cut it there.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(fmt::format("the text holds a NUL character at byte {}", nul));
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("the text is too long"));
    const llama_vocab* vocab = lib().llama_model_get_vocab(as_model(model));
    const auto len = static_cast<std::int32_t>(text.size());
    std::vector<Token> tokens(text.size() + 2);
    std::int32_t n = lib().llama_tokenize(vocab, text.data(), len, tokens.data(),
                                          static_cast<std::int32_t>(tokens.size()), true, true);
    if (n < 0 && n != INT32_MIN) {
      tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
      n = lib().llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()), true,
                               true);
    }
    if (n < 0) return std::unexpected(fmt::format("the library's tokenizer failed ({})", n));
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  }
  bool is_end_of_generation(LlamaModel* model, Token token) override {
    return lib().llama_vocab_is_eog(lib().llama_model_get_vocab(as_model(model)), token);
  }
  std::optional<std::string> token_piece(LlamaModel* model, Token token) override {
    const llama_vocab* vocab = lib().llama_model_get_vocab(as_model(model));
    char small[64];
    std::int32_t n = lib().llama_token_to_piece(vocab, token, small, sizeof small, 0, true);
    if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
    if (n == INT32_MIN) return std::nullopt;
    std::string big(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
    n = lib().llama_token_to_piece(vocab, token, big.data(), static_cast<std::int32_t>(big.size()), 0, true);
    if (n < 0) return std::nullopt;
    big.resize(static_cast<std::size_t>(n));
    return big;
  }

  core::TextResult<LlamaContext*> new_context(LlamaModel* model, std::uint32_t n_ctx) override {
    llama_context_params params = lib().llama_context_default_params();
    params.n_ctx = n_ctx;
    first_error_line.clear();
    llama_context* ctx = lib().llama_init_from_model(as_model(model), params);
    if (ctx == nullptr) {
      return std::unexpected(first_error_line.empty() ? std::string("the library gave no reason") : first_error_line);
    }
    return reinterpret_cast<LlamaContext*>(ctx);
  }
  std::uint32_t context_size(LlamaContext* context) override { return lib().llama_n_ctx(as_context(context)); }
  void free_context(LlamaContext* context) override { lib().llama_free(as_context(context)); }

  LlamaBatch* new_batch(std::int32_t capacity) override {
    auto* b = new RealBatch{lib().llama_batch_init(capacity, 0, 1), capacity};
    return reinterpret_cast<LlamaBatch*>(b);
  }
  void batch_clear(LlamaBatch* batch) override { as_batch(batch)->batch.n_tokens = 0; }
  void batch_add(LlamaBatch* batch, Token token, std::int32_t position, bool logits) override {
    RealBatch& b = *as_batch(batch);
    // The library's arrays end at the capacity; a token beyond it is not written anywhere.
    if (b.batch.n_tokens >= b.capacity) return;
    const std::int32_t i = b.batch.n_tokens++;
    b.batch.token[i] = token;
    b.batch.pos[i] = position;
    b.batch.n_seq_id[i] = 1;
    b.batch.seq_id[i][0] = 0;
    b.batch.logits[i] = logits ? 1 : 0;
  }
  void free_batch(LlamaBatch* batch) override {
    RealBatch* b = as_batch(batch);
    lib().llama_batch_free(b->batch);
    delete b;
  }
  std::int32_t decode(LlamaContext* context, LlamaBatch* batch) override {
    return lib().llama_decode(as_context(context), as_batch(batch)->batch);
  }

  LlamaSampler* new_sampler_chain(LlamaModel* model, const std::vector<SamplerStep>& steps) override {
    llama_sampler_chain_params params = lib().llama_sampler_chain_default_params();
    params.no_perf = false;
    llama_sampler* chain = lib().llama_sampler_chain_init(params);
    const std::int32_t n_vocab = lib().llama_vocab_n_tokens(lib().llama_model_get_vocab(as_model(model)));
    for (const SamplerStep& step : steps) {
      llama_sampler* s = std::visit(
          [&](const auto& v) -> llama_sampler* {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TempStep>) {
              return lib().llama_sampler_init_temp(v.temperature);
            } else if constexpr (std::is_same_v<V, TopKStep>) {
              return lib().llama_sampler_init_top_k(v.k);
            } else if constexpr (std::is_same_v<V, TopPStep>) {
              return lib().llama_sampler_init_top_p(v.p, v.min_keep);
            } else if constexpr (std::is_same_v<V, PenaltiesStep>) {
              return lib().llama_sampler_init_penalties(n_vocab, v.last_n, v.repeat, v.frequency, v.presence);
            } else {
              static_assert(std::is_same_v<V, DistStep>);
              return lib().llama_sampler_init_dist(v.seed);
            }
          },
          step);
      lib().llama_sampler_chain_add(chain, s);
    }
    return reinterpret_cast<LlamaSampler*>(chain);
  }
  Token sample(LlamaSampler* sampler, LlamaContext* context, std::int32_t index) override {
    return lib().llama_sampler_sample(as_sampler(sampler), as_context(context), index);
  }
  void free_sampler(LlamaSampler* sampler) override { lib().llama_sampler_free(as_sampler(sampler)); }

 private:
  // The table, opened (and the library's log sent to ours) by the first call that needs it;
  // nullptr when the library could not be opened or lacks a call.
  const LlamaCalls* opened() {
    std::call_once(opening_, [this] {
      LlamaCalls& c = calls_;
      if (c.open_bundled("llama.cpp", library_)) {
        KELVRA_LLAMA_CALLS(KELVRA_LIBRARY_CALL_FIND)
      }
      if (c.error.empty()) c.llama_log_set(on_library_log, nullptr);
    });
    return calls_.error.empty() ? &calls_ : nullptr;
  }
  // The other calls are given a model, or come after one was loaded, so the table is full.
  const LlamaCalls& lib() const { return calls_; }

  const std::filesystem::path library_;
  std::once_flag opening_;
  LlamaCalls calls_;
};

}  // namespace

std::filesystem::path bundled_llama_library() {
  const std::filesystem::path dir = platform::executable_dir();
  // Without the program's folder the bare name is refused as not absolute, never searched for.
  return dir.empty() ? std::filesystem::path(KELVRA_LLAMA_LIBRARY_NAME) : dir / KELVRA_LLAMA_LIBRARY_NAME;
}

std::shared_ptr<LlamaApi> llama_cpp_api() {
  static const std::shared_ptr<LlamaApi> api = llama_cpp_api(bundled_llama_library());
  return api;
}

std::shared_ptr<LlamaApi> llama_cpp_api(const std::filesystem::path& library) {
  return std::make_shared<LlamaCppApi>(library);
}

}  // namespace kelvra::llm
