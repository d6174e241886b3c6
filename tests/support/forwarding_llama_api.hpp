/*
 * Calls go straight through to the wrapped object, except that decoding is counted, sampling is
 * recorded and reported, and building a sampler chain may rewrite its seeds. The public fields are
 * both the test's controls and its results, and no lock guards them: set them before generation
 * starts and read them once the generating thread has finished. Models, contexts, batches and
 * samplers are the inner object's own pointers, handed out unwrapped.
 */
#pragma once
// A LlamaApi that passes every call to another one (the real library) and lets a test or a
// benchmark watch and steer it: the random choice's seed fixed, the sampled tokens recorded,
// a hook at every sample (to raise a cancellation flag), decodes counted.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "llm/llama_api.hpp"

namespace kelvra::testing {

class ForwardingLlamaApi : public llm::LlamaApi {
 public:
  explicit ForwardingLlamaApi(std::shared_ptr<llm::LlamaApi> inner) : inner_(std::move(inner)) {}

  // Read when a sampler chain is built, so a chain that already exists keeps its seed. When empty,
  // the caller's seeds pass through.
  std::optional<std::uint32_t> fixed_seed;
  // Called after each sample with its number (from 0) and the token.
  std::function<void(std::size_t, llm::Token)> on_sample;
  // Nothing here clears this, so numbering runs on across generations: after one of 5 tokens, the
  // next begins at number 5.
  std::vector<llm::Token> sampled;
  std::size_t decodes = 0;

  void backend_init() override { inner_->backend_init(); }
  void backend_free() override { inner_->backend_free(); }
  std::expected<llm::LlamaModel*, std::string> load_model(const std::string& p, std::int32_t n) override {
    return inner_->load_model(p, n);
  }
  void free_model(llm::LlamaModel* m) override { inner_->free_model(m); }
  std::uint64_t model_size(llm::LlamaModel* m) override { return inner_->model_size(m); }
  llm::ModelDims model_dims(llm::LlamaModel* m) override { return inner_->model_dims(m); }
  std::expected<std::vector<llm::Token>, std::string> tokenize(llm::LlamaModel* m, std::string_view t) override {
    return inner_->tokenize(m, t);
  }
  bool is_end_of_generation(llm::LlamaModel* m, llm::Token t) override { return inner_->is_end_of_generation(m, t); }
  std::optional<std::string> token_piece(llm::LlamaModel* m, llm::Token t) override { return inner_->token_piece(m, t); }
  std::expected<llm::LlamaContext*, std::string> new_context(llm::LlamaModel* m, std::uint32_t n) override {
    return inner_->new_context(m, n);
  }
  std::uint32_t context_size(llm::LlamaContext* c) override { return inner_->context_size(c); }
  void free_context(llm::LlamaContext* c) override { inner_->free_context(c); }
  llm::LlamaBatch* new_batch(std::int32_t n) override { return inner_->new_batch(n); }
  void batch_clear(llm::LlamaBatch* b) override { inner_->batch_clear(b); }
  void batch_add(llm::LlamaBatch* b, llm::Token t, std::int32_t pos, bool logits) override {
    inner_->batch_add(b, t, pos, logits);
  }
  void free_batch(llm::LlamaBatch* b) override { inner_->free_batch(b); }
  std::int32_t decode(llm::LlamaContext* c, llm::LlamaBatch* b) override {
    // Counted before the call, so failed decodes are included.
    ++decodes;
    return inner_->decode(c, b);
  }
  llm::LlamaSampler* new_sampler_chain(llm::LlamaModel* m, const std::vector<llm::SamplerStep>& steps) override {
    // The caller's steps are const, so seeds are changed in a copy; steps of other kinds pass
    // unchanged.
    std::vector<llm::SamplerStep> s = steps;
    if (fixed_seed) {
      for (auto& step : s) {
        if (auto* d = std::get_if<llm::DistStep>(&step)) d->seed = *fixed_seed;
      }
    }
    return inner_->new_sampler_chain(m, s);
  }
  llm::Token sample(llm::LlamaSampler* s, llm::LlamaContext* c, std::int32_t index) override {
    const llm::Token t = inner_->sample(s, c, index);
    sampled.push_back(t);
    // Runs before the caller gets the token, so a flag raised in the hook is already set when
    // sampling returns.
    if (on_sample) on_sample(sampled.size() - 1, t);
    return t;
  }
  void free_sampler(llm::LlamaSampler* s) override { inner_->free_sampler(s); }

 private:
  std::shared_ptr<llm::LlamaApi> inner_;
};

}  // namespace kelvra::testing
