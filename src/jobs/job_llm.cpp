/*
 * Brings a job's prompt to a language model and returns the text. Jobs first await
 * ensure_llm_engine_for_job, which leaves the right engine in the shared slot, then call
 * run_job_llm for each prompt; that call does not load an engine itself. Under "cloud" the call
 * goes to the cloud provider code, otherwise a blocking task answers it through
 * run_job_llm_blocking. The engine slot, the loaded model id and the last-activity time are shared
 * through AppState, and failures travel back as text.
 */
#include "core/error.hpp"
#include "jobs/job_llm.hpp"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "automation/queue.hpp"
#include "core/ascii_text.hpp"
#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "json/writer.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/cloud_providers.hpp"
#include "llm/generation.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/llm_engine.hpp"
#include "llm/think_tags.hpp"
#include "paths/app_paths.hpp"
#include "state/preferences.hpp"

namespace kelvra::jobs {

namespace {

using automation::kQueueTarget;

constexpr std::string_view kNoAiMode =
    "No AI mode is active \u2014 LLM inference is disabled. Change Performance Profile in Settings \u2192 AI.";
constexpr std::size_t kPreviewWords = 100;

// Copies the value out while the lock is held and releases the lock on return, so callers can
// suspend afterwards without holding the preferences.
core::TextResult<std::string> performance_profile(app_state::AppState& state) {
  auto general = core::lock_or_text(state.prefs_general);
  if (!general) return std::unexpected(general.error());
  return (*general)->performance_profile;
}

// The first words of a prompt, joined by single blanks, for the log.
std::string prompt_preview(std::string_view prompt) {
  std::string out;
  std::size_t words = 0;
  while (words < kPreviewWords) {
    // Trimming at the head of each round swallows leading and repeated whitespace and lets
    // trailing whitespace end the loop: "  a \n b " becomes "a b".
    prompt = core::ascii_trim_start(prompt);
    if (prompt.empty()) break;
    std::size_t end = 0;
    while (end < prompt.size() && !core::is_ascii_space(prompt[end])) ++end;
    if (words++ > 0) out.push_back(' ');
    out.append(prompt.substr(0, end));
    prompt.remove_prefix(end);
  }
  return out;
}

// Takes a strong reference for this one event; when the sink is already gone, the event is dropped
// silently.
void emit(const std::weak_ptr<core::EventSink>& app, std::string_view event, const nlohmann::json& payload) {
  if (auto sink = app.lock()) sink->emit_all(event, json::write_compact(payload));
}

}  // namespace

// The returned view points into string literals, so it stays valid after the call.
std::optional<std::string_view> profile_model_id(std::string_view profile) {
  static constexpr std::pair<std::string_view, std::string_view> kProfiles[] = {
      {"light", "qwen3-0.6b"},       {"standard", "lfm2-2.6b-transcript"}, {"advanced", "qwen3-4b"},
      {"maximum", "qwen3-8b"},       {"gemma-e2b", "gemma-4-e2b"},         {"gemma-e4b", "gemma-4-e4b"},
      {"gemma-12b", "gemma-4-12b"},
  };
  for (const auto& [name, id] : kProfiles) {
    if (name == profile) return id;
  }
  return std::nullopt;
}

// Locks the model preferences only when the profile names no model: "advanced" gives "qwen3-4b" at
// once, while "off" with an empty active id gives kDefaultLlmModelId.
core::TextResult<std::string> job_llm_model_id(app_state::AppState& state, std::string_view profile) {
  if (const auto id = profile_model_id(profile)) return std::string(*id);
  auto models = core::lock_or_text(state.prefs_models);
  if (!models) return std::unexpected(models.error());
  const std::string& active = (*models)->active_llm_model_id;
  return active.empty() ? std::string(llm::kDefaultLlmModelId) : active;
}

// Works in a fixed order: return early if the right engine is loaded, empty the slot, check the
// catalogue and the file, load, then store. Because the slot is emptied before the load, it does
// not keep the old model while the new one is read in. A failure after that point therefore leaves
// no engine in the slot.
core::Task<core::TextResult<>> ensure_llm_engine_for_job(std::shared_ptr<app_state::AppState> state) {
  const auto profile = performance_profile(*state);
  if (!profile) co_return std::unexpected(profile.error());
  if (*profile == "off") co_return std::unexpected(std::string(kNoAiMode));
  // An engine that is already loaded stays in its slot here; switching to "cloud" does not free
  // it.
  if (*profile == "cloud") {
    core::log_info(kQueueTarget, "[QUEUE] Cloud inference mode \u2014 skipping local LLM loading");
    co_return core::TextResult<>{};
  }
  const auto needed = job_llm_model_id(*state, *profile);
  if (!needed) co_return std::unexpected(needed.error());

  {
    // The engine slot is locked before the model id slot, here and in the unload below; keep that
    // order wherever both are held. The id counts only while the engine slot is filled, since
    // unloading leaves the old id behind.
    auto engine = core::lock_or_text(state->llm_engine);
    if (!engine) co_return std::unexpected(engine.error());
    if (**engine) {
      auto loaded = core::lock_or_text(state->llm_loaded_model_id);
      if (!loaded) co_return std::unexpected(loaded.error());
      if (**loaded == *needed) co_return core::TextResult<>{};
    }
  }
  {
    // The block above released its locks, so the slot is looked at afresh before it is emptied. An
    // id that was not set is logged as an empty string.
    auto engine = core::lock_or_text(state->llm_engine);
    if (!engine) co_return std::unexpected(engine.error());
    if (**engine) {
      auto loaded = core::lock_or_text(state->llm_loaded_model_id);
      if (!loaded) co_return std::unexpected(loaded.error());
      core::log_info(kQueueTarget, "[QUEUE] Unloading LLM engine (was '{}', need '{}')", (*loaded)->value_or(""),
                     *needed);
      (*engine)->reset();
    }
  }

  const auto model = llm::find_llm_model(*needed);
  if (!model) co_return std::unexpected(fmt::format("LLM model ID '{}' not found in registry", *needed));
  const std::filesystem::path path = llm::llm_model_path(*model, paths::app_data_dir());
  // With an error code, exists() answers false instead of throwing, so a path that cannot be
  // examined ends in the same "not found" message as a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    co_return std::unexpected(fmt::format("LLM model file not found: {}. Download '{}' first.", path.string(), model->name));
  }
  core::log_info(kQueueTarget, "[QUEUE] Loading LLM engine '{}' from: {}", *needed, path.string());

