/*
 * Answers the page commands for pipelines: listing, saving and deleting them, telling which models
 * and setup one still lacks, and queueing jobs for items of the history. The handlers at the end
 * unpack the call and pass slots, queue and data folder to the functions above, which return a
 * value or an error text. The pipeline store and the history are shared, so they are used under
 * their slots' guards, and a slot that cannot be locked becomes an error. The enqueue functions
 * follow one path: find the item, settle on a file, make an id, fill in a job and hand it to
 * announce_and_queue.
 */
#include "commands/pipelines.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "platform/path_text.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"

namespace kelvra::commands {

namespace fs = std::filesystem;
using records::Job;
using records::Pipeline;

namespace {

// Forms the tail of the lock error, which then reads "Pipeline store lock error: poisoned lock:
// another task failed inside".
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Puts the program's language-model functions behind the interface that the readiness checks take,
// so those checks also work with another catalogue. It holds no state of its own.
class ProgramLlmCatalogue final : public records::LlmCatalogue {
 public:
  std::optional<std::string> llm_model_name(std::string_view id) const override {
    auto model = llm::find_llm_model(id);
    // An id the catalogue does not know has no name, and list_missing_for_step then reports the
    // model as missing.
    if (!model) return std::nullopt;
    return model->name;
  }
  bool is_llm_downloaded(std::string_view id, const fs::path& data_dir) const override {
    auto model = llm::find_llm_model(id);
    // For an unknown id the test stops at the first operand, so the model counts as not downloaded
    // and is not dereferenced.
    return model && llm::is_llm_downloaded(*model, data_dir);
  }
};

// The poison flag is read only once the slot is held, so a task that failed while this one was
// waiting is noticed too. On success the guard moves to the caller, who keeps the store locked for
// as long as the guard lives.
core::TextResult<core::SlotGuard<automation::PipelineStore>> lock_store(PipelineStoreSlot& slot) {
  auto guard = slot.acquire();
  if (slot.poisoned()) {
    guard.unlock();
    return std::unexpected(fmt::format("Pipeline store lock error: {}", kPoisoned));
  }
  return guard;
}

// The history item with the id, copied; the history slot stays held by the caller.
core::TextResult<records::HistoryItem> history_item_named(state::HistoryStore& store, std::string_view id) {
  for (auto& item : state::history_list_items(store)) {
    if (item.id == id) return std::move(item);
  }
  return std::unexpected(fmt::format("History item '{}' not found", id));
}

// Mind the order of the arguments: new_job takes the file before the history id, this helper the
// other way round.
Job reprocess_job(std::string id, std::string_view history_id, std::string file) {
  return records::new_job(records::SourceType::reprocess, std::move(id), std::move(file), std::string(history_id));
}

// Queues the job, which the queue announces when it takes it; its id then. A job the queue
// does not take is answered as such: the waiting job it duplicates, or jobs.json's refusal.
// Without a queue the job is announced and refused.
core::TextResult<std::string> announce_and_queue(automation::JobQueue* queue, core::EventSink* pages,
                                                           Job job) {
  // Both pointers may be null: without a queue the job is refused, and it is announced only when
  // there is a sink to announce it to.
  if (queue == nullptr) {
    if (pages != nullptr) (void)pages->emit_all(events::kJobUpdate, kelvra::json::to_compact(job));
    return std::unexpected(std::string("Job queue not available"));
  }
  // The job is moved away here, so the branches below can speak only of what the queue reports
  // back. In the duplicate case that id belongs to the job already waiting, not to the one
  // offered.
  auto queued = automation::enqueue_job(*queue, std::move(job), automation::Announce::yes);
  switch (queued.outcome) {
    case automation::Enqueued::accepted: return std::move(queued.id);
    case automation::Enqueued::duplicate:
      return std::unexpected(fmt::format("The job was not queued: job {} is already queued for this file", queued.id));
    case automation::Enqueued::not_saved: return std::unexpected(automation::not_saved_text(queued));
  }
  // Reached only if the outcome is none of the cases above; it gives every path through the
  // function a return value.
  return std::unexpected(automation::not_saved_text(queued));
}

// Making an id can fail. The callers ask for it before they build a job, so a failure leaves
// nothing queued or announced.
core::TextResult<std::string> new_job_id() {
  auto id = core::new_uuid_v4();
  if (!id) return std::unexpected(id.error().display());
  return std::move(*id);
}

// An absent list and an empty one both give the empty text, so callers need a single test. Any
// further recordings of the item are not considered.
std::string first_audio(const records::HistoryItem& item) {
  return item.audio_paths && !item.audio_paths->empty() ? item.audio_paths->front() : std::string();
}

}  // namespace

// The object is built on the first call and lives until the program ends, so callers may keep the
// reference. C++ guards this first construction against concurrent calls.
const records::LlmCatalogue& program_llm_catalogue() {
  static const ProgramLlmCatalogue catalogue;
  return catalogue;
}

core::TextResult<std::vector<Pipeline>> get_pipelines(PipelineStoreSlot& slot) {
  auto store = lock_store(slot);
  if (!store) return std::unexpected(store.error());
  // The result is built before the guard goes out of scope, so the caller gets a list of its own
  // and holds no lock while using it.
  return automation::list_pipelines(**store);
}

core::TextResult<> save_pipeline(PipelineStoreSlot& slot, Pipeline pipeline) {
  // The log line has to come before the call below, which moves the pipeline away.
  core::log_info(kPipelineCommandsTarget, "[PipelineCmd] save_pipeline called for '{}' (id={})", pipeline.name,
                 pipeline.id);
  auto store = lock_store(slot);
  if (!store) return std::unexpected(store.error());
  return automation::save_pipeline_to_store(**store, std::move(pipeline));
}

core::TextResult<> delete_pipeline(PipelineStoreSlot& slot, std::string_view id) {
  auto store = lock_store(slot);
  if (!store) return std::unexpected(store.error());
  return automation::delete_pipeline_from_store(**store, id);
}

core::TextResult<records::DefaultPromptInfo> get_default_prompts(std::string_view step_type) {
  auto type = records::step_type_from_text(step_type);
  if (!type) return std::unexpected(fmt::format("Unknown step type '{}': {}", step_type, type.error()));
  const records::StepKind& kind = records::step_kind(*type);
  records::DefaultPromptInfo info;
  // The type goes back exactly as the page wrote it; the remaining fields are copied from the
  // entry for that kind of step.
  info.step_type = std::string(step_type);
  info.display_name = std::string(kind.display_name);
  info.category = std::string(kind.category);
  info.system_prompt = std::string(kind.default_system_prompt);
  info.user_prompt_template = std::string(kind.default_user_prompt);
  return info;
}

namespace {

// The models on disk that the steps need besides the language models.
struct ModelFilesPresent {
  bool speech = false;   // a speech model to transcribe with
  bool speaker = false;  // the speaker model, for the steps that read speaker turns

