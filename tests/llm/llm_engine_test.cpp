/*
 * Checks how an engine is created, shared, refused and torn down, how its context size is picked,
 * and how loading retries without the GPU. Most engine tests pass a scripted table of library
 * calls that records what was called and fails on request; the LlamaCppApi tests use the real
 * table with a library that cannot be opened. The backend is a state of the whole process that one
 * engine at a time may hold, so a test must let its engines go before the next one starts.
 */
#include "llm/llm_engine.hpp"

#include <gtest/gtest.h>

#include "platform/shared_library.hpp"
#include "support/capture_log.hpp"
#include "support/scripted_llama_api.hpp"

namespace kelvra::llm {
namespace {

using testing::ScopedLogCapture;
using testing::ScriptedLlamaApi;

constexpr std::uint64_t kGiB = 1073741824ULL;

// Dimensions with a key-value cache of 4 bytes per token (head width 1, one layer, one
// key-value head: 460 / 100), so that a budget of 4 × q bytes gives the quotient q.
constexpr ModelDims kFourBytesPerToken{1, 1, 1, 1};
// Total memory that leaves the quotient q with no weights: 4 GiB reserve + 2 × 4 × q.
constexpr std::uint64_t memory_for_quotient(std::uint64_t q) { return 4 * kGiB + 8 * q; }

TEST(ContextSize, FollowsTheMachinesMemoryAndTheModel) {
  // Bytes per token for these dimensions: head width 2560 / 32 = 80, times 8 key-value heads and
  // 36 layers = 23040, times 460 / 100 = 105984. On 8 GiB, less the 4 GiB reserve and the weights,
  // 1794967296 bytes remain; half of that over 105984 is 8468, which rounds down to a multiple of
  // 1024: 8192.
  const ModelDims worked{2560, 36, 32, 8};
  struct Case {
    const char* name;
    std::uint64_t total;
    std::uint64_t weights;
    ModelDims dims;
    std::uint32_t expected;
  } cases[] = {
      {"worked example, 8 GiB", 8 * kGiB, 2500000000ULL, worked, 8192},
      {"16 GiB", 16 * kGiB, 2500000000ULL, worked, 32768},
      {"4 GiB: nothing spare", 4 * kGiB, 2500000000ULL, worked, 4096},
      {"quotient 5119", memory_for_quotient(5119), 0, kFourBytesPerToken, 4096},
      {"quotient 5120", memory_for_quotient(5120), 0, kFourBytesPerToken, 5120},
      {"quotient 6143 rounds down", memory_for_quotient(6143), 0, kFourBytesPerToken, 5120},
      {"quotient 40000", memory_for_quotient(40000), 0, kFourBytesPerToken, 32768},
      {"quotient beyond 32 bits does not wrap", 4 * kGiB + 8 * (1ULL << 32) + 8 * 5000, 0, kFourBytesPerToken, 32768},
      {"no layers", 8 * kGiB, 0, {2560, 0, 32, 8}, 32768},
      {"0 heads count as 1", memory_for_quotient(8192), 0, {1, 1, 0, 0}, 8192},
      {"weights near the 64-bit limit", 8 * kGiB, ~0ULL - 5, worked, 4096},
  };
  for (const auto& c : cases) {
    // The result stays within 4096 and 32768. In the case beyond 32 bits the quotient is 2^32 +
    // 5000, and cutting it to 32 bits before applying the limits would leave 5000 and so 4096. In
    // the last case, adding the reserve to the weights in 64 bits would wrap to just under 4 GiB
    // and make memory look free.
    EXPECT_EQ(context_size_for(c.total, c.weights, c.dims), c.expected) << c.name;
  }
}

TEST(ContextSize, LogsOnlyWhenItComputed) {
  ScopedLogCapture log;
  // With a total of 0, or a cache of 0 bytes per token, there is nothing to divide: the upper
  // limit is returned and no line is written.
  EXPECT_EQ(context_size_for(0, 2500000000ULL, {2560, 36, 32, 8}), 32768u);
  EXPECT_EQ(context_size_for(8 * kGiB, 0, {0, 36, 32, 8}), 32768u);  // kv below 100
  EXPECT_TRUE(log.matching("[LLM] Context size").empty());

  EXPECT_EQ(context_size_for(8 * kGiB, 2500000000ULL, {2560, 36, 32, 8}), 8192u);
  const auto lines = log.matching("[LLM] Context size");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "nuvrel_kelvra::llm::engine");
  // Sizes are in units of 1048576 bytes, rounded down: 2500000000 / 1048576 gives 2384.
  EXPECT_EQ(lines[0].message, "[LLM] Context size: 8192 (total RAM 8192 MB, weights 2384 MB, ~105984 B/token KV)");
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedLlamaApi> api = std::make_shared<ScriptedLlamaApi>();
  // Runs after the test body, when its local engines are already destroyed. A backend still up
  // here means something kept an engine alive, and the next create would be refused.
  void TearDown() override { EXPECT_FALSE(llama_backend_initialized()); }
};

TEST_F(EngineTest, ContextSizeOfAnEngineReadsItsModel) {
  api->weights = 2500000000ULL;
  api->dims = {2560, 36, 32, 8};
  auto engine = LlmEngine::create("/models/m.gguf", 0, api);
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(choose_context_size(**engine, 8 * kGiB), 8192u);
  EXPECT_EQ(choose_context_size(**engine, 0), 32768u);
  // Without a total the function goes by this machine's memory, so only the limits can be checked.
  const std::uint32_t here = choose_context_size(**engine);
  EXPECT_GE(here, 4096u);
  EXPECT_LE(here, 32768u);
}

TEST_F(EngineTest, CountTokensFallsBackToAThirdOfTheBytes) {
  auto engine = LlmEngine::create("/models/m.gguf", 0, api);
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(count_tokens(**engine, "hello"), 5u);  // one token per byte

  api->tokenizer = [](std::string_view) { return std::expected<std::vector<Token>, std::string>(std::unexpected("NUL")); };
  // The fallback rounds up: 10 bytes give 4 and 9 bytes give 3, as (n + 2) / 3 does. The explicit
  // lengths keep the zero byte and what follows it in the count.
  EXPECT_EQ(count_tokens(**engine, std::string("abcd\0efghi", 10)), 4u);
  EXPECT_EQ(count_tokens(**engine, std::string("abc\0efghi", 9)), 3u);
  EXPECT_EQ(count_tokens(**engine, ""), 0u);
}

TEST_F(EngineTest, CreatesLoadsAndFreesBackendFirstThenModel) {
  ScopedLogCapture log;
  {
    auto engine = LlmEngine::create("/models/m.gguf", 12, api);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_TRUE(llama_backend_initialized());
    EXPECT_EQ(api->calls, (std::vector<std::string>{"backend_init", "load_model"}));
    EXPECT_EQ(api->load_paths, std::vector<std::string>{"/models/m.gguf"});
    EXPECT_EQ(api->load_layers, std::vector<std::int32_t>{12});
    ASSERT_EQ(log.matching("n_gpu_layers").size(), 1u);
    EXPECT_EQ(log.matching("n_gpu_layers")[0].message, "[LLM] Setting n_gpu_layers = 12");
    // Cleared so that the list checked after the block holds only the calls made while the engine
    // is destroyed.
    api->calls.clear();
  }
  EXPECT_EQ(api->calls, (std::vector<std::string>{"backend_free", "free_model"}));
  EXPECT_EQ(api->live_models, 0);
}

TEST_F(EngineTest, ASecondEngineWhileOneLivesIsRefused) {
  auto first = LlmEngine::create("/models/a.gguf", 0, api);
  ASSERT_TRUE(first.has_value());
  // The second engine gets a table of its own: its empty call list shows that the refusal comes
  // before any library call.
  auto other_api = std::make_shared<ScriptedLlamaApi>();
  auto second = LlmEngine::create("/models/b.gguf", 0, other_api);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Failed to initialize llama.cpp backend: BackendAlreadyInitialized");
  EXPECT_TRUE(other_api->calls.empty());
  EXPECT_TRUE(llama_backend_initialized());

  // A generation's share keeps the engine (and so the backend) alive after the slot lets go.
  std::shared_ptr<LlmEngine> share = *first;
  // Empties the shared pointer inside the expected, not the expected itself; share is then the
  // only owner left.
  first->reset();
  EXPECT_TRUE(llama_backend_initialized());
  // The last owner goes and the backend is freed, so the arguments refused above now work.
  share.reset();
  auto third = LlmEngine::create("/models/b.gguf", 0, other_api);
  EXPECT_TRUE(third.has_value());
}

TEST_F(EngineTest, FailedCreationsShutTheBackendDown) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<std::string> load_failure;
    std::string expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"path not UTF-8", std::filesystem::path(std::string("/models/\xff\xfe.gguf")), std::nullopt, "Invalid model path",
       {"backend_init", "backend_free"}},
      {"load fails", "/models/m.gguf", "file is truncated", "Failed to load model from /models/m.gguf: file is truncated",
       {"backend_init", "load_model", "backend_free"}},
  };
  for (const auto& c : cases) {
    auto scripted = std::make_shared<ScriptedLlamaApi>();
    scripted->load_failure_all = c.load_failure;
    auto engine = LlmEngine::create(c.path, 0, scripted);
    ASSERT_FALSE(engine.has_value()) << c.name;
    EXPECT_EQ(engine.error(), c.expected) << c.name;
    // The bad path is found only after backend_init, so both failures have to undo it. No
    // free_model appears, as no model was loaded.
    EXPECT_EQ(scripted->calls, c.calls) << c.name;
    EXPECT_FALSE(llama_backend_initialized()) << c.name;
  }
}

