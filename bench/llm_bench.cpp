// Tokens per second of the engine's generation loop against llama.cpp's own simple loop
// (written here from llama.h: one context, the prompt as one batch, then sample, piece,
// decode one token at a time), on the same tiny random model, prompt, context length,
// sampler chain, seed and thread count (the library's default). Each iteration is a whole
// call: context, prompt, kTokens generated tokens. Times are the process's CPU time (all of
// ggml's threads), which a busy machine disturbs far less than the wall clock; the wall
// clock is reported beside it. The closing line gives the engine's tokens per second as a
// fraction of the loop's: the median of alternated pairs of batches of calls (--pairs=N, 9 by
// default).
// The chunked summary of a transcript too long for the context (summarize_long_transcript:
// the prompt found too long, the transcript mapped in parts, the part summaries answered)
// against llama.cpp's loop on the same texts: the whole prompt tokenised once (to find it too
// long), then each prompt the summary answered tokenised and decoded as one batch with the same
// number of answer tokens generated after it (the random model never ends an answer itself,
// so both cut each answer at kAnswerTokens). Its closing line is the same ratio of processor
// times, the median of alternated pairs.

#include <benchmark/benchmark.h>
#include <llama.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/generation.hpp"
#include "llm/llm_engine.hpp"
#include "llm/summarize.hpp"
#include "support/forwarding_llama_api.hpp"
#include "support/tiny_gguf.hpp"

