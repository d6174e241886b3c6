#pragma once
// The llama.cpp calls that the engine makes, as a small interface: the real one
// (llama_cpp_api) goes to the library, opened on first use; tests script it piece by piece, or
// wrap the real one to watch and steer it. Handles are opaque: only the implementation that
// made one knows what it points to, and it is given back only to that implementation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "core/error.hpp"

namespace kelvra::llm {

using Token = std::int32_t;

struct LlamaModel;
struct LlamaContext;
struct LlamaSampler;
struct LlamaBatch;

// What the context sizing reads of a model: its embedding width, its number of layers, and
// the number of attention heads and of key-value heads (both of the first layer).
struct ModelDims {
  std::uint32_t n_embd = 0;
  std::uint32_t n_layer = 0;
  std::uint32_t n_head = 0;
  std::uint32_t n_head_kv = 0;
};

// The steps of a sampler chain, added in the order given.
struct TempStep {
  float temperature;
};
struct TopKStep {
  std::int32_t k;
};
struct TopPStep {
  float p;
  std::size_t min_keep;
};
struct PenaltiesStep {
  std::int32_t last_n;
  float repeat;
  float frequency;
  float presence;
};
struct DistStep {
  std::uint32_t seed;
};
using SamplerStep = std::variant<TempStep, TopKStep, TopPStep, PenaltiesStep, DistStep>;

class LlamaApi {
 public:
  virtual ~LlamaApi() = default;

  virtual void backend_init() = 0;
  virtual void backend_free() = 0;

  // The library's default model parameters with the number of layers to offload to the GPU.
  virtual core::TextResult<LlamaModel*> load_model(const std::string& utf8_path, std::int32_t n_gpu_layers) = 0;
  virtual void free_model(LlamaModel* model) = 0;
  // Size of the weights in bytes.
  virtual std::uint64_t model_size(LlamaModel* model) = 0;
  virtual ModelDims model_dims(LlamaModel* model) = 0;
  // Adds the vocabulary's begin-of-text token where the vocabulary asks for it, and turns chat
  // markers written in the text into their special tokens.
  virtual core::TextResult<std::vector<Token>> tokenize(LlamaModel* model, std::string_view text) = 0;
  virtual bool is_end_of_generation(LlamaModel* model, Token token) = 0;
  // The token's bytes, special tokens rendered as their text; nothing when the library gives none.
  virtual std::optional<std::string> token_piece(LlamaModel* model, Token token) = 0;

  // A context of that length with every other parameter at the library's default.
  virtual core::TextResult<LlamaContext*> new_context(LlamaModel* model, std::uint32_t n_ctx) = 0;
  virtual std::uint32_t context_size(LlamaContext* context) = 0;
  virtual void free_context(LlamaContext* context) = 0;

  // A batch for one sequence (sequence 0) that holds up to `capacity` tokens.
  virtual LlamaBatch* new_batch(std::int32_t capacity) = 0;
  virtual void batch_clear(LlamaBatch* batch) = 0;
  virtual void batch_add(LlamaBatch* batch, Token token, std::int32_t position, bool logits) = 0;
  virtual void free_batch(LlamaBatch* batch) = 0;
  // The library's status: 0 on success.
  virtual std::int32_t decode(LlamaContext* context, LlamaBatch* batch) = 0;

  // A chain with performance counters on and the steps in order.
  virtual LlamaSampler* new_sampler_chain(LlamaModel* model, const std::vector<SamplerStep>& steps) = 0;
  // Samples from the logits at `index` of the last decoded batch and accepts the token into
  // the chain (so that its repetition penalties see it): the library's sample does both.
  virtual Token sample(LlamaSampler* sampler, LlamaContext* context, std::int32_t index) = 0;
  virtual void free_sampler(LlamaSampler* sampler) = 0;
};

// Where the program's libllama is: beside the running executable (the build copies it there).
std::filesystem::path bundled_llama_library();
// The process's llama.cpp: the libllama at bundled_llama_library(), opened by the first
// backend_init or load_model (not when this is called).
std::shared_ptr<LlamaApi> llama_cpp_api();
// llama.cpp from the libllama at that absolute path, opened the same way. When it cannot be
// opened or lacks a call, backend_init and backend_free do nothing and every load fails with
// "llama.cpp could not be opened: <why>".
std::shared_ptr<LlamaApi> llama_cpp_api(const std::filesystem::path& library);

}  // namespace kelvra::llm
