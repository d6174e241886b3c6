#pragma once
// A LlamaApi whose answers a test scripts: model loads that fail for some layer counts, a
// tokenizer (one token per byte unless replaced), the tokens the sampler picks in order with
// their pieces, decode statuses. It records every call, the batches it decoded and the
// sampler steps it was given. Handles are addresses of its own objects.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "llm/llama_api.hpp"

namespace kelvra::testing {

class ScriptedLlamaApi : public llm::LlamaApi {
 public:
  struct BatchEntry {
    llm::Token token;
    std::int32_t position;
    bool logits;
  };

  // --- the script ---
  // Layer counts whose load fails, with the reason.
  std::map<std::int32_t, std::string> load_failures;
  std::optional<std::string> load_failure_all;
  std::uint64_t weights = 0;
  // Dimensions that make the key-value cache of one token so large that every machine ends
  // at the smallest context, 4096.
  llm::ModelDims dims{1u << 20, 1u << 20, 1, 1u << 8};
  std::function<std::expected<std::vector<llm::Token>, std::string>(std::string_view)> tokenizer =
      [](std::string_view text) {
        std::vector<llm::Token> out;
        for (unsigned char c : text) out.push_back(c);
        return std::expected<std::vector<llm::Token>, std::string>(std::move(out));
      };
  std::optional<std::string> context_failure;
  // The tokens the sampler picks, in order; when they run out, `after_script` (by default the
  // end-of-generation token).
  std::vector<llm::Token> sampled;
  llm::Token after_script = kEog;
  // Pieces by token; a token without one gives no piece.
  std::map<llm::Token, std::string> pieces;
  std::set<llm::Token> end_of_generation{kEog};
  // Decode status by decode call (from 0); others succeed.
  std::map<std::size_t, std::int32_t> decode_status;
  // Called at every sample with its number (from 0), before it answers.
  std::function<void(std::size_t)> on_sample;

  static constexpr llm::Token kEog = 2;

  // --- what happened ---
  std::vector<std::string> calls;
  std::vector<std::string> load_paths;
  std::vector<std::int32_t> load_layers;
  std::vector<std::vector<BatchEntry>> decoded;
  std::vector<std::int32_t> batch_capacities;
  std::vector<std::int32_t> sample_indexes;
  std::vector<llm::SamplerStep> steps;
  std::uint32_t context_requested = 0;
  int live_contexts = 0, live_samplers = 0, live_batches = 0, live_models = 0;

  std::size_t count(const std::string& call) const {
    std::size_t n = 0;
    for (auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  void backend_init() override { calls.push_back("backend_init"); }
  void backend_free() override { calls.push_back("backend_free"); }

  std::expected<llm::LlamaModel*, std::string> load_model(const std::string& path, std::int32_t layers) override {
    calls.push_back("load_model");
    load_paths.push_back(path);
    load_layers.push_back(layers);
    if (load_failure_all) return std::unexpected(*load_failure_all);
    if (auto f = load_failures.find(layers); f != load_failures.end()) return std::unexpected(f->second);
    ++live_models;
    return reinterpret_cast<llm::LlamaModel*>(&model_);
  }
  void free_model(llm::LlamaModel*) override {
    calls.push_back("free_model");
    --live_models;
  }
  std::uint64_t model_size(llm::LlamaModel*) override { return weights; }
  llm::ModelDims model_dims(llm::LlamaModel*) override { return dims; }
  std::expected<std::vector<llm::Token>, std::string> tokenize(llm::LlamaModel*, std::string_view text) override {
    return tokenizer(text);
  }
  bool is_end_of_generation(llm::LlamaModel*, llm::Token t) override { return end_of_generation.contains(t); }
  std::optional<std::string> token_piece(llm::LlamaModel*, llm::Token t) override {
    if (auto p = pieces.find(t); p != pieces.end()) return p->second;
    return std::nullopt;
  }

  std::expected<llm::LlamaContext*, std::string> new_context(llm::LlamaModel*, std::uint32_t n_ctx) override {
    calls.push_back("new_context");
    context_requested = n_ctx;
    if (context_failure) return std::unexpected(*context_failure);
    ++live_contexts;
    return reinterpret_cast<llm::LlamaContext*>(&context_);
  }
  std::uint32_t context_size(llm::LlamaContext*) override { return context_requested; }
  void free_context(llm::LlamaContext*) override {
    calls.push_back("free_context");
    --live_contexts;
  }

  llm::LlamaBatch* new_batch(std::int32_t capacity) override {
    batch_capacities.push_back(capacity);
    ++live_batches;
    batches_.push_back(std::make_unique<std::vector<BatchEntry>>());
    return reinterpret_cast<llm::LlamaBatch*>(batches_.back().get());
  }
  void batch_clear(llm::LlamaBatch* b) override { as_batch(b).clear(); }
  void batch_add(llm::LlamaBatch* b, llm::Token t, std::int32_t pos, bool logits) override {
    as_batch(b).push_back({t, pos, logits});
  }
  void free_batch(llm::LlamaBatch*) override {
    calls.push_back("free_batch");
    --live_batches;
  }
  std::int32_t decode(llm::LlamaContext*, llm::LlamaBatch* b) override {
    const std::size_t n = decoded.size();
    decoded.push_back(as_batch(b));
    if (auto s = decode_status.find(n); s != decode_status.end()) return s->second;
    return 0;
  }

  llm::LlamaSampler* new_sampler_chain(llm::LlamaModel*, const std::vector<llm::SamplerStep>& s) override {
    steps = s;
    ++live_samplers;
    return reinterpret_cast<llm::LlamaSampler*>(&sampler_);
  }
  llm::Token sample(llm::LlamaSampler*, llm::LlamaContext*, std::int32_t index) override {
    const std::size_t n = sample_indexes.size();
    sample_indexes.push_back(index);
    if (on_sample) on_sample(n);
    return n < sampled.size() ? sampled[n] : after_script;
  }
  void free_sampler(llm::LlamaSampler*) override {
    calls.push_back("free_sampler");
    --live_samplers;
  }

 private:
  static std::vector<BatchEntry>& as_batch(llm::LlamaBatch* b) { return *reinterpret_cast<std::vector<BatchEntry>*>(b); }
  int model_ = 0, context_ = 0, sampler_ = 0;
  std::vector<std::unique_ptr<std::vector<BatchEntry>>> batches_;
};

}  // namespace kelvra::testing