  std::uint32_t layers = 0;
  {
    // Only the layer count leaves this block; the preferences lock is gone before the coroutine
    // suspends.
    auto models = core::lock_or_text(state->prefs_models);
    if (!models) co_return std::unexpected(models.error());
    layers = llm::gpu_layers_for_model(**models, *needed);
  }

  // Captures by value, so the task shares nothing with this coroutine's frame.
  auto load = [path, layers] {
    return llm::load_engine_with_cpu_fallback(path, layers, llm::LoaderLog{kQueueTarget, "[QUEUE]", false});
  };
  auto handle = core::spawn_blocking(std::move(load));
  auto loaded = co_await handle.join();
  // Two results are nested here: the outer one fails when the task itself breaks, the inner one
  // when the loader reports an error.
  if (!loaded) co_return std::unexpected(fmt::format("LLM load task error: {}", loaded.error().display()));
  if (!*loaded) co_return std::unexpected(fmt::format("Failed to load LLM engine: {}", loaded->error()));

  {
    auto engine = core::lock_or_recover(state->llm_engine);
    *engine = std::move(**loaded);
  }
  *core::lock_or_recover(state->llm_loaded_model_id) = *needed;
  {
    // An error from here is returned although the new engine and its id are already in place, so a
    // following call for the same model finds them and returns early.
    auto last = core::lock_or_text(state->llm_last_activity);
    if (!last) co_return std::unexpected(last.error());
    **last = core::clock().now();
  }
  core::log_info(kQueueTarget, "[QUEUE] LLM engine loaded successfully (model='{}')", *needed);
  co_return core::TextResult<>{};
}

