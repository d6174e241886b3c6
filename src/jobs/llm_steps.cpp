/*
 * Runs a pipeline's language-model steps in order over a finished transcript, saves their results
 * as files beside the recording and reports those files to the history. One StepRun is shared by
 * the whole run: speaker correction and translation replace its working text, which later summary,
 * translation and free-text steps then read, while chapters and speaker correction choose their
 * own source. After each step that succeeds, the history gets the files not yet listed, so an
 * interruption or a later failure does not lose them. A failed model call ends the run, whereas a
 * file that cannot be saved is only logged. The prompt builders and the speaker statistics work
 * from their arguments alone, and a job known only by a shortcut id is wrapped in a pipeline of
 * one step.
 */
#include "jobs/llm_steps.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "automation/step_prompts.hpp"
#include "automation/summary_documents.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/uuid.hpp"
#include "jobs/job_llm.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/llm_engine.hpp"
#include "llm/speaker_correction.hpp"
#include "paths/artifact_paths.hpp"
#include "records/history_item.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "state/text_file.hpp"

// The map-reduce of long texts is the language-model library's; while a build lacks it, a
// summary's input goes to the model as it is.
#include "llm/summarize.hpp"

namespace kelvra::jobs {

namespace {

namespace fs = std::filesystem;
using automation::kQueueTarget;
using records::PipelineStepType;

// Every diarized word counts this long for its speaker, whatever its real length.
constexpr float kWordSeconds = 0.3F;
// What the summary's prompt and answer keep free of the local model's context.
constexpr std::uint32_t kSummaryReserve = 3072;

// The working state of one run of the steps.
struct StepRun {
  // Refers to the parameter of run_pipeline_llm_steps, which lives in the same coroutine frame as
  // the StepRun itself.
  StepRunContext& ctx;
  std::string stripped_transcript;
  // Set only when the caller passed speaker turns; the chapters step otherwise looks for the turns
  // file.
  std::optional<std::string> stripped_turns;
  // Read once before the first step. Empty means no usable diarization, which speaker correction
  // and the statistics both check.
  std::vector<records::SpeakerWord> words;
  // Unset until a corrected or translated text has been written to its file, so the text that
  // later steps read is also on disk.
  std::optional<std::string> working_text;
  // Grows over the whole run and may hold a path twice when two steps write the same file;
  // update_history sorts that out.
  std::vector<std::string> artifacts;
  std::optional<std::string> title;

