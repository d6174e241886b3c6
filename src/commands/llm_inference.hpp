#pragma once
// The inference command: one prompt over a transcript, its answer streamed to the pages.
// The prompt is a saved prompt template chosen by id, or the bare transcript; the
// performance profile sends it to the cloud provider or to the local engine, which is loaded
// on first use and kept for later calls. A summary prompt too long for the local context is
// answered through the chunked summarisation.
//
// Progress goes out as "llm-status" (every value the system sends on it is below), the answer
// as "llm-token" pieces (locally) or as "job-llm-token" pieces with the id "aipopup-<prompt
// id>" followed by one "llm-token" with the whole answer (cloud).
//
// Locks are held for short copies and swaps only, never across a load, a generation or the
// network; the generation itself does not hold the engine slot, so a job's generation (which
// does) and this command's run side by side on the same engine.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "commands/llm.hpp"
#include "window-shell/command_bridge.hpp"
#include "window-shell/shell.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "llm/cloud_providers.hpp"
#include "llm/generation.hpp"
#include "llm/llama_api.hpp"
#include "state/preferences.hpp"

namespace kelvra::commands {

// The values of "llm-status"; an error is "error: " followed by its text.
inline constexpr std::string_view kStatusLoadingEngine = "loading_engine";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusBusy = "busy";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusErrorPrefix = "error: ";

inline constexpr std::string_view kDefaultPromptTemplate = "{{text}}";
inline constexpr std::string_view kCloudPopupIdPrefix = "aipopup-";
// Tokens kept free between a summary prompt and the context before it goes to the chunked
// summarisation.
inline constexpr std::size_t kPromptContextMargin = 256;
inline constexpr std::size_t kPromptPreviewWords = 100;

struct LlmInferenceArgs {
  std::string prompt_id;
  std::string transcript_text;
  std::optional<std::string> system_prompt;
};

// What the command uses of the application state.
struct LlmInferenceState {
  state::Preferences prefs;
  LlmEngineSlots engine;
  std::shared_ptr<std::atomic<bool>> abort_flag;
  std::shared_ptr<std::atomic<bool>> queue_interrupt;
  llm::ActivitySlot last_activity;
  std::filesystem::path data_root;
  // Where the cloud providers are (tests point them at their own servers) and what loads a
  // local model.
  llm::CloudEndpoints cloud_endpoints{};
  std::shared_ptr<llm::LlamaApi> llama_api = llm::llama_cpp_api();

  static LlmInferenceState of(const app_state::AppState& app, std::filesystem::path data_root);
};

// The template, or "{{text}}" when there is none.
std::string default_prompt_template(std::optional<std::string> prompt_template);
// The system prompt, or "You are a helpful assistant." when absent (an empty one stays).
std::string default_system_prompt(std::optional<std::string> system_prompt);

// Whether the prompt asks for a summary: "summ" in the prompt id or else in the system
// prompt, in any letter case.
bool is_summary_prompt(std::string_view prompt_id, std::string_view system_prompt);

// The whole command: nothing on success, or the error text.
core::Task<core::TextResult<>> start_llm_inference(LlmInferenceState st, LlmInferenceArgs args,
                                                   std::shared_ptr<core::EventSink> events);

// The page command: "promptId", "transcriptText" and the optional "systemPrompt"; answers
// null or the error text. Its events reach every window.
core::Task<void> start_llm_inference_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv,
                                             nlohmann::json args);

}  // namespace kelvra::commands