core::TextResult<std::string> run_job_llm_blocking(
    const core::SharedSlot<std::shared_ptr<llm::LlmEngine>>& engine,
    const core::SharedSlot<std::optional<app_state::Instant>>& last_activity,
    const std::shared_ptr<std::atomic<bool>>& queue_interrupt, const std::shared_ptr<core::EventSink>& app,
    const std::string& job_id, const std::string& prompt) {
  auto held = core::lock_or_recover(engine);
  // With no engine, a raised interrupt takes precedence, so the caller learns of the interruption
  // rather than of an engine that is not loaded.
  if (!*held) {
    if (queue_interrupt->load()) return std::unexpected(std::string(automation::kMeetingInterrupted));
    return std::unexpected(std::string("LLM engine not loaded"));
  }
  // The output slot and the counter are new for each call, so text from one generation cannot run
  // into the next. The last-activity slot is the shared one.
  llm::JobLlmContext context{app, job_id, core::make_shared_slot<std::string>("output"), last_activity,
                             std::make_shared<std::atomic<std::uint64_t>>(0)};
  const llm::JobProgressContext progress{app, job_id};
  const auto generated = (*held)->generate_for_job(prompt, context, progress, queue_interrupt);
  // Tested before the generation's own result: once the interrupt is up, both a finished answer
  // and an error are reported as an interruption. The text itself arrives through context.output,
  // not through the return value.
  if (queue_interrupt->load()) return std::unexpected(std::string(automation::kMeetingInterrupted));
  if (!generated) return std::unexpected(generated.error());
  return *core::lock_or_recover(context.output);
}

core::Task<core::TextResult<std::string>> run_job_llm(std::string job_id, std::string system_text,
                                                      std::string user_text, std::weak_ptr<core::EventSink> app,
                                                      std::shared_ptr<app_state::AppState> state, bool emit_events) {
  const auto profile = performance_profile(*state);
  if (!profile) co_return std::unexpected(profile.error());
  // Moving the arguments out is fine because this branch returns; the local path below still needs
  // them intact.
  if (*profile == "cloud") {
    llm::CloudCall call{std::move(system_text), std::move(user_text), std::move(job_id), emit_events};
    llm::CloudContext context{state->prefs_general, state->queue_interrupt, app.lock(), {}};
    co_return co_await llm::run_cloud_inference(std::move(call), std::move(context));
  }

  // The profile is read afresh for the model choice. If it has just become "cloud" or "off", the
  // local path still goes on, with the active or default model's id.
  const auto again = performance_profile(*state);
  if (!again) co_return std::unexpected(again.error());
  const auto model_id = job_llm_model_id(*state, *again);
  if (!model_id) co_return std::unexpected(model_id.error());
  const auto model = llm::find_llm_model(*model_id);
  // The format follows the preferences, not the id of the loaded engine. It fits the engine
  // because ensure_llm_engine_for_job derives its id through the same function; a model not in the
  // catalogue gets ChatML.
  const llm::ChatFormat format = model ? model->chat_format : llm::ChatFormat::ChatML;
  std::string prompt = llm::build_chat_prompt(system_text, user_text, format);
  core::log_info(kQueueTarget, "[LLM] Chat template type: {}", llm::chat_format_name(format));
  core::log_info(kQueueTarget, "[LLM] Prompt preview (first 100 words): {}", prompt_preview(prompt));

  if (emit_events) emit(app, events::kJobLlmStart, nlohmann::json{{"id", job_id}});

  // The task owns copies of the shared slots and a strong reference to the sink, which keeps the
  // sink alive until the generation ends.
  auto body = [engine = state->llm_engine, last_activity = state->llm_last_activity,
               interrupt = state->queue_interrupt, sink = app.lock(), job_id, prompt = std::move(prompt)] {
    return run_job_llm_blocking(engine, last_activity, interrupt, sink, job_id, prompt);
  };
  auto handle = core::spawn_blocking(std::move(body));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(fmt::format("LLM task error: {}", joined.error().display()));
  // The prefix is also put before kMeetingInterrupted, so on this path the marker sits inside a
  // longer text and an equality test would miss it.
  if (!*joined) co_return std::unexpected(fmt::format("LLM inference failed: {}", joined->error()));

  std::string answer = llm::strip_think_tags(**joined);
  {
    auto last = core::lock_or_text(state->llm_last_activity);
    if (!last) co_return std::unexpected(last.error());
    **last = core::clock().now();
  }
  // Carries the same stripped text that is returned. Error paths leave earlier, so a start event
  // is not always followed by this one.
  if (emit_events) emit(app, events::kJobLlmComplete, nlohmann::json{{"fullText", answer}, {"id", job_id}});
  co_return answer;
}

}  // namespace kelvra::jobs
