// Tokens per second of the engine's generation loop against llama.cpp's own simple loop
// (written here from llama.h: one context, the prompt as one batch, then sample, piece,
// decode one token at a time), on the same tiny random model, prompt, context length,
// sampler chain, seed and thread count (the library's default). Each iteration is a whole
// call: context, prompt, kTokens generated tokens. Times are the process's CPU time (all of
// ggml's threads), which a busy machine disturbs far less than the wall clock; the wall
// clock is reported beside it.

#include <benchmark/benchmark.h>
#include <llama.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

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

// Tokens per second of processor time (the process's: all of ggml's threads), of each side,
// for the closing ratio.
double g_engine_tps = 0;
double g_llama_tps = 0;

double process_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_EngineGeneration(benchmark::State& state) {
  Engine& e = engine();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  e.api->on_sample = [&](std::size_t n, llm::Token) {
    if (n + 1 == kTokens) cancel->store(true);
  };
  std::size_t generated = 0;
  const double start = process_seconds();
  for (auto _ : state) {
    cancel->store(false);
    e.api->sampled.clear();
    std::string out;
    auto r = e.engine->generate(kPrompt, out, cancel);
    if (!r) state.SkipWithError(r.error().c_str());
    generated += e.api->sampled.size();
    benchmark::DoNotOptimize(out);
  }
  if (const double took = process_seconds() - start; took > 0) g_engine_tps = static_cast<double>(generated) / took;
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineGeneration)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The anchor: the library's plain generation loop.
void BM_LlamaSimpleLoop(benchmark::State& state) {
  const std::uint32_t n_ctx = llm::choose_context_size(*engine().engine);
  llama_model* model = llama_model_load_from_file(model_path().c_str(), llama_model_default_params());
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> prompt(kPrompt.size() + 2);
  const int n_prompt = llama_tokenize(vocab, kPrompt.data(), static_cast<int32_t>(kPrompt.size()), prompt.data(),
                                      static_cast<int32_t>(prompt.size()), true, true);
  prompt.resize(static_cast<std::size_t>(n_prompt));
  std::size_t generated = 0;
  const double start = process_seconds();
  for (auto _ : state) {
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = n_ctx;
    llama_context* ctx = llama_init_from_model(model, cparams);
    llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
    sparams.no_perf = false;
    llama_sampler* smpl = llama_sampler_chain_init(sparams);
    llama_sampler_chain_add(smpl, llama_sampler_init_temp(0.7f));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_k(40));
    llama_sampler_chain_add(smpl, llama_sampler_init_top_p(0.9f, 1));
    llama_sampler_chain_add(smpl, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 64, 1.1f, 0.0f, 0.0f));
    llama_sampler_chain_add(smpl, llama_sampler_init_dist(kSeed));

    std::string out;
    llama_batch batch = llama_batch_get_one(prompt.data(), n_prompt);
    llama_token token = 0;
    for (std::size_t i = 0; i < kTokens; ++i) {
      if (llama_decode(ctx, batch) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
      token = llama_sampler_sample(smpl, ctx, -1);
      ++generated;
      if (llama_vocab_is_eog(vocab, token)) break;
      char buf[128];
      const int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      batch = llama_batch_get_one(&token, 1);
    }
    // The engine decodes its last token too before it sees the flag.
    llama_decode(ctx, batch);
    benchmark::DoNotOptimize(out);
    llama_sampler_free(smpl);
    llama_free(ctx);
  }
  if (const double took = process_seconds() - start; took > 0) g_llama_tps = static_cast<double>(generated) / took;
  llama_model_free(model);
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LlamaSimpleLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_engine_tps > 0 && g_llama_tps > 0)
    std::printf("engine tokens per second / the library's simple loop: %.3f\n", g_engine_tps / g_llama_tps);
  engine().engine.reset();
  std::filesystem::remove(model_path());
  benchmark::Shutdown();
  return 0;
}