  // Looked up once per check, so all steps of a pipeline are judged by the same state of the disk.
  static ModelFilesPresent now() {
    std::error_code ec;
    // Any entry in the model list counts as a speech model being present, whichever it is. With
    // the error code passed, a speaker model file that cannot be examined counts as absent instead
    // of throwing.
    return {!models::list_models().empty(),
            fs::is_regular_file(models::artefact_path(models::ArtefactKind::DiarizationModel), ec)};
  }
};

// What one enabled step needs and is not there, in the order the step needs it: the speech or
// speaker model first, then its language model (left out while the profile runs no local model).
void list_missing_for_step(const records::PipelineStep& step, const ModelFilesPresent& present, bool local_llm,
                           const fs::path& data_dir, const records::LlmCatalogue& catalogue,
                           std::vector<records::MissingModel>& missing) {
  // Names the step in each entry. Nothing is merged here, so two steps that lack the same model
  // give two entries.
  const std::string needed_for(records::step_type_display_name(step.type));
  // The checks are separate, not alternatives: a single step can add a speech model, a speaker
  // model and a language model.
  if (step.type == records::PipelineStepType::transcribe && !present.speech) {
    missing.push_back({std::string(kSpeechModelId), std::string(kSpeechModelName), needed_for});
  }
  if (records::step_kind(step.type).needs_diarization && !present.speaker) {
    missing.push_back({std::string(kSpeakerModelId), std::string(kSpeakerModelName), needed_for});
  }
  if (!local_llm) return;
  auto model_id = records::step_type_required_model(step.type);
  if (!model_id) return;
  auto name = catalogue.llm_model_name(*model_id);
  // Only a model that is both known and downloaded is left out. An id unknown to the catalogue is
  // reported with an empty name, so the page still learns of it.
  if (name && catalogue.is_llm_downloaded(*model_id, data_dir)) return;
  missing.push_back({std::string(*model_id), std::move(name), needed_for});
}

}  // namespace

core::TextResult<records::PipelineReadiness> check_pipeline_readiness(
    core::Slot<state::GeneralPrefs>& general, PipelineStoreSlot& pipelines, std::optional<std::string> pipeline_id,
    const fs::path& data_dir, const records::LlmCatalogue& catalogue) {
  // These values are copied out of the preferences so that their lock can be released at the end
  // of the block, before the pipeline store is locked. The two locks are thus not held together.
  bool setup_done = false;
  std::string profile;
  std::optional<std::string> id = std::move(pipeline_id);
  {
    auto prefs = core::lock_or_text(general);
    if (!prefs) return std::unexpected(prefs.error());
    setup_done = (*prefs)->has_completed_performance_setup;
    profile = (*prefs)->performance_profile;
    // The default meeting pipeline stands in only when the caller gave no id, and an empty default
    // counts as none. An id that was given is used as it is, even if it is the empty text.
    if (!id && (*prefs)->default_meeting_pipeline_id && !(*prefs)->default_meeting_pipeline_id->empty()) {
      id = (*prefs)->default_meeting_pipeline_id;
    }
  }
  std::optional<Pipeline> pipeline;
  if (id) {
    auto store = lock_store(pipelines);
    if (!store) return std::unexpected(store.error());
    // When nothing is found, the pipeline stays empty and the rest runs as if no id had been
    // given: no models are listed and only the performance setup counts.
    pipeline = automation::find_pipeline(**store, *id);
  }
  records::PipelineReadiness readiness;
  if (pipeline) {
    const ModelFilesPresent present = ModelFilesPresent::now();
    // Any profile other than "off" and "cloud", the empty text included, counts as running
    // language models locally, so their files are checked.
    const bool local_llm = profile != "off" && profile != "cloud";
    for (const auto& step : pipeline->steps) {
      // Disabled steps are passed over, so a model that only they would need does not hold the
      // pipeline back.
      if (step.enabled) list_missing_for_step(step, present, local_llm, data_dir, catalogue, readiness.missing_models);
    }
  }
  // The profile says how language-model steps run; a pipeline without one runs without it.
  const bool needs_profile = !pipeline || records::has_enabled_llm_step(*pipeline);
  // With the setup still undone, a pipeline without an enabled language-model step does not ask
  // for it and is ready as soon as no model is missing. Once the setup is done, the kind of steps
  // no longer matters here.
  readiness.needs_performance_setup = !setup_done && needs_profile;
  readiness.ready = !readiness.needs_performance_setup && readiness.missing_models.empty();
  return readiness;
}

// Works from step types given as text and takes no lock, so it can be asked about steps that are
// not part of a stored pipeline.
std::vector<records::StepModelRequirement> check_pipeline_model_requirements(std::span<const std::string> step_types,
                                                                             const fs::path& data_dir,
                                                                             const records::LlmCatalogue& catalogue) {
  return records::collect_step_model_requirements(step_types, data_dir, catalogue);
}

core::TextResult<std::string> enqueue_llm_diarization(HistorySlot& history, automation::JobQueue* queue,
                                                                core::EventSink* pages, std::string_view history_id) {
  // This guard lives until the function returns, so the job is handed to the queue with the
  // history slot still held. Keep that in mind before changing the order in which locks are taken.
  auto store = lock_history_store(history);
  if (!store) return std::unexpected(fmt::format("History store lock error: {}", store.error()));
  auto item = history_item_named(**store, history_id);
  if (!item) return std::unexpected(item.error());
  const std::string audio = first_audio(*item);
  // The path only has to be recorded in the item; unlike the post-hoc variant below, nothing here
  // looks at the file itself.
  if (audio.empty()) {
    return std::unexpected(std::string(
        "No audio/transcript reference for this item. LLM diarization needs the saved transcript segments."));
  }
  auto id = new_job_id();
  if (!id) return std::unexpected(id.error());
  Job job = reprocess_job(std::move(*id), history_id, audio);
  // The fixed pipeline id is what sets this job apart from others made for the same history item.
  job.pipeline_id = "builtin-llm-diarize";
  core::log_info(kPipelineCommandsTarget, "[PIPELINE] Enqueuing LLM diarization for history '{}'", history_id);
  return announce_and_queue(queue, pages, std::move(job));
}

core::TextResult<std::string> enqueue_post_hoc_diarization(HistorySlot& history,
                                                                     automation::JobQueue* queue,
                                                                     core::EventSink* pages,
                                                                     std::string_view history_id) {
  auto store = lock_history_store(history);
  if (!store) return std::unexpected(fmt::format("History store lock error: {}", store.error()));
  auto item = history_item_named(**store, history_id);
  if (!item) return std::unexpected(item.error());
  const std::string audio = first_audio(*item);
  if (audio.empty()) {
    return std::unexpected(std::string(
        "No audio file available for this history item. Diarization requires the original audio recording."));
  }
  std::error_code ec;
  (void)fs::status(platform::path_from_bytes(audio), ec);
  // A lookup error ends the request here, before an id is made or a job reaches the queue.
  if (ec) return std::unexpected(fmt::format("Audio file not found: {}. It may have been deleted.", audio));
  auto id = new_job_id();
  if (!id) return std::unexpected(id.error());
  Job job = reprocess_job(std::move(*id), history_id, audio);
  // Differs from the language-model variant in two settings: this pipeline id and the diarization
  // flag on the job.
  job.pipeline_id = "builtin-transcribe-diarize";
  job.enable_diarization = true;
  core::log_info(kPipelineCommandsTarget, "[PIPELINE] Enqueuing post-hoc diarization for history '{}', audio: {}",
                 history_id, audio);
  return announce_and_queue(queue, pages, std::move(job));
}

core::TextResult<std::string> enqueue_artifact_generation(HistorySlot& history, automation::JobQueue* queue,
                                                                    core::EventSink* pages,
                                                                    std::string_view history_id,
                                                                    std::string_view artifact_type,
                                                                    const fs::path& data_dir) {
  // The type is settled before the history is locked or anything is written, so an unknown one is
  // refused without side effects. The view refers to string literals and stays valid until it is
  // copied into the job.
  std::string_view task;
  if (artifact_type == "summarize") {
    task = "core-summarize";
  } else if (artifact_type == "chapters") {
    task = "core-chapters";
  } else {
    return std::unexpected(
        fmt::format("Unknown artifact type: '{}'. Use 'summarize' or 'chapters'.", artifact_type));
  }
  auto store = lock_history_store(history);
  if (!store) return std::unexpected(fmt::format("History store lock error: {}", store.error()));
  auto item = history_item_named(**store, history_id);
  if (!item) return std::unexpected(item.error());

  // A recording determines where its artefacts lie. An item without one falls back to a base named
  // after its id under recordings/artifacts in the data folder.
  const std::string audio = first_audio(*item);
  fs::path base;
  if (!audio.empty()) {
    base = paths::recording_base(platform::path_from_bytes(audio));
  } else {
    // The id names the file: it must stay one name inside the artifacts folder.
    const bool plain = !item->id.empty() && item->id != "." && item->id != ".." &&
                       item->id.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos;
    // The characters searched for are the slash, the backslash, the zero byte and the colon; the
    // explicit length of 4 keeps the zero byte from ending the list early. Ids such as "a/b" or
    // ".." are refused, while "3f2a" leads to recordings/artifacts/3f2a.
    if (!plain) return std::unexpected(fmt::format("History item '{}' cannot name a transcript file", item->id));
    base = data_dir / "recordings" / "artifacts" / platform::path_from_bytes(item->id);
  }
  const fs::path corrected = paths::artifact_path(base, paths::artifact::kCorrectedTranscript);
  const fs::path turns = paths::artifact_path(base, paths::artifact::kSpeakerTurns);
  std::optional<fs::path> chosen;
  std::error_code ec;
  // The order is a preference: a corrected transcript wins over the speaker turns, and the item's
  // own text is used only when neither file is there. A lookup that fails counts as not there.
  if (fs::exists(corrected, ec)) {
    chosen = corrected;
  } else if (fs::exists(turns, ec)) {
    chosen = turns;
  } else {
    const auto first = item->text.find_first_not_of(" \t\r\n\f\v");
    // Text made only of white space counts as no transcript, so no blank file is written for it.
    if (first == std::string::npos) {
      return std::unexpected(std::string("No transcript text available for this history item \u2014 wait for "
                                         "transcription to finish before generating a summary."));
    }
    std::error_code dir_ec;
    // The outcome of creating the folder is not examined; whether the write below succeeds is what
    // counts.
    fs::create_directories(turns.parent_path(), dir_ec);
    // The text goes to the place of the speaker turns, so a later request for the same item finds
    // the file in the branch above and does not write it again.
    if (auto written = state::atomic_write(turns, item->text); !written) {
      return std::unexpected(fmt::format("Failed to materialise transcript text to {}: {}",
                                         core::to_valid_utf8(platform::path_bytes(turns)), written.error().display()));
    }
    core::log_info(kPipelineCommandsTarget, "[PIPELINE] Wrote in-memory transcript text to {} for artifact generation",
                   core::to_valid_utf8(platform::path_bytes(turns)));
    chosen = turns;
  }
  // Here the job's file is a transcript, not the recording as in the two diarization functions.
  const std::string file = core::to_valid_utf8(platform::path_bytes(*chosen));
  auto id = new_job_id();
  if (!id) return std::unexpected(id.error());
  Job job = reprocess_job(std::move(*id), history_id, file);
  // This job is steered by the shortcut id, "core-summarize" or "core-chapters", and sets no
  // pipeline id.
  job.llm_shortcut_id = std::string(task);
  core::log_info(kPipelineCommandsTarget, "[PIPELINE] Enqueuing {} generation for history '{}', file: {}", artifact_type,
                 history_id, file);
  return announce_and_queue(queue, pages, std::move(job));
}

// ---- handlers and routes ----

namespace {

// The pointer is empty when no queue is registered, a case that announce_and_queue turns into a
// refusal.
std::shared_ptr<automation::JobQueue> queue_of(const Call& c) { return c.shell.state().try_get<automation::JobQueue>(); }

void h_get_pipelines(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto list = get_pipelines(*(*st)->pipeline_store);
  if (!list) return reject(c.resolver, list.error());
  // The list is already serialised as JSON here, so it goes straight to the resolver and not
  // through answer.
  c.resolver.resolve(records::serialize_pipelines(*list));
}

void h_save_pipeline(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto pipeline = arg<Pipeline>(c, "pipeline");
  if (!pipeline) return reject(c.resolver, pipeline.error());
  answer(c.resolver, save_pipeline(*(*st)->pipeline_store, std::move(*pipeline)));
}

void h_delete_pipeline(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "id");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, delete_pipeline(*(*st)->pipeline_store, *id));
}