TEST_F(EngineTest, LayerCountsAboveTheSignedRangeAreCapped) {
  // The count goes from unsigned to signed 32 bits. 2147483648 converted directly would turn
  // negative, so values above 2147483647 are passed as 2147483647.
  for (auto [given, passed] : std::vector<std::pair<std::uint32_t, std::int32_t>>{
           {0, 0}, {99, 99}, {2147483647u, 2147483647}, {2147483648u, 2147483647}, {4294967295u, 2147483647}}) {
    auto scripted = std::make_shared<ScriptedLlamaApi>();
    auto engine = LlmEngine::create("/m.gguf", given, scripted);
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(scripted->load_layers, std::vector<std::int32_t>{passed}) << given;
  }
}

TEST_F(EngineTest, GpuFailureFallsBackToTheCpu) {
  ScopedLogCapture log;
  // Failures are keyed by layer count: the attempt with 99 fails and the retry with 0 succeeds.
  api->load_failures[99] = "no GPU memory";
  auto engine = load_engine_with_cpu_fallback("/m.gguf", 99, {"nuvrel_kelvra::commands::llm", "[LLM]", true}, api);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(api->load_layers, (std::vector<std::int32_t>{99, 0}));
  const auto fallback = log.matching("GPU init failed");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].target, "nuvrel_kelvra::commands::llm");
  EXPECT_EQ(fallback[0].message, "[LLM] GPU init failed (gpu_layers=99), falling back to CPU (gpu_layers=0)");
  // The failed GPU attempt is timed as well as the retry. The two patterns do not overlap, since
  // the retry's line has "CPU fallback" between the tag and LlmEngine.
  EXPECT_EQ(log.matching("[LLM] LlmEngine::new took ").size(), 1u);
  EXPECT_EQ(log.matching("[LLM] CPU fallback LlmEngine::new took ").size(), 1u);
  EXPECT_TRUE(log.matching("no GPU memory").empty());  // the first error is dropped
}