namespace {

using namespace kelvra;

constexpr std::string_view kPrompt = "the meeting starts at ten thirty and the test is one two three";
constexpr std::size_t kTokens = 256;
constexpr std::uint32_t kSeed = 42;

const std::filesystem::path& model_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("kelvra-llm-bench-" + std::to_string(::getpid()) + ".gguf");
    std::string error;
    if (!testing::write_tiny_llama_gguf(p, 7, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

constexpr std::size_t kAnswerTokens = 32;

// The forwarding API that, for the chunked summary, ends every answer after kAnswerTokens
// tokens and keeps, in order, each text tokenised, marking those a generation decoded (the
// text tokenised last before a context's first decode).
class SummaryApi : public testing::ForwardingLlamaApi {
 public:
  using ForwardingLlamaApi::ForwardingLlamaApi;
  struct Text {
    std::string text;
    bool answered = false;
  };
  std::vector<Text> texts;
  bool recording = false;

  std::expected<llm::LlamaContext*, std::string> new_context(llm::LlamaModel* m, std::uint32_t n) override {
    sampled_in_answer_ = 0;
    fresh_context_ = true;
    return ForwardingLlamaApi::new_context(m, n);
  }
  std::expected<std::vector<llm::Token>, std::string> tokenize(llm::LlamaModel* m, std::string_view t) override {
    if (recording) texts.push_back({std::string(t)});
    return ForwardingLlamaApi::tokenize(m, t);
  }
  std::int32_t decode(llm::LlamaContext* c, llm::LlamaBatch* b) override {
    if (fresh_context_ && recording && !texts.empty()) texts.back().answered = true;
    fresh_context_ = false;
    return ForwardingLlamaApi::decode(c, b);
  }
  // Whether answers end after kAnswerTokens tokens (the chunked summary's runs).
  bool cut_answers = false;
  bool is_end_of_generation(llm::LlamaModel* m, llm::Token t) override {
    if (cut_answers) return ++sampled_in_answer_ > kAnswerTokens;
    return ForwardingLlamaApi::is_end_of_generation(m, t);
  }

 private:
  std::size_t sampled_in_answer_ = 0;
  bool fresh_context_ = false;
};

struct Engine {
  std::shared_ptr<SummaryApi> api = std::make_shared<SummaryApi>(llm::llama_cpp_api());
  std::shared_ptr<llm::LlmEngine> engine;
  Engine() {
    api->fixed_seed = kSeed;
    auto e = llm::LlmEngine::create(model_path(), 0, api);
    if (!e) {
      fprintf(stderr, "%s\n", e.error().c_str());
      std::abort();
    }
    engine = *e;
  }
};
Engine& engine() {
  static Engine e;
  return e;
}

double process_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One call of the engine's generation: tokens sampled; 0 after an error (in `error`).
std::size_t engine_call(std::string& error) {
  Engine& e = engine();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  e.api->on_sample = [&](std::size_t n, llm::Token) {
    if (n + 1 == kTokens) cancel->store(true);
  };
  e.api->sampled.clear();
  std::string out;
  auto r = e.engine->generate(kPrompt, out, cancel);
  e.api->on_sample = nullptr;
  if (!r) {
    error = r.error();
    return 0;
  }
  benchmark::DoNotOptimize(out);
  return e.api->sampled.size();
}

// The anchor: the library's plain generation loop, its model loaded once.
class SimpleLoop {
 public:
  SimpleLoop() : n_ctx_(llm::choose_context_size(*engine().engine)) {
    model_ = llama_model_load_from_file(model_path().c_str(), llama_model_default_params());
    if (model_ == nullptr) return;
    vocab_ = llama_model_get_vocab(model_);
    prompt_.resize(kPrompt.size() + 2);
    const int n = llama_tokenize(vocab_, kPrompt.data(), static_cast<int32_t>(kPrompt.size()), prompt_.data(),
                                 static_cast<int32_t>(prompt_.size()), true, true);
    prompt_.resize(static_cast<std::size_t>(std::max(n, 0)));
  }
  ~SimpleLoop() {
    if (model_ != nullptr) llama_model_free(model_);
  }
  SimpleLoop(const SimpleLoop&) = delete;
  SimpleLoop& operator=(const SimpleLoop&) = delete;

  // One whole call: context, prompt, kTokens generated tokens; tokens sampled, 0 after an
  // error (in `error`).
  std::size_t call(std::string& error) {
    if (model_ == nullptr || prompt_.empty()) {
      error = "the library did not load the model";
      return 0;
    }
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = n_ctx_;
    llama_context* ctx = llama_init_from_model(model_, cparams);
    llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
    sparams.no_perf = false;
    llama_sampler* smpl = llama_sampler_chain_init(sparams);
    llama_sampler_chain_add(smpl, llama_sampler_init_temp(0.7f));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_p(0.9f, 1));
    llama_sampler_chain_add(smpl, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.1f, 0.0f, 0.0f));
    llama_sampler_chain_add(smpl, llama_sampler_init_dist(kSeed));

    std::string out;
    std::size_t generated = 0;
    llama_batch batch = llama_batch_get_one(prompt_.data(), static_cast<int32_t>(prompt_.size()));
    llama_token token = 0;
    for (std::size_t i = 0; i < kTokens; ++i) {
      if (llama_decode(ctx, batch) != 0) {
        error = "decode failed";
        generated = 0;
        break;
      }
      token = llama_sampler_sample(smpl, ctx, -1);
      ++generated;
      if (llama_vocab_is_eog(vocab_, token)) break;
      char buf[128];
      const int n = llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, true);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      batch = llama_batch_get_one(&token, 1);
    }
    // The engine decodes its last token too before it sees the flag.
    if (generated > 0) llama_decode(ctx, batch);
    benchmark::DoNotOptimize(out);
    llama_sampler_free(smpl);
    llama_free(ctx);
    return generated;
  }

 private:
  std::uint32_t n_ctx_;
  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  std::vector<llama_token> prompt_;
};

