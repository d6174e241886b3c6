#pragma once
// What the language-model step tests share: a temporary data folder with the application state
// (history from it, preferences at their defaults), an event recorder, and the real llama.cpp
// engine on a tiny random model written once per program. The engine's library calls pass
// through a recorder that keeps each call's prompt and ends each answer after a few tokens,
// and the recorder of events gathers each call's answer from its "job-llm-token" events.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app_state/app_state.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "llm/llm_engine.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/forwarding_llama_api.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_gguf.hpp"

namespace kelvra::testing {

// One generation as the engine saw it: the prompt it read and the answer's pieces.
struct LlmCall {
  std::string prompt;
  std::string answer;
};

// Real llama.cpp underneath; every answer ends after `answer_tokens` tokens, and a hook sees
// each sample with the number of its generation (from 0).
class RecordingLlamaApi : public ForwardingLlamaApi {
 public:
  using ForwardingLlamaApi::ForwardingLlamaApi;

  std::size_t answer_tokens = 6;
  std::function<void(std::size_t generation, std::size_t token)> on_token;

  std::expected<std::vector<llm::Token>, std::string> tokenize(llm::LlamaModel* m, std::string_view t) override {
    {
      std::lock_guard lk(mutex_);
      texts_.emplace_back(t);
    }
    return ForwardingLlamaApi::tokenize(m, t);
  }
  llm::LlamaSampler* new_sampler_chain(llm::LlamaModel* m, const std::vector<llm::SamplerStep>& steps) override {
    {
      std::lock_guard lk(mutex_);
      ++generations_;
      in_answer_ = 0;
    }
    return ForwardingLlamaApi::new_sampler_chain(m, steps);
  }
  bool is_end_of_generation(llm::LlamaModel* m, llm::Token t) override {
    std::size_t generation = 0;
    std::size_t n = 0;
    {
      std::lock_guard lk(mutex_);
      generation = generations_ - 1;
      n = ++in_answer_;
    }
    if (on_token) on_token(generation, n);
    return n >= answer_tokens || ForwardingLlamaApi::is_end_of_generation(m, t);
  }

  // Every text the tokenizer was given (prompts and token counts), in order.
  std::vector<std::string> texts() const {
    std::lock_guard lk(mutex_);
    return texts_;
  }
  std::size_t generations() const {
    std::lock_guard lk(mutex_);
    return generations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::size_t generations_ = 0;
  std::size_t in_answer_ = 0;
};

class LlmStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_dir_ = std::filesystem::temp_directory_path() / ("kelvra-llm-steps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(model_dir_);
    std::string error;
    ASSERT_TRUE(write_tiny_llama_gguf(model_file(), 11, error)) << error;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(model_dir_); }
  static std::filesystem::path model_file() { return model_dir_ / "tiny.gguf"; }

  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // llama.cpp and its OpenMP threads are not built for ThreadSanitizer, which cannot follow
    // their synchronisation; these cases run under AddressSanitizer.
    GTEST_SKIP() << "the real language-model engine is not instrumented for ThreadSanitizer";
#endif
    events->set_on_emit([this](std::string_view event, std::string_view payload) {
      if (event != "job-llm-token") return;
      const auto token = nlohmann::json::parse(payload);
      std::lock_guard lk(answers_mutex_);
      while (answers_.size() < api->generations()) answers_.emplace_back();
      if (!answers_.empty()) answers_.back() += token.at("token").get<std::string>();
    });
  }

  void TearDown() override {
    // The engine goes before the next test loads its own (one engine at a time).
    core::lock_or_recover(state->llm_engine)->reset();
  }

  void set_profile(const std::string& profile) { core::lock_or_recover(state->prefs_general)->performance_profile = profile; }

  // The tiny engine in the state's slot, recorded as the given catalogue model.
  void load_engine(const std::string& as_model_id) {
    auto engine = llm::load_engine_with_cpu_fallback(model_file(), 0, {"nuvrel_kelvra::automation::queue", "[QUEUE]", false},
                                                     api);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    *core::lock_or_recover(state->llm_engine) = *engine;
    *core::lock_or_recover(state->llm_loaded_model_id) = as_model_id;
  }

  template <class F>
  auto run(F body) {
    auto joined = core::spawn(std::move(body)).wait();
    EXPECT_TRUE(joined.has_value());
    return std::move(*joined);
  }

  // The prompts of the generations, in order (texts that were only counted are left out).
  std::vector<std::string> prompts(std::string_view starting_with) const {
    std::vector<std::string> out;
    for (auto& t : api->texts()) {
      if (t.starts_with(starting_with)) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> answers() const {
    std::lock_guard lk(answers_mutex_);
    return answers_;
  }

  TempDataRoot root;
  ScopedLogCapture logs;
  std::shared_ptr<app_state::AppState> state = [] {
    app_state::AppStateSources sources;
    sources.history = ::kelvra::state::history_load;
    return app_state::AppState::create(std::move(sources));
  }();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingLlamaApi> api = std::make_shared<RecordingLlamaApi>(llm::llama_cpp_api());

 private:
  static inline std::filesystem::path model_dir_;
  mutable std::mutex answers_mutex_;
  std::vector<std::string> answers_;
};

}  // namespace kelvra::testing
