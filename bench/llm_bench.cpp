// Tokens per second of the engine's generation loop against llama.cpp's own simple loop
// (written here from llama.h: one context, the prompt as one batch, then sample, piece,
// decode one token at a time), on the same tiny random model, prompt, context length,
// sampler chain, seed and thread count (the library's default). Each iteration is a whole
// call: context, prompt, kTokens generated tokens. Times are the process's CPU time (all of
// ggml's threads), which a busy machine disturbs far less than the wall clock; the wall
// clock is reported beside it. The closing line gives the engine's tokens per second as a
// fraction of the loop's: the median of alternated pairs of batches of calls (--pairs=N, 9 by
// default).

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
#include "llm/generation.hpp"
#include "llm/llm_engine.hpp"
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

struct Engine {
  std::shared_ptr<testing::ForwardingLlamaApi> api = std::make_shared<testing::ForwardingLlamaApi>(llm::llama_cpp_api());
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

}  // namespace

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 9);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const bool paired = print_paired_ratio(pairs, 4);
  engine().engine.reset();
  std::filesystem::remove(model_path());
  benchmark::Shutdown();
  return paired ? 0 : 1;
}