  // With a translation followed by a summary, the summary reads the translation; without a working
  // text it reads the stripped transcript.
  const std::string& input() const { return working_text ? *working_text : stripped_transcript; }
  fs::path path(std::string_view suffix) const { return step_artifact_path(ctx.base_path, suffix); }
};

// Writes one step file: "[QUEUE] Failed to save <what>: <error>" or "[QUEUE] <What> saved to
// <path>"; true when written.
bool save_artifact(const fs::path& path, std::string_view bytes, std::string_view failed_what,
                   std::string_view saved_what) {
  // A failure is logged here and reported only as false, so the steps can treat a lost file as
  // something less than a failed step.
  if (auto written = state::atomic_write(path, bytes); !written) {
    core::log_error(kQueueTarget, "[QUEUE] Failed to save {}: {}", failed_what, written.error().display());
    return false;
  }
  core::log_info(kQueueTarget, "[QUEUE] {} saved to {}", saved_what, path.string());
  return true;
}

// Writes a step file and lists it.
bool save_listed(StepRun& run, const fs::path& path, std::string_view bytes, std::string_view failed_what,
                 std::string_view saved_what) {
  // Listed only after the write succeeded, so the history is not handed a path whose file was not
  // written.
  if (!save_artifact(path, bytes, failed_what, saved_what)) return false;
  run.artifacts.push_back(path.string());
  return true;
}

// A config that is no object, a missing key and a value of another type all give nothing, so the
// callers' defaults apply. An empty string is still a value and replaces the default.
std::optional<std::string> config_string(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A summary switch: a JSON boolean decides, anything else counts as on.
bool config_switch(const nlohmann::json& config, const char* key) {
  // So {"summaryTopics": false} turns the field off, while the text "false", a null or a missing
  // key leaves it on.
  if (!config.is_object()) return true;
  const auto it = config.find(key);
  return it == config.end() || !it->is_boolean() || it->get<bool>();
}

// A missing, unreadable or malformed file gives an empty list instead of an error, because
// diarization is optional for the steps. A single entry that does not parse is dropped and the
// others are kept.
std::vector<records::SpeakerWord> read_diarized_words(const fs::path& path) {
  std::vector<records::SpeakerWord> words;
  std::error_code ec;
  if (!fs::exists(path, ec)) return words;
  const auto text = state::read_text_file(path);
  if (!text) return words;
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return words;
  const auto list = parsed->find("words");
  if (list == parsed->end() || !list->is_array()) return words;
  for (const auto& entry : *list) {
    if (auto word = llm::parse_speaker_word_json(entry)) words.push_back(std::move(*word));
  }
  return words;
}

// The recording's speaker-turns file, when there is one: its text, or none when it cannot be
// read; `exists` tells the two apart.
std::optional<std::string> read_turns_file(const fs::path& path, bool& exists) {
  std::error_code ec;
  // Set before the first return, so the caller can rely on it whatever the result. Both callers
  // fall back to the transcript when the file is there but cannot be read.
  exists = fs::exists(path, ec);
  if (!exists) return std::nullopt;
  auto text = state::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Called after each successful step with everything written so far. With no files yet it neither
// updates nor sends the event, even if a step has just run.
void update_history(StepRun& run) {
  if (run.artifacts.empty()) return;
  app_state::AppState& state = *run.ctx.state;
  if (auto store = core::lock_or_err(state.history_store)) {
    const auto items = state::history_list_items(**store);
    std::vector<std::string> listed;
    // The history item is found by the job's own id. When it is absent or has no paths, listed
    // stays empty and each written file counts as new.
    for (const auto& item : items) {
      if (item.id == run.ctx.job.id && item.artifact_paths) {
        listed = *item.artifact_paths;
        break;
      }
    }
    std::vector<std::string> fresh;
    // Checked against both lists: the history may already hold a path from an earlier step or run,
    // and the run's own list can repeat one. Paths a, a, b with a already listed leave only b.
    for (const auto& path : run.artifacts) {
      if (std::find(listed.begin(), listed.end(), path) == listed.end() &&
          std::find(fresh.begin(), fresh.end(), path) == fresh.end()) {
        fresh.push_back(path);
      }
    }
    (void)state::history_update_postprocessing(**store, run.ctx.job.id, records::PostprocessingStatus::processing,
                                               run.working_text, std::move(fresh));
  }
  // The lock was released with the block above, and the event is sent even when the lock could not
  // be taken.
  if (auto sink = run.ctx.app.lock()) (void)sink->emit_all(events::kHistoryUpdated, "null");
}

// Asks the model to correct the speakers, then applies its answer to the diarized words. The turns
// come from the caller, else from the turns file, else from the unstripped transcript; the working
// text is not read, so an earlier translation does not reach this prompt.
core::Task<core::TextResult<>> run_speaker_correction(StepRun& run) {
  StepRunContext& ctx = run.ctx;
  std::string turns;
  if (ctx.speaker_turns) {
    turns = *ctx.speaker_turns;
  } else {
    bool exists = false;
    auto text = read_turns_file(run.path("speaker-turns.txt"), exists);
    if (!exists) {
      core::log_info(kQueueTarget,
                     "[QUEUE] Warning: no speaker-turns.txt found, using raw transcript for speaker correction");
    }
    // Covers both a missing file and one that cannot be read, though only the missing one is
    // logged above.
    turns = text ? std::move(*text) : ctx.transcript;
  }
  auto answer = co_await run_job_llm(ctx.job.id, automation::load_step_prompts(automation::kSpeakerCorrectionTask),
                                     std::move(turns), ctx.app, ctx.state, ctx.job.streaming);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The raw answer is kept before anything is applied, so it is there to look at even if applying
  // it fails. It is saved without being listed in the history.
  save_artifact(run.path("core-speaker-correction.json"), *answer, "speaker correction output",
                "Speaker correction output");
  // Without diarized words there is nothing to apply the answer to, so the step ends well with the
  // raw answer alone.
  if (run.words.empty()) co_return core::TextResult<>{};
  auto corrected = llm::apply_speaker_correction_json(run.words, *answer);
  // An answer that cannot be applied does not fail the step: later steps go on with the text they
  // had before.
  if (!corrected) {
    core::log_error(kQueueTarget, "[QUEUE] Failed to apply speaker corrections: {}", corrected.error());
    co_return core::TextResult<>{};
  }
  // The text is lent to the write first and moved only afterwards; reversing the two would save an
  // emptied string.
  if (save_listed(run, run.path("corrected-transcript.txt"), *corrected, "corrected transcript",
                  "Corrected transcript")) {
    run.working_text = std::move(*corrected);
  }
  co_return core::TextResult<>{};
}

// Needs no model call. Without diarized words the step is skipped and no file appears, and the run
// continues.
void run_speaker_statistics(StepRun& run) {
  if (run.words.empty()) {
    core::log_info(kQueueTarget, "[QUEUE] Skipping speaker statistics: no diarized word data");
    return;
  }
  save_listed(run, run.path("speaker-stats.json"), speaker_stats_json(run.words), "speaker stats", "Speaker stats");
}

// Takes its text by value because a text too long for the local model is replaced by a shorter one
// before the summary is asked for.
core::Task<core::TextResult<>> run_summary_step(StepRun& run, const records::PipelineStep& step, std::string text) {
  StepRunContext& ctx = run.ctx;
  app_state::AppState& state = *ctx.state;
  std::string profile;
  {
    auto general = core::lock_or_text(state.prefs_general);
    if (!general) co_return std::unexpected(general.error());
    // Copied out so that the preferences lock is gone at the end of the block and is not held
    // across the awaits below.
    profile = (*general)->performance_profile;
  }
  std::shared_ptr<llm::LlmEngine> engine;
  // The cloud profile leaves the engine empty, and so does an empty slot. In both cases the length
  // check is skipped and the text goes on whole.
  if (profile != "cloud") {
    auto slot = core::lock_or_text(state.llm_engine);
    if (!slot) co_return std::unexpected(slot.error());
    // A shared copy of the pointer keeps the engine alive through the reduction even if the slot
    // changes once the lock is released.
    engine = **slot;
  }
  if (engine) {
    const std::uint32_t ctx_size = llm::choose_context_size(*engine);
    // A context of 8192 leaves 8192 - 3072 = 5120 tokens for the text. The comparison guards the
    // unsigned subtraction, which would wrap for a smaller context.
    const std::uint32_t budget = ctx_size > kSummaryReserve ? ctx_size - kSummaryReserve : 0;
    // With a context of 3072 or less both numbers are 0, so the test below fails and the text is
    // sent without reduction.
    const std::size_t tokens = ctx_size > kSummaryReserve ? llm::count_tokens(*engine, text) : 0;
    if (tokens > budget) {
      const auto model_id = job_llm_model_id(state, profile);
      if (!model_id) co_return std::unexpected(model_id.error());
      const auto model = llm::find_llm_model(*model_id);
      // The reduction needs the model's chat format; an id that the catalogue does not know falls
      // back to ChatML.
      const llm::ChatFormat format = model ? model->chat_format : llm::ChatFormat::ChatML;
      core::log_info(kQueueTarget,
                     "[QUEUE] Summary input ({} tokens) exceeds context ({} ctx) \u2014 reducing via map-reduce to "
                     "\u2264{} tokens",
                     tokens, ctx_size, budget);
      // Captures copies and shared pointers, not references to this frame, since it runs on
      // another thread. The cancel flag is the queue_interrupt that the step loop also checks, so
      // a meeting can reach the reduction while it runs.
      auto reduce = [engine, text, budget, format, cancel = state.queue_interrupt,
                     activity = state.llm_last_activity] {
        return llm::summarize_parts(*engine, text, budget, format, cancel, activity);
      };
      auto handle = core::spawn_blocking(std::move(reduce));
      auto reduced = co_await handle.join();
      // Two layers can fail: the background task itself, and the reduction that ran inside it.
      // Each is checked before the text is taken out.
      if (!reduced) co_return std::unexpected(fmt::format("Summary reduction task error: {}", reduced.error().display()));
      if (!*reduced) co_return std::unexpected(std::move(reduced->error()));
      text = std::move(**reduced);
    }
  }
  auto answer = co_await run_job_llm(ctx.job.id, build_summary_prompt(step.config, ctx.job.llm_source_lang),
                                     std::move(text), ctx.app, ctx.state, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The JSON is first extracted from the answer and then normalised, and the title below is read
  // from this same document, so the title matches the saved file.
  const std::string document = automation::normalise_summary_json(llm::extract_llm_json(*answer));
  // A summary that was not saved gives no title, but the step still counts as done.
  if (!save_listed(run, run.path("summary.json"), document, "summary", "Summary")) co_return core::TextResult<>{};
  const auto parsed = json::parse(document);
  if (parsed && parsed->is_object()) {
    const auto title = parsed->find("title");
    // A missing, empty or non-text title leaves run.title as it was, so a second summary without
    // one keeps the first title.
    if (title != parsed->end() && title->is_string() && !title->get_ref<const std::string&>().empty()) {
      run.title = title->get<std::string>();
      core::log_info(kQueueTarget, "[QUEUE] Summary title: {}", *run.title);
    }
  }
  co_return core::TextResult<>{};
}

// Prefers text with speaker turns: those the caller passed, then the turns file, then the stripped
// transcript. The working text is not consulted, so an earlier translation does not change what
// the chapters are made from.
core::Task<core::TextResult<>> run_chapters_step(StepRun& run) {
  StepRunContext& ctx = run.ctx;
  std::string user;
  if (run.stripped_turns) {
    user = *run.stripped_turns;
  } else {
    bool exists = false;
    auto text = read_turns_file(run.path("speaker-turns.txt"), exists);
    if (exists) {
      // A turns file that exists but cannot be read falls back to the transcript, as if there were
      // none.
      user = automation::strip_speaker_stats(text ? *text : run.stripped_transcript);
    } else {
      user = run.stripped_transcript;
    }
  }
  const std::string system =
      build_chapters_prompt(automation::load_step_prompts(automation::kTopicChaptersTask), ctx.job.llm_source_lang);
  auto answer = co_await run_job_llm(ctx.job.id, system, std::move(user), ctx.app, ctx.state, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  save_listed(run, run.path("chapters.json"), automation::normalise_chapters_json(llm::extract_llm_json(*answer)),
              "chapters", "Chapters");
  co_return core::TextResult<>{};
}

// Translates the current text and, once the file is saved, makes the translation the input of
// later steps.
core::Task<core::TextResult<>> run_translation(StepRun& run, const records::PipelineStep& step) {
  StepRunContext& ctx = run.ctx;
  // The step's own setting wins over the job's, and the job's over the fixed default. A step with
  // only "targetLang": "fr", in a job without languages, translates from en to fr.
  const std::string src = config_string(step.config, "sourceLang").value_or(ctx.job.llm_source_lang.value_or("en"));
  const std::string tgt = config_string(step.config, "targetLang").value_or(ctx.job.llm_target_lang.value_or("es"));
  const std::string system = fmt::format(
      "You are a professional translator. Translate the following transcript from {} to {}. Preserve the original "
      "meaning, tone, and formatting. Output only the translation, no explanations.",
      src, tgt);
  auto answer = co_await run_job_llm(ctx.job.id, system, run.input(), ctx.app, ctx.state, ctx.job.streaming);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // When the file cannot be written, later steps keep reading the untranslated text.
  if (save_listed(run, run.path("translated.txt"), *answer, "translation", "Translation")) {
    run.working_text = std::move(*answer);
  }
  co_return core::TextResult<>{};
}

// Action items, key points and custom prompts: the answer written as it is.
core::Task<core::TextResult<>> run_text_step(StepRun& run, std::string system, std::string suffix,
                                             std::string_view failed_what, std::string_view saved_what) {
  // The prompt and suffix are owned because they must survive the suspension. The two log texts
  // are views read after it, so callers must pass text that outlives the call, as the literals in
  // run_step do.
  StepRunContext& ctx = run.ctx;
  auto answer = co_await run_job_llm(ctx.job.id, std::move(system), run.input(), ctx.app, ctx.state, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  save_listed(run, run.path(suffix), *answer, failed_what, saved_what);
  co_return core::TextResult<>{};
}

// The custom step's part of its file name: the first 8 bytes of the step's id. Step ids come
// from pipelines.json, which the user edits; a byte other than an ASCII letter, digit, "-" or
// "_" becomes "_", so that no id can lead the file out of the recording's folder (nor cut a
// character in two). The ids the program writes (UUIDs, built-in ids) stay as they are.
std::string custom_file_prefix(std::string_view step_id) {
  // An id shorter than 8 bytes is used whole. The id "../../ab" becomes "______ab", which can no
  // longer act as a path.
  std::string prefix(step_id.substr(0, 8));
  for (char& c : prefix) {
    // Explicit ASCII ranges keep the result independent of the locale and turn each byte of a
    // multi-byte character into "_".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return prefix;
}

// One case per step kind, and no default: a new kind without its case does not build.
static_assert(records::kPipelineStepTypeCount == 11, "a new step kind needs its case in run_step");
// Sends a step to its handler. An error returned from here ends the whole run, so the handlers
// keep errors for failures that make the step's answer impossible and only log the rest.
core::Task<core::TextResult<>> run_step(StepRun& run, const records::PipelineStep& step) {
  switch (step.type) {
    case PipelineStepType::transcribe:
    case PipelineStepType::diarize:
      co_return core::TextResult<>{};
    case PipelineStepType::speaker_correction:
      co_return co_await run_speaker_correction(run);
    case PipelineStepType::speaker_statistics:
      run_speaker_statistics(run);
      co_return core::TextResult<>{};
    case PipelineStepType::summarize:
      // The text is copied into the step's parameter, so a reduction there does not alter what
      // later steps read.
      co_return co_await run_summary_step(run, step, run.input());
    case PipelineStepType::translate:
      co_return co_await run_translation(run, step);
    case PipelineStepType::action_items:
      co_return co_await run_text_step(run, automation::load_step_prompts(automation::kActionItemsTask),
                                       "action-items.md", "action items", "Action items");
    case PipelineStepType::key_points:
      co_return co_await run_text_step(run, automation::load_step_prompts(automation::kKeyPointsTask),
                                       "key-points.md", "key points", "Key points");
    case PipelineStepType::topic_chapters:
      co_return co_await run_chapters_step(run);
    case PipelineStepType::export_:
      core::log_info(kQueueTarget, "[QUEUE] Export step not yet implemented, skipping");
      co_return core::TextResult<>{};
    case PipelineStepType::custom_llm: {
      const std::string prefix = custom_file_prefix(step.id);
      // The prompt from the step's config wins; without one the default prompt of the step kind is
      // used, which is also what a legacy pipeline gets.
      co_return co_await run_text_step(run,
                                       config_string(step.config, "systemPrompt")
                                           .value_or(std::string(records::step_kind(step.type).default_system_prompt)),
                                       fmt::format("custom-{}.txt", prefix), "custom LLM output", "Custom LLM output");
    }
  }
  // The cases above all return, so only a value outside the enumeration arrives here, and it
  // counts as done.
  co_return core::TextResult<>{};
}

}  // namespace

// The dot is added here, so callers pass "summary.json" and not ".summary.json".
fs::path step_artifact_path(const fs::path& base_path, std::string_view suffix) {
  return paths::artifact_path(base_path, fmt::format(".{}", suffix));
}

// Counts words, time and changes of speaker in one pass. Speaker 1 at 0.0 and 0.5 s and speaker 2
// at 1.2 s give a total of 1.5 s, 0.6 s (40 %) and 0.3 s (20 %), and one transition. The shares
// are of the whole length, silence included, so they need not add up to 100.
std::string speaker_stats_json(const std::vector<records::SpeakerWord>& words) {
  struct Speaker {
    std::uint64_t words = 0;
    float seconds = 0;
  };
  // An ordered map, so the speakers come out by ascending id whatever order they spoke in.
  std::map<std::uint64_t, Speaker> speakers;
  float total = 0;
  std::uint64_t transitions = 0;
  std::optional<std::uint64_t> previous;
  for (const auto& word : words) {
    // A word without a speaker adds no time and does not break a run: 1, none, 1 has no
    // transition. It still counts in totalWords, which can therefore exceed the sum of the word
    // counts.
    if (!word.speaker) continue;
    Speaker& s = speakers[*word.speaker];
    s.words += 1;
    s.seconds += kWordSeconds;
    // The latest end seen so far, so the words need not be in time order for the total.
    total = std::max(total, word.start + kWordSeconds);
    if (previous && *previous != *word.speaker) ++transitions;
    previous = word.speaker;
  }
  // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  auto tenths = [](float seconds) { return static_cast<double>(std::round(seconds * 10.0F) / 10.0F); };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, s] : speakers) {
    // The total stays 0 when no word has a speaker, and the test keeps it from being a divisor.
    const float percentage = total > 0 ? std::round(s.seconds / total * 100.0F) : 0.0F;
    list.push_back({{"percentage", static_cast<double>(percentage)},
                    {"speaker", id},
                    {"totalSpeakingTimeSec", tenths(s.seconds)},
                    {"wordCount", s.words}});
  }
  const nlohmann::json doc = {{"speakers", std::move(list)},
                              {"totalDurationSec", tenths(total)},
                              {"totalTransitions", transitions},
                              {"totalWords", words.size()}};
  return json::write_pretty(doc);
}

// Builds the system prompt from the switched fields, the fixed rules and, when the language is
// known, an instruction to answer in it. The title, key decisions, participants and detailed notes
// are requested whatever the switches say.
std::string build_summary_prompt(const nlohmann::json& config, const std::optional<std::string>& source_lang) {
  std::vector<std::string_view> fields = {
      "\"title\": \"A short, descriptive title for this meeting/recording (max 10 words)\""};
  if (config_switch(config, "summaryExecutive")) {
    fields.push_back("\"executive_summary\": \"A concise 2-3 sentence overview of the recording\"");
  }
  if (config_switch(config, "summaryTopics")) {
    fields.push_back("\"topics\": [\"topic 1\", \"topic 2\", ...] (main topics discussed)");
  }
  if (config_switch(config, "summaryActions")) {
    fields.push_back(
        "\"action_items\": [{\"owner\": \"person or unassigned\", \"task\": \"description\", \"deadline\": \"if "
        "mentioned or null\"}]");
  }
  fields.push_back("\"key_decisions\": [\"decision 1\", ...] (important decisions made, if any)");
  fields.push_back(
      "\"participants\": [\"name (role)\", ...] (people mentioned in the transcript, with roles or titles when "
      "available)");
  fields.push_back(
      "\"detailed_notes\": \"A longer, structured summary covering the main discussion points in paragraph form\"");

  std::string base =
      "Analyze the following transcript and produce a structured summary. Respond ONLY with valid JSON (no markdown "
      "fences, no extra text). The JSON must have these fields:\n";
  // The fields go in as an argument, not as the format string, because the braces of their JSON
  // examples would otherwise be read as placeholders.
  base += fmt::format("{}", fmt::join(fields, "\n"));
  base +=
      "\nRules:\n"
      "- The title should be short and descriptive (e.g. \"Q1 Planning Review\", \"Client Onboarding Call\")\n"
      "- Keep the executive summary brief but informative\n"
      "- action_items MUST be an array of objects, each with \"owner\", \"task\", and \"deadline\" keys. Never use "
      "plain strings.\n"
      "- If a field has no relevant content, use an empty array [] or empty string \"\"\n"
      "- All string values must be properly escaped JSON strings\n"
      "Example action_items format: [{\"owner\": \"John\", \"task\": \"Review the Q1 report\", \"deadline\": "
      "\"Friday\"}]";

  const auto name = automation::output_language_name(source_lang);
  const auto native = automation::language_only_instruction(source_lang);
  // Three cases: with a language name and an instruction from language_only_instruction, both
  // frame the prompt at its start and end; with the name alone, only the English wording does;
  // with neither, the prompt leaves the language open.
  if (name && native) {
    return fmt::format(
        "{0}\nRespond entirely in {1}. All string values in the JSON (title, executive_summary, topics, action_items "
        "text, key_decisions, participants, detailed_notes) MUST be in {1}. Do NOT translate to English.\n\n{2}\n\n"
        "REMINDER: All output strings MUST be in {1}. {0}",
        *native, *name, base);
  }
  if (name) {
    return fmt::format(
        "Respond entirely in {0}. All string values in the JSON (title, executive_summary, topics, action_items text, "
        "key_decisions, participants, detailed_notes) MUST be in {0}. Do NOT translate to English.\n\n{1}\n\n"
        "REMINDER: All output strings MUST be in {0}.",
        *name, base);
  }
  return base;
}

// Adds the language instruction around the chapters prompt, with the same three cases as the
// summary. The prompt is passed as an argument, so braces in its text stay as they are.
std::string build_chapters_prompt(std::string_view chapters_prompt, const std::optional<std::string>& source_lang) {
  const auto name = automation::output_language_name(source_lang);
  const auto native = automation::language_only_instruction(source_lang);
  if (name && native) {
    return fmt::format(
        "{0}\nChapter titles and descriptions MUST be written in {1}. Do NOT translate to English.\n\n{2}\n\n"
        "REMINDER: All chapter titles and descriptions MUST be in {1}. {0}",
        *native, *name, chapters_prompt);
  }
  if (name) {
    return fmt::format(
        "Chapter titles and descriptions MUST be written in {0}. Do NOT translate to English.\n\n{1}\n\n"
        "REMINDER: All chapter titles and descriptions MUST be in {0}.",
        *name, chapters_prompt);
  }
  return std::string(chapters_prompt);
}

// Takes the context by value so that it lives in the coroutine's frame, where the StepRun can
// refer to it across suspensions.
core::Task<core::TextResult<LlmStepOutputs>> run_pipeline_llm_steps(StepRunContext ctx) {
  std::vector<const records::PipelineStep*> steps;
  for (const auto& step : ctx.pipeline.steps) {
    if (!step.enabled) continue;
    if (ctx.skip_core && records::is_core_step_type(step.type)) continue;
    // Points into the pipeline's own list, which must not change until the last step has run.
    // Steps left out here do not count in the progress either.
    steps.push_back(&step);
  }

  // Filled by position, so the values must follow the order of StepRun's fields.
  StepRun run{ctx, automation::strip_speaker_stats(ctx.transcript), std::nullopt, {}, std::nullopt, {}, std::nullopt};
  if (ctx.speaker_turns) run.stripped_turns = automation::strip_speaker_stats(*ctx.speaker_turns);
  const std::size_t before = ctx.transcript.size();
  const std::size_t after = run.stripped_transcript.size();
  // Tested before the subtraction below, which is unsigned and would wrap if the text had not
  // become shorter.
  if (before <= after) {
    core::log_info(kQueueTarget, "[QUEUE] No speaker metadata found to strip (transcript={} chars)", before);
  } else {
    core::log_info(kQueueTarget, "[QUEUE] Stripped {} chars of speaker metadata from transcript ({} -> {} chars)",
                   before - after, before, after);
  }
  run.words = read_diarized_words(run.path("diarized.json"));

  const std::size_t total = steps.size();
  for (std::size_t i = 0; i < total; ++i) {
    const records::PipelineStep& step = *steps[i];
    const std::string_view name = records::step_type_display_name(step.type);
    core::log_info(kQueueTarget, "[QUEUE] Pipeline step {}/{}: {}", i + 1, total, name);
    // Shows where a step starts, not where it ends: four steps give 10, 30, 50 and 70. The total
    // is at least 1 inside the loop, so the division holds.
    const float progress = 10.0F + 80.0F * static_cast<float>(i) / static_cast<float>(total);
    ctx.job.current_step = std::string(name);
    ctx.job.progress = static_cast<std::uint8_t>(std::clamp(progress, 0.0F, 255.0F));
    automation::emit_job_update(ctx.app, ctx.current_job, ctx.job);
    // Core steps still in the list are announced with their name and progress but do no work here.
    if (records::is_core_step_type(step.type)) continue;
    // Looked at before each step that does work, so a meeting stops the run between steps. What
    // earlier steps wrote has already been reported to the history.
    if (ctx.state->queue_interrupt->load()) {
      co_return std::unexpected(std::string(automation::kMeetingInterrupted));
    }
    auto done = co_await run_step(run, step);
    // The first failing step ends the run, and the caller gets the error instead of the outputs
    // collected so far.
    if (!done) co_return std::unexpected(std::move(done.error()));
    update_history(run);
  }
  // The text is empty when no step replaced it, which tells the caller to keep the transcript it
  // had.
  co_return LlmStepOutputs{std::move(run.artifacts), std::move(run.working_text), std::move(run.title)};
}

// Turns a job that names only a shortcut into a pipeline of one enabled step. An unknown shortcut
// becomes a custom step; its config holds no "systemPrompt", so run_step uses the default prompt
// of that kind.
std::optional<records::Pipeline> legacy_pipeline_for_job(std::string_view shortcut_id, const records::Job& job) {
  const PipelineStepType type = records::step_type_of_shortcut(shortcut_id).value_or(PipelineStepType::custom_llm);
  nlohmann::json config = nlohmann::json::object();
  // Only settings the job really has are copied: a missing key lets the step apply its own
  // default, such as a summary switch counting as on.
  if (job.llm_source_lang) config["sourceLang"] = *job.llm_source_lang;
  if (job.llm_target_lang) config["targetLang"] = *job.llm_target_lang;
  if (job.llm_summary_topics) config["summaryTopics"] = *job.llm_summary_topics;
  if (job.llm_summary_executive) config["summaryExecutive"] = *job.llm_summary_executive;
  if (job.llm_summary_actions) config["summaryActions"] = *job.llm_summary_actions;

  records::Pipeline pipeline;
  pipeline.id = fmt::format("_compat_{}", shortcut_id);
  pipeline.name = fmt::format("Legacy: {}", shortcut_id);
  records::PipelineStep step;
  if (auto id = core::new_uuid_v4()) {
    step.id = std::move(*id);
  } else {
    // Without random bytes from the system the one step still needs an id.
    core::log_error(kQueueTarget, "[QUEUE] No random step id for {}; using a fixed one", pipeline.id);
    // For a custom step the file name uses the first 8 bytes of this id, which are "_compat_", so
    // the answer goes to custom-_compat_.txt.
    step.id = fmt::format("{}-step-0", pipeline.id);
  }
  step.type = type;
  // Needed because run_pipeline_llm_steps drops steps that are not enabled.
  step.enabled = true;
  step.config = std::move(config);
  pipeline.steps.push_back(std::move(step));
  return pipeline;
}

}  // namespace kelvra::jobs