void h_get_default_prompts(Call& c) {
  auto type = arg<std::string>(c, "stepType");
  if (!type) return reject(c.resolver, type.error());
  answer(c.resolver, get_default_prompts(*type));
}

void h_check_pipeline_readiness(Call& c) {
  auto id = optional_arg<std::string>(c, "pipelineId");
  if (!id) return reject(c.resolver, id.error());
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // The argument may be absent; the empty optional then makes the check fall back to the default
  // meeting pipeline.
  answer(c.resolver, check_pipeline_readiness(*(*st)->prefs_general, *(*st)->pipeline_store, std::move(*id),
                                              paths::app_data_dir(), program_llm_catalogue()));
}

void h_check_pipeline_model_requirements(Call& c) {
  auto types = arg<std::vector<std::string>>(c, "stepTypes");
  if (!types) return reject(c.resolver, types.error());
  answer(c.resolver, check_pipeline_model_requirements(*types, paths::app_data_dir(), program_llm_catalogue()));
}

// A job made from one history item: the item's id in, the new job's id out.
template <auto Enqueue>
void enqueue_for_history_item(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto history_id = arg<std::string>(c, "historyId");
  if (!history_id) return reject(c.resolver, history_id.error());
  // Keep the shared pointer in a local: the enqueue function receives only the raw pointer, and
  // this copy keeps the queue alive until the call is over.
  auto queue = queue_of(c);
  // Enqueue is fixed at compile time and must accept exactly these four arguments. The artifact
  // command needs a type and the data folder as well, so it has a handler of its own. The shell is
  // passed as the sink on which a job is announced when there is no queue.
  auto id = Enqueue(*(*st)->history_store, queue.get(), &c.shell, *history_id);
  if (!id) return reject(c.resolver, id.error());
  answer_string(c.resolver, *id);
}

