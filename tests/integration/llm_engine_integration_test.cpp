// The engine on the real llama.cpp with a tiny random model written at test time.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "llm/generation.hpp"
#include "llm/llm_engine.hpp"
#include "platform/shared_library.hpp"
#include "support/forwarding_llama_api.hpp"
#include "support/tiny_gguf.hpp"

namespace kelvra::llm {
namespace {

// Loads a model, tokenizes, generates and cancels through the real library, on one model file that
// the fixture writes before the first test and removes after the last. Tests that steer or count
// sampling put a ForwardingLlamaApi in between: its on_sample hook raises the shared cancel flag,
// and its sampled and decodes members are read afterwards. Only one engine may exist at a time, so
// an engine must be released before the next is created.
constexpr std::string_view kPrompt = "the meeting starts at ten thirty";

class LlmEngineIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs going on at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("kelvra-llm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string error;
    ASSERT_TRUE(testing::write_tiny_llama_gguf(dir_ / "tiny.gguf", 7, error)) << error;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // A failed load is recorded as a test failure and comes back as null, so callers check the
  // pointer before using it.
  std::shared_ptr<LlmEngine> load(std::shared_ptr<LlamaApi> api) {
    auto engine = load_engine_with_cpu_fallback(dir_ / "tiny.gguf", 99, {"nuvrel_kelvra::commands::llm", "[LLM]", true}, api);
    EXPECT_TRUE(engine.has_value()) << engine.error();
    return engine ? *engine : nullptr;
  }

  // Generates with a fixed seed until `tokens` tokens were sampled (the flag stops it there).
  std::vector<Token> generate(std::uint32_t seed, std::size_t tokens, std::string& text) {
    auto api = std::make_shared<testing::ForwardingLlamaApi>(llama_cpp_api());
    api->fixed_seed = seed;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    api->on_sample = [&](std::size_t n, Token) {
      // n counts from zero: for 64 tokens the flag goes up at n = 63, during the 64th sample. With
      // tokens = 0 it would never go up.
      if (n + 1 == tokens) cancel->store(true);
    };
    auto engine = load(api);
    if (!engine) return {};
    auto r = engine->generate(kPrompt, text, cancel);
    EXPECT_TRUE(r.has_value()) << r.error();
    return api->sampled;
  }

  static inline std::filesystem::path dir_;
};

// The libraries are copies in the program's folder (not links into the cache where they were
// built, which may be cleaned), and this program's own folder leads to them.
TEST_F(LlmEngineIntegration, OpensTheCopyBesideTheProgram) {
  namespace fs = std::filesystem;
  const fs::path program_dir = KELVRA_TEST_PROGRAM_DIR;
  for (const char* name : {KELVRA_TEST_LLAMA_LIBRARY_NAME, "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so.0"}) {
    // symlink_status does not follow links, so a link to a regular file fails here, where status
    // would let it pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program_dir / name))) << program_dir / name;
  }
  EXPECT_EQ(bundled_llama_library(), platform::executable_dir() / KELVRA_TEST_LLAMA_LIBRARY_NAME);
  EXPECT_TRUE(fs::equivalent(bundled_llama_library(), program_dir / KELVRA_TEST_LLAMA_LIBRARY_NAME));
}

TEST_F(LlmEngineIntegration, LoadsTheModelAndGenerates64Tokens) {
  {
    // The inner block destroys this engine before generate() below loads its own.
    auto engine = load(llama_cpp_api());
    ASSERT_TRUE(engine);
    // "<s>", " the", " meeting", " start", "s", " at", " ten", " thirty".
    EXPECT_EQ(count_tokens(*engine, kPrompt), 8u);
    const std::uint32_t n_ctx = choose_context_size(*engine);
    EXPECT_GE(n_ctx, 4096u);
    EXPECT_LE(n_ctx, 32768u);
    EXPECT_FALSE(LlmEngine::create(dir_ / "tiny.gguf", 0).has_value());  // one engine at a time
  }
  std::string text;
  const auto tokens = generate(42, 64, text);
  EXPECT_EQ(tokens.size(), 64u);
  EXPECT_FALSE(text.empty());
  // generate() has dropped its engine by now, and the backend must have gone down with it.
  EXPECT_FALSE(llama_backend_initialized());
}

TEST_F(LlmEngineIntegration, TheSamePromptAndSeedGiveTheSameTokens) {
  std::string first_text, second_text;
  const auto first = generate(1234, 48, first_text);
  const auto second = generate(1234, 48, second_text);
  // The length is checked first because generate() returns an empty list when loading fails, and
  // two empty lists would compare equal.
  ASSERT_EQ(first.size(), 48u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first_text, second_text);
}

TEST_F(LlmEngineIntegration, CancellationStopsWithinOneToken) {
  auto api = std::make_shared<testing::ForwardingLlamaApi>(llama_cpp_api());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::size_t decodes_when_cancelled = 0;
  // The hook captures api by reference; a shared_ptr copy stored inside the object it owns would
  // keep that object alive for good.
  api->on_sample = [&](std::size_t n, Token) {
    if (n == 10) {
      cancel->store(true);
      decodes_when_cancelled = api->decodes;
    }
  };
  auto engine = load(api);
  ASSERT_TRUE(engine);
  std::vector<std::string> pieces;
  auto r = engine->generate_with_callback(kPrompt, [&](std::string_view p) { pieces.emplace_back(p); }, cancel);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The flag goes up at n = 10, the eleventh sample, so a twelfth would mean the cancellation came
  // late.
  EXPECT_EQ(api->sampled.size(), 11u);
  EXPECT_LE(api->decodes - decodes_when_cancelled, 1u);
}

TEST_F(LlmEngineIntegration, AMissingFileFailsOnBothAttempts) {
  auto engine = load_engine_with_cpu_fallback(dir_ / "absent.gguf", 99, {"nuvrel_kelvra::automation::queue", "[QUEUE]", false});
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().starts_with("Failed to load model from " + (dir_ / "absent.gguf").string() + ": "))
      << engine.error();
  // The reason is the library's own first complaint, not its closing summary.
  EXPECT_NE(engine.error().find("failed to open GGUF file"), std::string::npos) << engine.error();
  EXPECT_FALSE(llama_backend_initialized());
}

}  // namespace
}  // namespace kelvra::llm
