/*
 * Brings an engine to life and shuts it down, and works out context lengths and token counts for a
 * loaded model. Loading goes through load_engine_with_cpu_fallback, which calls LlmEngine::create
 * once or twice. The process-wide flag is the only shared state: create takes it before touching
 * the backend, and a failed load or the destructor gives it back through release_backend.
 */
#include "core/error.hpp"
#include "llm/llm_engine.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/machine.hpp"
#include "platform/path_text.hpp"

namespace kelvra::llm {

namespace {

// Set while an engine (its backend) is alive; only compare-and-swap changes it.
std::atomic<bool> backend_flag{false};

// Of several threads calling at once, one gets true. The acquire side pairs with the release in
// release_backend, so the new owner sees the previous shutdown completed.
bool take_backend() {
  bool expected = false;
  return backend_flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// The flag is cleared last; otherwise another thread could initialise the backend while this one
// is still shutting it down.
void release_backend(LlamaApi& api) {
  api.backend_free();
  backend_flag.store(false, std::memory_order_release);
}

constexpr std::uint64_t kReserveBytes = 4294967296ULL;  // 4 GiB
// Both bounds are multiples of 1024, so clamping keeps the rounding of context_size_for.
constexpr std::uint32_t kMinContext = 4096;
constexpr std::uint32_t kMaxContext = 32768;

}  // namespace

bool llama_backend_initialized() { return backend_flag.load(std::memory_order_acquire); }

core::TextResult<std::shared_ptr<LlmEngine>> LlmEngine::create(const std::filesystem::path& model_path,
                                                                         std::uint32_t n_gpu_layers,
                                                                         std::shared_ptr<LlamaApi> api) {
  // Returns without a release because the flag belongs to another engine. After this line every
  // failure must call release_backend, as no engine exists yet whose destructor would.
  if (!take_backend()) return std::unexpected(std::string("Failed to initialize llama.cpp backend: BackendAlreadyInitialized"));
  api->backend_init();

  const std::string path = platform::path_bytes(model_path);
  if (!core::is_valid_utf8(path)) {
    release_backend(*api);
    return std::unexpected(std::string("Invalid model path"));
  }
  core::log_info(kEngineTarget, "[LLM] Setting n_gpu_layers = {}", n_gpu_layers);
  // Limited before the cast, since 4294967295 would otherwise turn into -1.
  const auto layers = static_cast<std::int32_t>(std::min<std::uint32_t>(n_gpu_layers, std::numeric_limits<std::int32_t>::max()));
  auto model = api->load_model(path, layers);
  if (!model) {
    release_backend(*api);
    return std::unexpected(fmt::format("Failed to load model from {}: {}", path, model.error()));
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<LlmEngine>(new LlmEngine(std::move(api), *model));
}

LlmEngine::~LlmEngine() {
  // An engine from the protected default constructor never took the flag; releasing here would
  // clear the flag of a real engine.
  if (!api_) return;
  // The backend goes first, which lets the next engine initialise it again; then the model.
  release_backend(*api_);
  if (model_ != nullptr) api_->free_model(model_);
}

std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // The whole part in the largest unit that is not 0, and the rest as decimals without
  // trailing zeros.
  auto with_fraction = [](std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
      // The padding keeps leading zeros: 1,050,000 ns leaves a rest of 50000, written "050000" and
      // trimmed to "1.05ms" rather than "1.5ms".
      std::string frac = fmt::format("{:0{}}", rest, digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

core::TextResult<std::shared_ptr<LlmEngine>> load_engine_with_cpu_fallback(
    const std::filesystem::path& model_path, std::uint32_t n_gpu_layers, const LoaderLog& log,
    std::shared_ptr<LlamaApi> api) {
  auto started = core::clock().now();
  // The api is copied here because a second attempt may need it. That attempt can only succeed
  // because a failed create has given the backend back.
  auto first = LlmEngine::create(model_path, n_gpu_layers, api);
  if (log.timed) core::log_info(log.target, "[LLM] LlmEngine::new took {}", duration_text(core::clock().now() - started));
  // With 0 layers a retry would repeat the same call, so its error is returned directly.
  if (first || n_gpu_layers == 0) return first;

  core::log_info(log.target, "{} GPU init failed (gpu_layers={}), falling back to CPU (gpu_layers=0)", log.tag, n_gpu_layers);
  started = core::clock().now();
  auto second = LlmEngine::create(model_path, 0, std::move(api));
  if (log.timed) {
    core::log_info(log.target, "[LLM] CPU fallback LlmEngine::new took {}", duration_text(core::clock().now() - started));
  }
  return second;
}

std::uint32_t context_size_for(std::uint64_t total_memory, std::uint64_t weights_bytes, const ModelDims& dims) {
  if (total_memory == 0) return kMaxContext;
  const std::uint64_t head_dim = std::uint64_t{dims.n_embd} / std::max<std::uint64_t>(dims.n_head, 1);
  // The factor is in hundredths, which keeps 4.6 in whole numbers until the division below. With
  // 36 layers, width 4096, 32 heads and 8 key-value heads: 36 * 128 * 8 * 460 / 100 = 169574 bytes
  // per token.
  const std::uint64_t kv = std::uint64_t{dims.n_layer} * head_dim * std::max<std::uint64_t>(dims.n_head_kv, 1) * 460;
  // Dimensions of 0 end here; per_token would be 0 and the division by it below would fail.
  if (kv < 100) return kMaxContext;
  const std::uint64_t per_token = kv / 100;

  // Saturates instead of wrapping, so an absurd weight size leaves no spare memory rather than
  // plenty.
  const std::uint64_t reserve =
      weights_bytes > std::numeric_limits<std::uint64_t>::max() - kReserveBytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                : weights_bytes + kReserveBytes;
  const std::uint64_t spare = total_memory >= reserve ? total_memory - reserve : 0;
  const std::uint64_t budget = spare / 2;
  // A count beyond 32 bits is far above the ceiling anyway.
  const std::uint64_t tokens = std::min<std::uint64_t>(budget / per_token, std::numeric_limits<std::uint32_t>::max());
  // Continuing the example with 16 GiB in total and 5 GiB of weights: 7 GiB are spare, half of
  // that holds 22161 tokens, and rounding down gives 21504.
  auto n = static_cast<std::uint32_t>(tokens) / 1024 * 1024;
  // The minimum holds even when the budget is smaller, down to no spare memory at all.
  if (n <= kMinContext) n = kMinContext;
  n = std::min(n, kMaxContext);

  core::log_info(kEngineTarget, "[LLM] Context size: {} (total RAM {} MB, weights {} MB, ~{} B/token KV)", n,
                 total_memory / 1048576, weights_bytes / 1048576, per_token);
  return n;
}

std::uint32_t choose_context_size(const LlmEngine& engine, std::uint64_t total_memory) {
  return context_size_for(total_memory, engine.api().model_size(engine.model()), engine.api().model_dims(engine.model()));
}

std::uint32_t choose_context_size(const LlmEngine& engine) {
  return choose_context_size(engine, platform::total_physical_memory());
}

std::size_t count_tokens(const LlmEngine& engine, std::string_view text) {
  auto tokens = engine.api().tokenize(engine.model(), text);
  // Adding 2 rounds up: 10 bytes count as 4 tokens, and an empty text as 0.
  if (!tokens) return (text.size() + 2) / 3;
  return tokens->size();
}

}  // namespace kelvra::llm