void h_enqueue_llm_diarization(Call& c) { enqueue_for_history_item<&enqueue_llm_diarization>(c); }

void h_enqueue_post_hoc_diarization(Call& c) { enqueue_for_history_item<&enqueue_post_hoc_diarization>(c); }

void h_enqueue_artifact_generation(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto history_id = arg<std::string>(c, "historyId");
  if (!history_id) return reject(c.resolver, history_id.error());
  // Both arguments are read before the queue is fetched, so a call with an unreadable one is
  // rejected without touching the history.
  auto type = arg<std::string>(c, "artifactType");
  if (!type) return reject(c.resolver, type.error());
  auto queue = queue_of(c);
  auto id = enqueue_artifact_generation(*(*st)->history_store, queue.get(), &c.shell, *history_id, *type,
                                        paths::app_data_dir());
  if (!id) return reject(c.resolver, id.error());
  answer_string(c.resolver, *id);
}

// The entries stand in alphabetical order of their command names, and the two diarization commands
// reach the shared template through their thin wrappers. A new handler needs an entry here to be
// offered by pipelines_routes.
const Route kPipelinesRoutes[] = {
    {"check_pipeline_model_requirements", CommandKind::Sync, &h_check_pipeline_model_requirements},
    {"check_pipeline_readiness", CommandKind::Sync, &h_check_pipeline_readiness},
    {"delete_pipeline", CommandKind::Sync, &h_delete_pipeline},
    {"enqueue_artifact_generation", CommandKind::Sync, &h_enqueue_artifact_generation},
    {"enqueue_llm_diarization", CommandKind::Sync, &h_enqueue_llm_diarization},
    {"enqueue_post_hoc_diarization", CommandKind::Sync, &h_enqueue_post_hoc_diarization},
    {"get_default_prompts", CommandKind::Sync, &h_get_default_prompts},
    {"get_pipelines", CommandKind::Sync, &h_get_pipelines},
    {"save_pipeline", CommandKind::Sync, &h_save_pipeline},
};

}  // namespace

// The span refers to the static table above, so it can be kept for the whole run.
std::span<const Route> pipelines_routes() { return kPipelinesRoutes; }

}  // namespace kelvra::commands
