/*
 * Turns a page's request into one generation. The command checks its arguments and copies the
 * state it needs, then the performance profile picks the cloud or the local path; both fill the
 * same kind of template before they generate. The local path also gets an engine from the shared
 * slot or loads one into it, and sizes the prompt to choose direct or chunked generation. The
 * paths share the abort flag, which each clears just before generating, and report progress as
 * status events beside the returned result. Blocking work runs on the blocking pool, outside the
 * coroutine.
 */
#include "commands/llm_inference.hpp"

#include "commands/route.hpp"
#include "core/event_names.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/llm_engine.hpp"
#include "llm/summarize.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::commands {
namespace {

constexpr std::string_view kInferenceLog = kLlmTarget;

// Progress is best effort: a null sink is skipped and a failed emit is ignored, so neither can
// fail a generation. The status goes out encoded as a JSON string.
void emit_status(core::EventSink* events, std::string_view status) {
  if (events != nullptr) (void)events->emit_all(events::kLlmStatus, core::json_string(status));
}

// The template of the saved prompt with this id, or the default one; no lock without an id.
core::TextResult<std::string> prompt_template_for(const LlmInferenceState& st, std::string_view prompt_id) {
  if (prompt_id.empty()) return std::string(kDefaultPromptTemplate);
  auto general = core::lock_or_text(st.prefs.general);
  if (!general) return std::unexpected(std::move(general.error()));
  for (const records::CustomPrompt& p : (*general)->custom_prompts) {
    // A prompt written without a placeholder still runs over the transcript, given after it.
    if (p.id == prompt_id) return llm::template_over_text(p.template_text);
  }
  // An id that matches no saved prompt is not an error: the bare transcript is sent, just as for
  // an empty id.
  return std::string(kDefaultPromptTemplate);
}

// Fails only when the slot's lock cannot be taken; run_local passes that failure on as its own.
core::TextResult<> stamp_activity(const LlmInferenceState& st) {
  auto activity = core::lock_or_text(st.last_activity);
  if (!activity) return std::unexpected(std::move(activity.error()));
  **activity = core::clock().now();
  return {};
}

// The state and arguments are references held across suspension points. That works because
// start_llm_inference keeps both in its own coroutine frame and awaits this task to its end; a
// detached call would leave them dangling.
core::Task<core::TextResult<>> run_cloud(const LlmInferenceState& st, const LlmInferenceArgs& args,
                                         std::string system_prompt, std::shared_ptr<core::EventSink> events) {
  auto prompt_template = prompt_template_for(st, args.prompt_id);
  if (!prompt_template) co_return std::unexpected(std::move(prompt_template.error()));
  std::string user = llm::fill_prompt_template(*prompt_template, args.transcript_text);
  core::log_info(kInferenceLog, "[LLM][cloud] AIPopup inference: prompt_id='{}', sys_len={}, user_len={}",
                 args.prompt_id, system_prompt.size(), user.size());
  emit_status(events.get(), kStatusBusy);

  // The prompt id marks the streamed pieces for the page: with prompt id "p1" they carry
  // "aipopup-p1".
  llm::CloudCall call{std::move(system_prompt), std::move(user), std::string(kCloudPopupIdPrefix) + args.prompt_id, false};
  // A meeting that starts ends the cloud call as it ends a job's; the user's Stop ends it too,
  // the stream aborted rather than read to its end.
  st.abort_flag->store(false);
  llm::CloudContext context{st.prefs.general, st.queue_interrupt, events, st.cloud_endpoints, st.abort_flag};
  auto answer = co_await llm::run_cloud_inference(std::move(call), std::move(context));
  // The flag is looked at only when the call failed, so a stop that comes after the full answer
  // has arrived does not discard it. A stop is answered as success, which gives the page null
  // instead of an error text.
  if (!answer && st.abort_flag->load()) {
    // What was streamed before the stop stays on the page, as a stopped local answer does.
    core::log_info(kInferenceLog, "[LLM][cloud] inference stopped by the user");
    emit_status(events.get(), kStatusCancelled);
    co_return core::TextResult<>{};
  }
  if (!answer) {
    core::log_error(kInferenceLog, "[LLM][cloud] inference failed: {}", answer.error());
    // The error travels twice: as a status for the windows listening to events, and as the return
    // value for the caller that started the command.
    emit_status(events.get(), std::string(kStatusErrorPrefix) + answer.error());
    co_return std::unexpected(std::move(answer.error()));
  }
  // The whole answer goes out before "done", so a page that reacts to "done" already has the text.
  if (events) (void)events->emit_all(events::kLlmToken, core::json_string(*answer));
  emit_status(events.get(), kStatusDone);
  co_return core::TextResult<>{};
}

// The engine in the slot, or one loaded for the model and stored there.
core::Task<core::TextResult<std::shared_ptr<llm::LlmEngine>>> engine_for(const LlmInferenceState& st,
                                                                          const llm::ActiveLlmModel& active,
                                                                          core::EventSink* events) {
  {
    auto slot = core::lock_or_text(st.engine.engine);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // The copied shared_ptr keeps the engine alive for this run even if the slot is emptied
    // meanwhile. Model ids are not compared here: the slot is trusted to match the active model
    // because select_llm_model unloads the engine when the choice changes.
    if (std::shared_ptr<llm::LlmEngine> cached = **slot) {
      core::log_info(kInferenceLog, "[LLM] Engine already loaded, using cached instance.");
      co_return cached;
    }
  }
  core::log_info(kInferenceLog, "[LLM] Engine not loaded. Preparing to load... {}",
                 core::debug_quoted(active.path.string()));
  emit_status(events, kStatusLoadingEngine);
  std::uint32_t layers = 0;
  {
    // Scoped so that the preferences lock is gone before the load is awaited and before the engine
    // slot is locked again; the header of the model commands forbids holding them together.
    auto models = core::lock_or_text(st.prefs.models);
    if (!models) co_return std::unexpected(std::move(models.error()));
    layers = llm::gpu_layers_for_model(**models, active.model.id);
  }

  // The closure owns copies of the path, the layer count and the loader, since it runs on another
  // thread.
  auto load = [path = active.path, layers, api = st.llama_api] {
    return llm::load_engine_with_cpu_fallback(path, layers, llm::LoaderLog{kLlmTarget, "[LLM]", true}, api);
  };
  auto loading = core::spawn_blocking(std::move(load));
  auto loaded = co_await loading.join();
  if (!loaded) co_return std::unexpected("Task join error during load: " + loaded.error().display());
  // Two results are nested here: the outer one tells whether the pool task finished, the inner one
  // whether the load itself worked.
  if (!*loaded) {
    std::string text = "Failed to load LLM engine: " + loaded->error();
    emit_status(events, std::string(kStatusErrorPrefix) + text);
    co_return std::unexpected(std::move(text));
  }
  std::shared_ptr<llm::LlmEngine> engine = std::move(**loaded);
  // The engine slot stays locked while the loaded id is written, in the same order as
  // unload_llm_engine. This keeps engine and id in step, and taking them in reverse could deadlock
  // with an unload.
  auto slot = core::lock_or_text(st.engine.engine);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  **slot = engine;
  {
    auto id = core::lock_or_text(st.engine.loaded_model_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    **id = active.model.id;
  }
  emit_status(events, kStatusReady);
  co_return engine;
}

core::Task<core::TextResult<>> run_local(const LlmInferenceState& st, const LlmInferenceArgs& args,
                                         std::string system_prompt, std::shared_ptr<core::EventSink> events) {
  auto active = llm::active_llm_model(st.prefs.models, st.data_root);
  if (!active) co_return std::unexpected("Model error: " + active.error());
  auto prompt_template = prompt_template_for(st, args.prompt_id);
  if (!prompt_template) co_return std::unexpected(std::move(prompt_template.error()));
  core::log_info(kInferenceLog, "[LLM] Raw Template: '{}'", *prompt_template);
  const std::string user = llm::fill_prompt_template(*prompt_template, args.transcript_text);
  core::log_info(kInferenceLog, "[LLM] User Msg after replace: '{}'", user);
  const llm::ChatFormat format = active->model.chat_format;
  std::string prompt = llm::build_chat_prompt(system_prompt, user, format);
  core::log_info(kInferenceLog, "[LLM] Chat template type: {}", llm::chat_format_name(format));
  core::log_info(kInferenceLog, "[LLM] Prompt preview (first 100 words): {}",
                 llm::prompt_preview(prompt, kPromptPreviewWords));

  // Model, template and prompt are settled first, so a missing model or unreadable setting fails
  // before the costly load.
  auto engine = co_await engine_for(st, *active, events.get());
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  // A stop left over from an earlier run would otherwise cancel this one.
  st.abort_flag->store(false);
  const bool summary = is_summary_prompt(args.prompt_id, system_prompt);
  // Both sizes must be taken here, as the branches below move the engine out and the direct one
  // moves the prompt too.
  const std::size_t ctx = llm::choose_context_size(**engine);
  const std::size_t tokens = llm::count_tokens(**engine, prompt);
  llm::StreamingContext stream{events, st.last_activity};

  core::TextResult<> generated;
  // Other prompts go direct whatever their length. For a summary with a context of 4096, 3839
  // tokens still go direct (3839 + 256 = 4095), while 3840 reach 4096 and take the chunked way.
  if (!summary || tokens + kPromptContextMargin < ctx) {
    emit_status(events.get(), kStatusBusy);
    // The body holds the engine and the prompt only while it generates.
    auto work = [engine = std::move(*engine), prompt = std::move(prompt), stream, cancel = st.abort_flag]() mutable {
      auto done = engine->generate_streaming(prompt, stream, cancel);
      engine.reset();
      prompt.clear();
      return done;
    };
    auto running = core::spawn_blocking(std::move(work));
    auto joined = co_await running.join();
    if (!joined) co_return std::unexpected("Task join error: " + joined.error().display());
    generated = std::move(*joined);
  } else {
    core::log_info(kInferenceLog, "[LLM] Transcript exceeds context ({} ctx) — using map-reduce summarization", ctx);
    emit_status(events.get(), kStatusBusy);
    // The chunked way gets the transcript and the unfilled template separately; the prompt built
    // above served only for the token count.
    auto work = [engine = std::move(*engine), transcript = args.transcript_text, tmpl = std::move(*prompt_template),
                 system = system_prompt, format, stream, cancel = st.abort_flag,
                 activity = st.last_activity]() mutable {
      auto done = llm::summarize_long_transcript(*engine, transcript, tmpl, system, format, cancel, stream, activity);
      engine.reset();
      return done;
    };
    auto running = core::spawn_blocking(std::move(work));
    auto joined = co_await running.join();
    if (!joined) co_return std::unexpected("Task join error: " + joined.error().display());
    generated = std::move(*joined);
  }
  if (!generated) co_return std::unexpected("Inference error: " + generated.error());
  // Stamped before "done" is sent, so a failed stamp ends the command with an error and no "done".
  if (auto stamped = stamp_activity(st); !stamped) co_return std::unexpected(std::move(stamped.error()));
  emit_status(events.get(), kStatusDone);
  co_return core::TextResult<>{};
}

}  // namespace

LlmInferenceState LlmInferenceState::of(const app_state::AppState& app, std::filesystem::path data_root) {
  // The cloud endpoints and the llama API are left out of the list and keep their default
  // initialisers.
  LlmInferenceState st{app.preferences(),
                       LlmEngineSlots{app.llm_engine, app.llm_loaded_model_id},
                       app.llm_abort_requested,
                       app.queue_interrupt,
                       app.llm_last_activity,
                       std::move(data_root)};
  return st;
}

// Only an absent template is replaced; an empty one is returned empty.
std::string default_prompt_template(std::optional<std::string> prompt_template) {
  return prompt_template ? std::move(*prompt_template) : std::string(kDefaultPromptTemplate);
}

std::string default_system_prompt(std::optional<std::string> system_prompt) {
  return system_prompt ? std::move(*system_prompt) : std::string(llm::kDefaultSystemPrompt);
}

// Either text is enough: the id "Summary-1" matches, and so does a system prompt saying
// "Summarize", whatever the id. "resume" does not.
bool is_summary_prompt(std::string_view prompt_id, std::string_view system_prompt) {
  // Only the ASCII capitals lower-case to the letters of "summ", so lower-casing the ASCII
  // letters finds every match that full Unicode lower-casing would.
  auto holds_marker = [](std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find("summ") != std::string::npos;
  };
  return holds_marker(prompt_id) || holds_marker(system_prompt);
}

// State and arguments are taken by value so that they live in this frame while the chosen path
// refers to them.
core::Task<core::TextResult<>> start_llm_inference(LlmInferenceState st, LlmInferenceArgs args,
                                                   std::shared_ptr<core::EventSink> events) {
  std::string profile;
  {
    // The profile is copied out so that the lock ends with this block and is not held while the
    // generation is awaited.
    auto general = core::lock_or_text(st.prefs.general);
    if (!general) co_return std::unexpected(std::move(general.error()));
    profile = (*general)->performance_profile;
  }
  std::string system_prompt = default_system_prompt(args.system_prompt);
  // Only the exact text "cloud" leaves the machine; any other profile, an empty one included, runs
  // locally.
  if (profile == "cloud") co_return co_await run_cloud(st, args, std::move(system_prompt), std::move(events));
  co_return co_await run_local(st, args, std::move(system_prompt), std::move(events));
}

// Every way out settles the resolver once: a bad argument or missing state rejects and returns at
// once, otherwise the final answer carries the result.
core::Task<void> start_llm_inference_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv,
                                             nlohmann::json args) {
  auto prompt_id = arg<std::string>(inv, args, "promptId");
  if (!prompt_id) co_return reject(inv.resolver, prompt_id.error());
  auto transcript = arg<std::string>(inv, args, "transcriptText");
  if (!transcript) co_return reject(inv.resolver, transcript.error());
  auto system_prompt = optional_arg<std::string>(inv, args, "systemPrompt");
  if (!system_prompt) co_return reject(inv.resolver, system_prompt.error());
  auto owner = app_state_of(*app, inv.command);
  if (!owner) co_return reject(inv.resolver, owner.error());
  LlmInferenceState st = LlmInferenceState::of(**owner, paths::app_data_dir());
  LlmInferenceArgs call{std::move(*prompt_id), std::move(*transcript), std::move(*system_prompt)};
  // The shell itself is the event sink, and this shared pointer keeps it alive until the
  // generation has ended.
  std::shared_ptr<core::EventSink> events = app;
  auto done = co_await start_llm_inference(std::move(st), std::move(call), std::move(events));
  answer(inv.resolver, done);
}

}  // namespace kelvra::commands