TEST_F(EngineTest, FallbackOutcomes) {
  struct Case {
    const char* name;
    std::uint32_t layers;
    std::map<std::int32_t, std::string> failures;
    // Layer counts passed to load_model, in order. A request for 0 is already the CPU, so its
    // failure is not retried.
    std::vector<std::int32_t> attempts;
    std::optional<std::string> error;
  } cases[] = {
      {"GPU works", 99, {}, {99}, std::nullopt},
      {"0 layers fail at once", 0, {{0, "bad file"}}, {0}, "Failed to load model from /m.gguf: bad file"},
      {"both fail: the CPU error", 20, {{20, "gpu"}, {0, "cpu"}}, {20, 0}, "Failed to load model from /m.gguf: cpu"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    auto scripted = std::make_shared<ScriptedLlamaApi>();
    scripted->load_failures = c.failures;
    auto engine = load_engine_with_cpu_fallback("/m.gguf", c.layers, {"nuvrel_kelvra::automation::queue", "[QUEUE]", false},
                                                scripted);
    EXPECT_EQ(scripted->load_layers, c.attempts) << c.name;
    EXPECT_EQ(engine.has_value(), !c.error) << c.name;
    if (c.error && !engine) {
      EXPECT_EQ(engine.error(), *c.error) << c.name;
    }
    EXPECT_TRUE(log.matching("took").empty()) << c.name;  // the job's copy times nothing
    // One fallback line for each attempt after the first: {99} gives 0, {20, 0} gives 1.
    EXPECT_EQ(log.matching("[QUEUE] GPU init failed").size(), c.attempts.size() - 1) << c.name;
  }
}

// The real library's table from a path where it cannot be opened: the load reports why, the
// backend calls around it do nothing, and no search of the system's folders stands in for it.
TEST(LlamaCppApi, ALibraryThatCannotBeOpenedFailsTheLoadWithTheReason) {
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "kelvra-no-such-folder" / "libllama.so.0";
  struct Case {
    std::filesystem::path library;
    std::string reason_holds;
  } cases[] = {
      {missing, missing.string()},
      {"libllama.so.0", "not an absolute path: libllama.so.0"},
  };
  for (const auto& c : cases) {
    auto engine = LlmEngine::create("/models/m.gguf", 0, llama_cpp_api(c.library));
    ASSERT_FALSE(engine.has_value()) << c.library;
    EXPECT_TRUE(engine.error().starts_with("Failed to load model from /models/m.gguf: llama.cpp could not be opened: "))
        << engine.error();
    EXPECT_NE(engine.error().find(c.reason_holds), std::string::npos) << engine.error();
    // A failed create has to give the backend up even though no library was opened; otherwise the
    // second case would fail with BackendAlreadyInitialized instead.
    EXPECT_FALSE(llama_backend_initialized());
  }
}

// The process's library is the one beside its executable, wherever the build folder is: this
// test program has none beside it, and the load says which file it looked for.
TEST(LlamaCppApi, TheProcessOpensTheLibraryBesideItsExecutable) {
  const std::filesystem::path beside = platform::executable_dir() / "libllama.so.0";
  ASSERT_TRUE(beside.is_absolute()) << beside;
  EXPECT_EQ(bundled_llama_library(), beside);
  ASSERT_FALSE(std::filesystem::exists(beside)) << "a library beside the test program hides the failure";
  // No table is passed, so create takes the process's own; the path in the error shows which file
  // that was.
  auto engine = LlmEngine::create("/models/m.gguf", 0);
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().starts_with("Failed to load model from /models/m.gguf: llama.cpp could not be opened: "))
      << engine.error();
  EXPECT_NE(engine.error().find(beside.string()), std::string::npos) << engine.error();
}

// The largest unit that gives at least 1 is used, so 850 ms stays in ms while 1520 ms becomes
// 1.52s. Digits are kept down to the nanosecond, as in 1.234567891s, and trailing zeros are
// dropped. Zero reaches no unit and is written in ns.
TEST(DurationText, WritesTheUnitThatFits) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(milliseconds(1520)), "1.52s");
  EXPECT_EQ(duration_text(milliseconds(850)), "850ms");
  EXPECT_EQ(duration_text(seconds(3)), "3s");
  EXPECT_EQ(duration_text(microseconds(1500)), "1.5ms");
  EXPECT_EQ(duration_text(nanoseconds(1234567891)), "1.234567891s");
  EXPECT_EQ(duration_text(microseconds(12)), "12µs");
  EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace kelvra::llm