void BM_EngineGeneration(benchmark::State& state) {
  std::size_t generated = 0;
  std::string error;
  for (auto _ : state) {
    const std::size_t n = engine_call(error);
    if (n == 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    generated += n;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineGeneration)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_LlamaSimpleLoop(benchmark::State& state) {
  SimpleLoop loop;
  std::size_t generated = 0;
  std::string error;
  for (auto _ : state) {
    const std::size_t n = loop.call(error);
    if (n == 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    generated += n;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LlamaSimpleLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Tokens per second of processor time of a batch of `calls` calls of one side; negative after
// an error.
template <class Call>
double batch_tokens_per_second(int calls, Call&& call) {
  std::string error;
  std::size_t generated = 0;
  const double start = process_seconds();
  for (int i = 0; i < calls; ++i) {
    const std::size_t n = call(error);
    if (n == 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return -1;
    }
    generated += n;
  }
  const double took = process_seconds() - start;
  return took > 0 ? static_cast<double>(generated) / took : -1;
}

// The closing ratio: alternated pairs of batches (engine then loop, loop then engine), each
// pair back to back so that both sides see the same load; the median of the pairs' ratios.
bool print_paired_ratio(int pairs, int calls) {
  SimpleLoop loop;
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    const auto engine_side = [&] { return batch_tokens_per_second(calls, engine_call); };
    const auto loop_side = [&] { return batch_tokens_per_second(calls, [&](std::string& e) { return loop.call(e); }); };
    double ours = 0, anchor = 0;
    if (i % 2 == 0) {
      ours = engine_side();
      anchor = loop_side();
    } else {
      anchor = loop_side();
      ours = engine_side();
    }
    if (ours <= 0 || anchor <= 0) return false;
    ratios.push_back(ours / anchor);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("engine tokens per second / the library's simple loop: %.3f (median of %d alternated pairs of %d calls "
              "each)\n",
              ratios[ratios.size() / 2], pairs, calls);
  return true;
}

// ---- the chunked summary ----

constexpr std::string_view kSummaryTemplate = "Summarize the meeting: {{text}}";
constexpr std::string_view kSummarySystem = "You summarize meetings.";

// A transcript a little longer than the context, in tokens: two parts.
const std::string& long_transcript() {
  static const std::string text = [] {
    static constexpr std::string_view kWords[] = {"the", "meeting", "starts", "at", "ten", "thirty", "and", "the",
                                                  "test", "is", "one", "two", "three", "four", "five", "hello",
                                                  "world", "we", "ship", "the", "fixes", "first", "okay", "then"};
    std::string out;
    for (std::size_t i = 0; out.size() < 160'000; ++i) {
      if (!out.empty()) out += i % 17 == 0 ? "\n" : " ";
      out += kWords[(i * 7 + i / 5) % std::size(kWords)];
    }
    return out;
  }();
  return text;
}

// One chunked summary; false after an error (in `error`).
bool summary_call(std::string& error) {
  Engine& e = engine();
  llm::StreamingContext stream;
  e.api->cut_answers = true;
  auto done = llm::summarize_long_transcript(*e.engine, long_transcript(), kSummaryTemplate, kSummarySystem,
                                             llm::ChatFormat::ChatML, nullptr, stream, {});
  e.api->cut_answers = false;
  if (!done) error = done.error();
  return done.has_value();
}

// The anchor: llama.cpp's loop over the prompts of one summary, recorded from a first run.
class SummaryLoop {
 public:
  SummaryLoop() : n_ctx_(llm::choose_context_size(*engine().engine)) {
    model_ = llama_model_load_from_file(model_path().c_str(), llama_model_default_params());
    if (model_ != nullptr) vocab_ = llama_model_get_vocab(model_);
    auto& api = *engine().api;
    api.texts.clear();
    api.recording = true;
    std::string error;
    if (!summary_call(error)) std::fprintf(stderr, "%s\n", error.c_str());
    api.recording = false;
    // What a plain loop tokenises: the whole prompt once (to find it too long) and each
    // prompt it answers.
    for (std::size_t i = 0; i < api.texts.size(); ++i) {
      if (i == 0 || api.texts[i].answered) texts_.push_back(api.texts[i]);
    }
  }
  ~SummaryLoop() {
    if (model_ != nullptr) llama_model_free(model_);
  }
  SummaryLoop(const SummaryLoop&) = delete;
  SummaryLoop& operator=(const SummaryLoop&) = delete;

  std::size_t answered() const {
    return static_cast<std::size_t>(std::count_if(texts_.begin(), texts_.end(), [](const auto& t) { return t.answered; }));
  }

  // One whole run; false after an error (in `error`).
  bool call(std::string& error) {
    if (model_ == nullptr || answered() == 0) {
      error = "the library did not load the model, or the summary answered nothing";
      return false;
    }
    for (const auto& t : texts_) {
      std::vector<llama_token> tokens(t.text.size() + 2);
      const int n = llama_tokenize(vocab_, t.text.data(), static_cast<int32_t>(t.text.size()), tokens.data(),
                                   static_cast<int32_t>(tokens.size()), true, true);
      if (n <= 0) {
        error = "tokenisation failed";
        return false;
      }
      tokens.resize(static_cast<std::size_t>(n));
      if (t.answered && !answer(tokens)) {
        error = "decode failed";
        return false;
      }
    }
    return true;
  }

 private:
  bool answer(std::vector<llama_token>& prompt) {
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = n_ctx_;
    cparams.n_batch = n_ctx_;  // the prompt as one batch
    llama_context* ctx = llama_init_from_model(model_, cparams);
    llama_sampler* smpl = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(smpl, llama_sampler_init_temp(0.7f));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_p(0.9f, 1));
    llama_sampler_chain_add(smpl, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.1f, 0.0f, 0.0f));
    llama_sampler_chain_add(smpl, llama_sampler_init_dist(kSeed));
    bool ok = true;
    std::string out;
    llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    llama_token token = 0;
    for (std::size_t i = 0; ok; ++i) {
      if (llama_decode(ctx, batch) != 0) ok = false;
      token = llama_sampler_sample(smpl, ctx, -1);
      if (i == kAnswerTokens) break;
      char buf[128];
      const int n = llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, true);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      batch = llama_batch_get_one(&token, 1);
    }
    benchmark::DoNotOptimize(out);
    llama_sampler_free(smpl);
    llama_free(ctx);
    return ok;
  }

  std::uint32_t n_ctx_;
  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  std::vector<SummaryApi::Text> texts_;
};

void BM_ChunkedSummary(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!summary_call(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ChunkedSummary)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(2);

void BM_LlamaSummaryLoop(benchmark::State& state) {
  SummaryLoop loop;
  std::string error;
  for (auto _ : state) {
    if (!loop.call(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_LlamaSummaryLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(2);

// The summary's closing ratio: the loop's processor time over the summary's, alternated pairs.
bool print_summary_ratio(int pairs) {
  SummaryLoop loop;
  std::vector<double> ratios;
  std::string error;
  for (int i = 0; i < pairs; ++i) {
    double ours = 0, anchor = 0;
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == (i % 2 == 0);
      const double start = process_seconds();
      const bool ok = ours_now ? summary_call(error) : loop.call(error);
      if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      (ours_now ? ours : anchor) = process_seconds() - start;
    }
    if (ours > 0) ratios.push_back(anchor / ours);
  }
  if (ratios.empty()) return false;
  std::sort(ratios.begin(), ratios.end());
  std::printf("chunked summary (%zu bytes, %zu prompts answered) speed / llama.cpp's loop on the same prompts: %.3f "
              "(median of %d alternated pairs; goal >= 1.0)\n",
              long_transcript().size(), loop.answered(), ratios[ratios.size() / 2], pairs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 9);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const bool paired = print_paired_ratio(pairs, 4);
  const bool summary_paired = print_summary_ratio(std::max(1, pairs / 2));
  engine().engine.reset();
  std::filesystem::remove(model_path());
  benchmark::Shutdown();
  return paired && summary_paired ? 0 : 1;
}
