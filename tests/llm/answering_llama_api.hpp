#pragma once
// A scripted LlamaApi that answers each generation from its prompt: `answer` is called with
// the prompt text of every generation, and the sampler then picks one token per byte of the
// answer, each giving that byte as its piece, and the end-of-generation token after them.
// Texts are tokenised one token per byte. The prompts of all generations are kept in order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_llama_api.hpp"

namespace kelvra::testing {

class AnsweringLlamaApi : public ScriptedLlamaApi {
 public:
  static constexpr llm::Token kByteBase = 1000;

  std::function<std::string(const std::string&)> answer = [](const std::string&) { return std::string("ok"); };
  // Called before each answer token is sampled, with the number of tokens sampled in all
  // generations so far.
  std::function<void(std::size_t)> before_token;

  std::vector<std::string> prompts() const {
    std::lock_guard lk(mutex_);
    return prompts_;
  }

  std::expected<llm::LlamaContext*, std::string> new_context(llm::LlamaModel* m, std::uint32_t n_ctx) override {
    {
      std::lock_guard lk(mutex_);
      prompt_pending_ = true;
    }
    return ScriptedLlamaApi::new_context(m, n_ctx);
  }

  std::expected<std::vector<llm::Token>, std::string> tokenize(llm::LlamaModel* m, std::string_view text) override {
    {
      std::lock_guard lk(mutex_);
      last_tokenized_.assign(text);
      if (prompt_pending_) take_prompt(last_tokenized_);
    }
    return ScriptedLlamaApi::tokenize(m, text);
  }

  // A generation from tokens made before its context (by a caller that counted them first)
  // has the text last tokenised as its prompt.
  std::int32_t decode(llm::LlamaContext* c, llm::LlamaBatch* b) override {
    {
      std::lock_guard lk(mutex_);
      if (prompt_pending_) take_prompt(last_tokenized_);
    }
    return ScriptedLlamaApi::decode(c, b);
  }

  std::optional<std::string> token_piece(llm::LlamaModel*, llm::Token t) override {
    if (t >= kByteBase && t < kByteBase + 256) return std::string(1, static_cast<char>(t - kByteBase));
    return std::nullopt;
  }

  llm::Token sample(llm::LlamaSampler*, llm::LlamaContext*, std::int32_t) override {
    std::size_t total = 0;
    {
      std::lock_guard lk(mutex_);
      total = sampled_total_++;
    }
    if (before_token) before_token(total);
    std::lock_guard lk(mutex_);
    return next_ < queue_.size() ? queue_[next_++] : kEog;
  }

 private:
  // The prompt of the generation whose context was made last; the caller holds the lock.
  void take_prompt(const std::string& text) {
    prompt_pending_ = false;
    prompts_.push_back(text);
    const std::string reply = answer(prompts_.back());
    queue_.clear();
    for (unsigned char c : reply) queue_.push_back(kByteBase + c);
    next_ = 0;
  }

  mutable std::mutex mutex_;
  bool prompt_pending_ = false;
  std::string last_tokenized_;
  std::vector<std::string> prompts_;
  std::vector<llm::Token> queue_;
  std::size_t next_ = 0;
  std::size_t sampled_total_ = 0;
};

}  // namespace kelvra::testing
