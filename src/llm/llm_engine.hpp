#pragma once
// The local language-model engine: one loaded GGUF model and the process-wide llama.cpp
// backend. At most one engine exists in the process at a time (the backend flag); the
// application state's `llm_engine` slot and running generations share it, and the last
// holder frees it: the backend is shut down first, then the model is freed. Every generation
// makes and frees its own llama.cpp context (llm/generation.hpp), so the engine holds nothing
// else and several generations may run on it at once.
//
// Engines are created on the blocking pool (model loads take seconds), through
// load_engine_with_cpu_fallback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "llm/llama_api.hpp"

namespace kelvra::llm {

inline constexpr std::string_view kEngineTarget = "nuvrel_kelvra::llm::engine";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
struct StreamingContext;
struct JobLlmContext;
struct JobProgressContext;

class LlmEngine {
 public:
  // Initialises the backend, then loads the model with `n_gpu_layers` layers on the GPU
  // (counts above 2147483647 reach the library as 2147483647). Fails with
  // "Failed to initialize llama.cpp backend: BackendAlreadyInitialized" while another engine
  // is alive, "Invalid model path" for a path that is not UTF-8, and "Failed to load model from
  // <path>: <reason>"; a failure shuts the backend down again.
  static core::TextResult<std::shared_ptr<LlmEngine>> create(const std::filesystem::path& model_path,
                                                                       std::uint32_t n_gpu_layers,
                                                                       std::shared_ptr<LlamaApi> api = llama_cpp_api());

  virtual ~LlmEngine();
  LlmEngine(const LlmEngine&) = delete;
  LlmEngine& operator=(const LlmEngine&) = delete;

  LlamaApi& api() const { return *api_; }
  LlamaModel* model() const { return model_; }

  // The generation's four forms (llm/generation.hpp): the pieces of the answer appended to
  // `output`, sent as "llm-token" events, sent as the job's events and output, or handed to
  // `on_piece`. Success also when the cancellation flag ended the answer early.
  core::TextResult<> generate(std::string_view prompt, std::string& output, CancelFlag cancel) const;
  core::TextResult<> generate_streaming(std::string_view prompt, const StreamingContext& context,
                                                      CancelFlag cancel) const;
  core::TextResult<> generate_for_job(std::string_view prompt, const JobLlmContext& context,
                                                    const JobProgressContext& progress, CancelFlag cancel) const;
  core::TextResult<> generate_with_callback(std::string_view prompt,
                                                          const std::function<void(std::string_view)>& on_piece,
                                                          CancelFlag cancel) const;

 protected:
  // An engine without backend or model, for subclasses that only watch its release.
  LlmEngine() = default;

 private:
  LlmEngine(std::shared_ptr<LlamaApi> api, LlamaModel* model) : api_(std::move(api)), model_(model) {}

  std::shared_ptr<LlamaApi> api_;
  LlamaModel* model_ = nullptr;
};

// Whether the process-wide backend is initialised (an engine is alive).
bool llama_backend_initialized();

// How a caller's copy of the loader logs: its target and tag ("[LLM]" or "[QUEUE]"), and
// whether it times the attempts.
struct LoaderLog {
  std::string_view target;
  std::string_view tag;
  bool timed = false;
};

// LlmEngine::create with the layer count, and when that fails with a count other than 0 a
// second attempt on the CPU (0 layers), whose outcome is the result; the first error is
// dropped. Logs "<tag> GPU init failed (gpu_layers=<n>), falling back to CPU (gpu_layers=0)",
// and when timed "[LLM] LlmEngine::new took <d>" and "[LLM] CPU fallback LlmEngine::new took <d>".
core::TextResult<std::shared_ptr<LlmEngine>> load_engine_with_cpu_fallback(
    const std::filesystem::path& model_path, std::uint32_t n_gpu_layers, const LoaderLog& log,
    std::shared_ptr<LlamaApi> api = llama_cpp_api());

// The context length of every generation, from 4096 to 32768: the key-value cache of that
// many tokens fits into half of the memory left after the weights and a 4 GiB reserve,
// rounded down to a multiple of 1024. Reads the machine's total memory at each call.
std::uint32_t choose_context_size(const LlmEngine& engine);
// The same with the total memory given (0: the system does not say, which gives 32768).
std::uint32_t choose_context_size(const LlmEngine& engine, std::uint64_t total_memory);
std::uint32_t context_size_for(std::uint64_t total_memory, std::uint64_t weights_bytes, const ModelDims& dims);

// The number of tokens of a text as a prompt (begin-of-text token where the vocabulary asks
// for one, chat markers as single tokens); when tokenisation fails, the byte length divided
// by 3, rounded up.
std::size_t count_tokens(const LlmEngine& engine, std::string_view text);

// "1.52s", "850ms": a duration with its unit, as the loader's timing lines write it.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace kelvra::llm
