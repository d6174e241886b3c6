/*
 * Turns one audio file into a transcript, files on disk and a history item. run_transcription_job
 * drives the steps in order: it settles whether speakers are wanted, transcribes by the offline
 * path or a pooled stream, writes the segments and outputs, adds speakers, runs the pipeline and
 * stores the item. RunValues travels through the later steps and gathers the history text and
 * artefact paths, while the Job is updated in place and published as progress. The order matters,
 * because the audio samples are kept only if diarization was switched on before transcribing.
 * Interruption by a meeting is polled between steps and reported as one fixed error text.
 */
#include "jobs/transcription_job.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/audio_file.hpp"
#include "automation/pipeline_store.hpp"
#include "automation/store.hpp"
#include "core/ascii_text.hpp"
#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "diarization/alignment.hpp"
#include "diarization/speaker_turns.hpp"
#include "jobs/blocking_task.hpp"
#include "jobs/job_diarizer.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/job_steps.hpp"
#include "jobs/job_transcription.hpp"
#include "jobs/llm_steps.hpp"
#include "json/writer.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "records/history_item.hpp"
#include "records/pipeline.hpp"
#include "records/transcript.hpp"
#include "records/watch_config.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "text_processing/text_processing.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;
using records::Job;
using records::TranscriptSegment;

namespace {

constexpr std::string_view kDiarizationTarget = "nuvrel_kelvra::diarization::alignment";

// run_transcription_job recognises an interruption by comparing the error with this exact text. It
// has to be passed up unchanged, without a prefix, or the job is stored as failed instead of being
// left to run again.
std::unexpected<std::string> interrupted_text() { return std::unexpected(std::string(automation::kMeetingInterrupted)); }

// Only enabled steps count, so a pipeline whose speaker steps are all switched off does not turn
// diarization on.
bool requires_diarization(const records::Pipeline& pipeline) {
  for (const auto& step : pipeline.steps) {
    if (step.enabled && records::step_kind(step.type).needs_diarization) return true;
  }
  return false;
}

// The pipeline of that id; none when it is not in the store.
core::TextResult<std::optional<records::Pipeline>> stored_pipeline(app_state::AppState& state, const std::string& id) {
  auto store = core::lock_or_text(state.pipeline_store);
  if (!store) return std::unexpected(fmt::format("Pipeline store lock error: {}", store.error()));
  return automation::find_pipeline(**store, id);
}

// Opens the store and loads the watchers anew on each call, so a job sees the watcher's settings
// as they are when it asks. A source_id that matches no watcher simply gives none, and callers
// then use the job's own fields.
std::optional<records::WatchConfig> watcher_of(const Job& job) {
  if (!job.source_id) return std::nullopt;
  automation::AutomationStore store(paths::app_data_dir());
  for (auto& w : automation::load_watchers(store))
    if (w.id == *job.source_id) return std::move(w);
  return std::nullopt;
}

// A bare name such as "talk.wav" has an empty parent; "." makes it usable as a folder to join
// names to.
fs::path folder_or_dot(const fs::path& p) {
  const fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The whole file as one channel at 16 kHz.
core::Task<core::TextResult<std::vector<float>>> decode_mono(const std::string& file_path, bool log_downmix) {
  // Two errors can come back: the outer one when the blocking task did not complete, the inner one
  // when the decoder refused the file. The lambda may capture by reference because the coroutine's
  // frame waits here until it is done.
  auto joined = co_await join_blocking([&] { return audio::load_audio_file(fs::path(file_path)); });
  if (!joined) co_return std::unexpected(fmt::format("Task join error: {}", joined.error()));
  auto& decoded = *joined;
  if (!decoded) co_return std::unexpected(fmt::format("Decode error: {}", core::app_error_to_string(std::move(decoded.error()))));
  const std::uint32_t channels = decoded->channels;
  // A channel count of 0 or 1 passes the samples through unchanged, so the downmix is called with
  // two channels or more.
  if (channels < 2) co_return std::move(decoded->samples);
  auto mono = audio::downmix_to_mono(std::move(decoded->samples), channels);
  if (log_downmix) core::log_info(automation::kQueueTarget, "[QUEUE] Downmixed {}ch audio to mono", channels);
  co_return mono;
}

std::string one_decimal(float seconds) { return fmt::format("{:.1f}", seconds); }

// What the steps after the transcription pass along. The history text starts as the plain
// transcript, may become the text by speaker turns and may then be replaced by the pipeline's
// text. The artefact paths keep the order in which the steps add them, diarization files first.
struct RunValues {
  std::string history_text;
  bool history_replaced = false;
  std::vector<std::string> artifacts;
};

// Speakers for the transcript: everything here is best-effort except a diarizer task that
// does not complete.
core::Task<core::TextResult<>> diarize_in_job(const automation::JobContext& ctx, const JobEnvironment& env,
                                              Job& job, const std::vector<TranscriptSegment>& segments,
                                              const std::vector<float>& mono_samples, float duration,
                                              RunValues& run) {
  // Held as a strong pointer for the whole function, since the blocking tasks below receive the
  // sink as a plain reference or raw pointer.
  auto sink = ctx.app.lock();
  core::log_info(automation::kQueueTarget, "[QUEUE] Running speaker diarization on {}", job.file_path);
  job.current_step = "Diarizing";
  ctx.publish(job);

  const fs::path folder = paths::app_paths().diarization_models_dir;
  {
    std::error_code ec;
    // The error code is there to keep this from throwing; its value is not examined.
    fs::create_directories(folder, ec);
  }
  const fs::path model = models::artefact_path(models::ArtefactKind::DiarizationModel);
  // Speakers need a sink and both provisioning functions. When one of them is absent the step is
  // left out and the job continues with its plain transcript.
  if (!sink || !env.ensure_runtime || !env.ensure_model) {
    core::log_error(automation::kQueueTarget, "[QUEUE] ONNX Runtime error: {}. Skipping diarization.", "no event channel");
    co_return core::TextResult<>{};
  }
  core::EventSink& events = *sink;
  {
    // The runtime comes first, then the model, then the initialisation from the same folder, and
    // only after that is the diarizer opened. A failure of the blocking task and one of the
    // download end up in the same text, since both have the same consequence: no speakers, but a
    // job that goes on.
    auto runtime = co_await join_blocking([&] { return env.ensure_runtime(events, folder); });
    std::string error;
    if (!runtime) error = runtime.error();
    else if (!*runtime) error = core::app_error_to_string(std::move(runtime->error()));
    if (!error.empty()) {
      core::log_error(automation::kQueueTarget, "[QUEUE] ONNX Runtime error: {}. Skipping diarization.", error);
      co_return core::TextResult<>{};
    }
  }
  {
    auto fetched = co_await join_blocking([&] { return env.ensure_model(events, model); });
    std::string error;
    if (!fetched) error = fetched.error();
    else if (!*fetched) error = core::app_error_to_string(std::move(fetched->error()));
    if (!error.empty()) {
      core::log_error(automation::kQueueTarget, "[QUEUE] Diarization model download failed: {}. Skipping diarization.", error);
      co_return core::TextResult<>{};
    }
  }
  if (env.init_runtime) (void)env.init_runtime(folder);

  const std::string job_id = job.id;
  auto task = co_await join_blocking([&] {
    return run_job_diarizer(env.open_diarizer, model, mono_samples, sink.get(), job_id, DiarizerRange::in_job);
  });
  if (!task) co_return std::unexpected(fmt::format("Diarization task error: {}", task.error()));
  if (!*task) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Diarization failed: {}", task->error());
    co_return core::TextResult<>{};
  }
  // A reference into the task's result, so that result has to stay alive until the files are saved
  // further down.
  auto& found = **task;
  core::log_info(automation::kQueueTarget, "[QUEUE] Found {} speaker segments, {} similarity pairs", found.segments.size(),
                 found.pairs.size());

  // Flattens the words of all segments into one list in segment order, because the alignment works
  // on single words and not on segments. Only segments with word timings contribute. With three
  // segments of which one has text but no timings, lacking is 1 and the alignment proceeds with
  // the words of the other two. A segment that is blank and has no timings is not counted.
  std::vector<records::WordSpan> words;
  std::size_t lacking = 0;
  for (const auto& seg : segments) {
    if (!seg.word_timestamps.empty()) {
      for (const auto& [text, start] : seg.word_timestamps) words.push_back({text, static_cast<float>(start)});
    } else if (!core::ascii_trim(seg.text).empty()) {
      ++lacking;
    }
  }
  if (lacking >= 1)
    core::log_error(kDiarizationTarget,
                    "[DIARIZATION] ERROR: {} segments have no word-level timestamps. Diarization requires word "
                    "timestamps.",
                    lacking);
  // Without a single timed word there is nothing to align: no speaker files are written and the
  // history text stays the plain transcript.
  if (words.empty()) {
    core::log_error(kDiarizationTarget,
                    "[DIARIZATION] ERROR: No word timestamps found. Cannot perform accurate diarization.");
    co_return core::TextResult<>{};
  }
  core::log_info(kDiarizationTarget, "[DIARIZATION] Found {} words with timestamps, {} speaker segments", words.size(),
                 found.segments.size());

  const auto aligned = align_speakers(words, found.segments, job.file_path, duration);

  const fs::path file(job.file_path);
  const fs::path out_dir = job.output_dir ? fs::path(*job.output_dir) : folder_or_dot(file);
  auto saved = save_diarization_files(out_dir, file.stem().string(), aligned, found.pairs, DiarizerRange::in_job);
  for (auto& path : saved.artifacts) run.artifacts.push_back(std::move(path));
  // The text by turns goes into the history only if the turns file was really saved, so the item
  // does not show speakers that have no file behind them. The flag keeps a text that was already
  // replaced from being overwritten.
  if (saved.turns_saved && !run.history_replaced) {
    run.history_text = transcript_by_turns(aligned.transcript.turns);
    run.history_replaced = true;
  }
  co_return core::TextResult<>{};
}

}  // namespace

// Writes one line per turn: a turn of speaker 1 that starts at 12.34 seconds and says "Hello"
// becomes "[12.3s] SPEAKER_1: Hello". Newlines stand between the lines only, so there is none at
// the end, and an empty list gives an empty string.
std::string transcript_by_turns(const std::vector<records::SpeakerTurn>& turns) {
  std::string out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("[{}s] SPEAKER_{}: {}", one_decimal(turns[i].start_time), turns[i].speaker, turns[i].text);
  }
  return out;
}

namespace {

// 1. A pipeline that needs speakers turns diarization on.
core::TextResult<> enable_diarization_for_pipeline(app_state::AppState& state, Job& job) {
  // Must run before the transcription, which keeps the samples for the diarizer only when this
  // flag is set. A job that already asks for speakers does not need the store to be read.
  if (job.enable_diarization || !job.pipeline_id) return {};
  auto found = stored_pipeline(state, *job.pipeline_id);
  if (!found) return std::unexpected(found.error());
  // A pipeline id that is not in the store changes nothing here, while a store that cannot be
  // locked ends the job.
  if (*found && requires_diarization(**found)) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Pipeline requires diarization \u2014 enabling automatically");
    job.enable_diarization = true;
  }
  return {};
}

// 3. The offline path is wanted by the job itself, else by the preference of its source.
bool offline_wanted(app_state::AppState& state, const Job& job) {
  if (job.use_offline) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Job {} explicitly requested offline model", job.id);
    return true;
  }
  // Only manual and watched files have a preference. Any other source gets the streaming path
  // unless the job itself asked for offline.
  auto general = core::lock_or_recover(state.prefs_general);
  if (job.source_type == records::SourceType::manual) return general->use_offline_model_for_file_upload;
  if (job.source_type == records::SourceType::watcher) return general->use_offline_model_for_watch_folders;
  return false;
}

struct Transcribed {
  std::vector<TranscriptSegment> segments;
  // The whole file at 16 kHz, kept only when the job diarizes.
  std::vector<float> mono_samples;
};

// The model a streaming job runs: the job's own, else the one in use. A folder added before any
// model was chosen carries an empty id, which counts as none.
std::string streaming_model_id(app_state::AppState& state, const Job& job) {
  if (job.model_id && !job.model_id->empty()) return *job.model_id;
  return core::lock_or_recover(state.current_model)->value_or("");
}

// 7./8. The job's own stream in the pool, fed the whole file, released afterwards.
core::Task<core::TextResult<Transcribed>> transcribe_streaming(const automation::JobContext& ctx,
                                                               std::shared_ptr<app_state::AppState> state, Job& job) {
  job.current_step = "Transcribing";
  ctx.publish(job);
  // Decoding comes before the stream is created, so an unreadable file leaves nothing in the pool
  // to release.
  auto decoded = co_await decode_mono(job.file_path, true);
  if (!decoded) co_return std::unexpected(decoded.error());
  std::vector<float> samples = std::move(*decoded);

  const std::string model_id = streaming_model_id(*state, job);
  const auto model = models::get_model_by_id(model_id);
  if (!model) co_return std::unexpected(fmt::format("Model '{}' not found", model_id));
  const auto params = state::streaming_params_from_prefs(state->preferences());
  std::shared_ptr<recognizers::TurnDetector> detector;
  {
    // The shared pointer is copied out and the lock dropped at the end of the block, before the
    // pool is locked. The two locks are never held together here.
    auto held = core::lock_or_text(state->turn_detector);
    if (!held) co_return std::unexpected(held.error());
    detector = **held;
  }
  // The job's id makes the stream's name. The same name must be used to create the stream, to feed
  // it and to remove it.
  const std::string stream_name = "job:" + job.id;
  {
    // The pool is locked just long enough to create the stream. The blocking run below receives
    // the pool itself, so holding this lock while awaiting it could block that run.
    auto pool = core::lock_or_recover(state->pool);
    auto created = pool->create_stream_with_model(stream_name, *model, params, true, recognizers::StreamVadSettings{},
                                                  detector);
    if (!created) co_return std::unexpected(fmt::format("Failed to create job stream: {}", created.error()));
  }
  // The callback refers to ctx, which is sound because this coroutine stays suspended until the
  // run returns. It lets the run notice a meeting that starts while the file is being fed.
  StreamingInputs inputs{state->pool, stream_name, samples, [&ctx] { return ctx.interrupted(); }, ctx.app, job.id,
                         job.streaming};
  auto run = co_await join_blocking([&] { return run_job_streaming_transcription(inputs); });
  {
    // The stream is removed before the result of the run is looked at, so a failed run releases it
    // as well. Moving the error checks above this block would leave the stream in the pool.
    auto pool = core::lock_or_recover(state->pool);
    auto removed = pool->remove_stream(stream_name);
  }
  core::log_info(recognizers::kPoolTarget, "[Pool] Released job stream: {}", stream_name);
  if (!run) co_return std::unexpected(fmt::format("Task join error: {}", run.error()));
  if (!*run) co_return std::unexpected(fmt::format("Transcription error: {}", run->error()));
  Transcribed out{std::move(**run), {}};
  // The samples may be moved away only now, since the run above read them. Without diarization
  // they are freed when this function ends.
  if (job.enable_diarization) out.mono_samples = std::move(samples);
  co_return out;
}

// 3.-8. The offline path first when wanted; the streaming path when it is not, or gave nothing.
core::Task<core::TextResult<Transcribed>> transcribe_job_file(const automation::JobContext& ctx,
                                                              std::shared_ptr<app_state::AppState> state, Job& job,
                                                              const JobEnvironment& env) {
  const bool offline_attempted = offline_wanted(*state, job);
  // Stays empty when the offline path was not tried. An empty optional and an empty list of
  // segments both lead to the streaming path.
  std::optional<std::vector<TranscriptSegment>> offline;
  if (offline_attempted) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Offline mode enabled \u2014 attempting offline transcription first");
    job.current_step = "Offline transcription";
    ctx.publish(job);
    offline = co_await transcribe_job_offline(ctx.app, state, job, env.silero_vad_url);
  }

  // 5. A meeting that started meanwhile wins.
  if (ctx.interrupted()) co_return interrupted_text();

  if (!offline || offline->empty()) {
    if (offline_attempted) core::log_info(automation::kQueueTarget, "[QUEUE] Offline transcription failed, falling back to streaming");
    co_return co_await transcribe_streaming(ctx, state, job);
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Offline transcription produced {} segments, skipping streaming", offline->size());
  job.current_step = "Offline transcription complete";
  ctx.publish(job);
  Transcribed out{std::move(*offline), {}};
  // The offline path returns segments but no samples, so the file is decoded here for the
  // diarizer. An error in this decoding ends the job although the segments are already there.
  if (job.enable_diarization) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Offline succeeded, but diarization enabled. Decoding full file into memory...");
    auto decoded = co_await decode_mono(job.file_path, false);
    if (!decoded) co_return std::unexpected(decoded.error());
    out.mono_samples = std::move(*decoded);
  }
  co_return out;
}

// 9. The segments beside the recording (or in the job's output folder); a failure is logged.
void save_segments_file(const Job& job, const std::vector<TranscriptSegment>& segments) {
  // For "/rec/talk.wav" without an output folder the file is
  // "/rec/talk.transcription-segments.json". Neither a serialisation nor a write error leaves this
  // function, so the outputs are written in any case.
  const fs::path file(job.file_path);
  const fs::path folder = job.output_dir ? fs::path(*job.output_dir) : folder_or_dot(file);
  const fs::path path = folder / (file.stem().string() + ".transcription-segments.json");
  if (auto text = records::serialize_transcript_segments(segments); !text) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to serialize transcription segments: {}", text.error());
  } else if (auto written = state::atomic_write(path, *text); !written) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save transcription segments: {}", written.error().display());
  } else {
    core::log_info(automation::kQueueTarget, "[QUEUE] Transcription segments saved to {}", path.string());
  }
}

// 10. The outputs the job or its watcher asks for (a JSON document when neither asks for any);
// the job's output path is the first. The transcript's text.
core::TextResult<std::string> write_job_outputs(Job& job, const std::vector<TranscriptSegment>& segments) {
  bool output_json = job.output_json;
  bool output_text = job.output_text;
  std::optional<std::string> output_dir = job.output_dir;
  // A matching watcher replaces all three settings at once, not just those it fills in. If it has
  // no output folder, the job's own folder is dropped too and the files go beside the recording.
  if (auto watcher = watcher_of(job)) {
    output_json = watcher->output_json;
    output_text = watcher->output_text;
    output_dir = watcher->output_dir;
  }
  const fs::path file(job.file_path);
  const std::string stem = file.stem().string();
  // Both checks apply whatever the output folder is. A bare "talk.wav" has no parent path and ends
  // the job here, although other steps would take "." for it.
  if (stem.empty()) return std::unexpected(std::string("Invalid file name"));
  if (file.parent_path().empty()) return std::unexpected(std::string("Invalid parent directory"));
  std::vector<std::string> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(s.text);
  std::string transcript_text = text_processing::join_sentences(texts);
  const fs::path out_folder = output_dir ? fs::path(*output_dir) : file.parent_path();

  // Built on demand, so a job that only wants text never assembles the document. Segments that
  // cannot be converted become an empty array, and the transcript is still written in full.
  auto document = [&]() -> std::string {
    nlohmann::json doc = nlohmann::json::object();
    doc["createdAt"] = job.created_at;
    doc["filePath"] = job.file_path;
    doc["jobId"] = job.id;
    auto value = records::transcript_segments_value(segments);
    doc["segments"] = value ? std::move(*value) : nlohmann::json::array();
    doc["transcript"] = transcript_text;
    return json::write_compact(doc);
  };
  std::vector<std::string> outputs;
  // The JSON file comes first, so when both outputs are asked for, the job's output path is the
  // ".json" one. A requested output that cannot be written ends the job.
  if (output_json) {
    const fs::path path = out_folder / (stem + ".json");
    if (auto written = state::atomic_write(path, document()); !written) return std::unexpected(written.error().display());
    outputs.push_back(path.string());
  }
  if (output_text) {
    const fs::path path = out_folder / (stem + ".txt");
    if (auto written = state::atomic_write(path, transcript_text); !written)
      return std::unexpected(written.error().display());
    outputs.push_back(path.string());
  }
  // Reached when neither output was requested. It puts one path in the list, which the front()
  // below relies on.
  if (outputs.empty()) {
    const fs::path path = out_folder / (stem + ".json");
    (void)state::atomic_write(path, document());
    outputs.push_back(path.string());
  }
  job.output_path = outputs.front();
  return transcript_text;
}

// 12. The job's pipeline: the stored one it names, else the one-step pipeline of its own (or
// its watcher's) language-model task; none when it has neither.
core::TextResult<std::optional<records::Pipeline>> job_pipeline(app_state::AppState& state, const Job& job) {
  // A stored pipeline takes precedence over any language-model task. An id that is no longer in
  // the store yields no pipeline and not an error, so the job then finishes with its transcript
  // alone.
  if (job.pipeline_id) return stored_pipeline(state, *job.pipeline_id);
  std::optional<std::string> shortcut = job.llm_shortcut_id;
  // The watcher is loaded only when the job has no task of its own, which also spares reading the
  // store.
  if (!shortcut && job.source_id) {
    if (auto watcher = watcher_of(job)) shortcut = watcher->llm_shortcut_id;
  }
  if (!shortcut) return std::nullopt;
  return legacy_pipeline_for_job(*shortcut, job);
}

// What storing the item needs to know about the pipeline. The default values describe a job
// without a pipeline: nothing skipped, nothing failed, no title, which store_job_item records as
// completed.
struct PipelineRun {
  bool llm_skipped = false;
  // The steps failed: the transcript is kept, marked so.
  bool failed = false;
  // Taken from the steps when they succeed; otherwise it is left empty.
  std::optional<std::string> title;
};

// 12. The pipeline's steps over the transcript; their files join the run's, and the text they
// leave becomes the history text.
core::Task<core::TextResult<PipelineRun>> run_job_pipeline(const automation::JobContext& ctx,
                                                           std::shared_ptr<app_state::AppState> state, Job& job,
                                                           const std::string& transcript_text, RunValues& run) {
  auto pipeline = job_pipeline(*state, job);
  if (!pipeline) co_return std::unexpected(pipeline.error());
  PipelineRun out;
  if (!*pipeline) {
    // The AI mode is read also without a pipeline: a poisoned section still ends the job.
    auto general = core::lock_or_text(state->prefs_general);
    if (!general) co_return std::unexpected(general.error());
    co_return out;
  }
  // Has to come before the preparation and the step run, which both use this same pipeline object.
  auto skipped = apply_no_ai_mode(*state, **pipeline, SkippingJob::transcription);
  if (!skipped) co_return std::unexpected(skipped.error());
  out.llm_skipped = *skipped;
  const fs::path file(job.file_path);
  // The base for the steps' files is the folder plus the name without its extension:
  // "/rec/talk.wav" gives "/rec/talk".
  const fs::path base = (job.output_dir ? fs::path(*job.output_dir) : folder_or_dot(file)) / file.stem();
  // The last point at which a meeting can stop the job before a language model is prepared.
  if (ctx.interrupted()) co_return interrupted_text();
  {
    auto prepared = co_await prepare_llm_for_pipeline(state, **pipeline);
    if (!prepared) co_return std::unexpected(prepared.error());
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Executing pipeline '{}' ({} steps)", (*pipeline)->name,
                 (*pipeline)->steps.size());
  // The steps receive the plain transcript, not the text by speaker turns that may already stand
  // in the run's history text.
  StepRunContext step_ctx{transcript_text, std::nullopt, base, job, ctx.app, state, ctx.current_job, **pipeline, false};
  auto outputs_of_steps = co_await run_pipeline_llm_steps(std::move(step_ctx));
  if (!outputs_of_steps) co_return std::unexpected(outputs_of_steps.error());
  for (auto& p : outputs_of_steps->artifact_paths) run.artifacts.push_back(std::move(p));
  // Steps that leave no text keep what is there, which is the text by turns after a successful
  // diarization and the plain transcript otherwise.
  if (outputs_of_steps->text) run.history_text = std::move(*outputs_of_steps->text);
  out.title = std::move(outputs_of_steps->title);
  co_return out;
}

// 13. The job's history item, under the job's id, and the pages told.
core::TextResult<> store_job_item(const automation::JobContext& ctx, app_state::AppState& state, Job& job,
                                  RunValues run, PipelineRun pipeline, std::optional<double> duration) {
  // Takes the run and the pipeline's result by value because it moves their texts and paths into
  // the item. A failed pipeline outranks a skipped one in the status, so failed steps show as
  // failed even if some had been skipped.
  job.current_step = "Saving";
  ctx.publish(job);
  auto sink = ctx.app.lock();
  records::HistoryItem item = records::job_item(
      job, {.text = std::move(run.history_text),
            .title = std::move(pipeline.title),
            .duration_sec = duration ? std::optional<float>(static_cast<float>(*duration)) : std::nullopt,
            .postprocessing_status = pipeline.failed        ? records::PostprocessingStatus::failed
                                     : pipeline.llm_skipped ? records::PostprocessingStatus::skipped
                                                            : records::PostprocessingStatus::completed,
            .artifact_paths = std::move(run.artifacts)});
  // The item keeps the job's id, as fresh_id is false. The sink pointer is null when the
  // application's event channel is gone.
  auto stored = state::store_new_item(*state.history_store, std::move(item),
                                      {.fresh_id = false,
                                       .stamp_fraction = core::Rfc3339Fraction::shortest,
                                       .lenient_lock = true,
                                       .pages = sink.get()});
  if (!stored) return std::unexpected(std::move(stored.error().text));
  // Sent only once the item is stored, so a listener that reacts to the event can find it.
  if (sink && pipeline.llm_skipped) (void)sink->emit_all(events::kJobLlmSkipped, core::json_string(job.id));
  return {};
}

}  // namespace

core::Task<core::TextResult<>> run_transcription_job(const automation::JobContext& ctx,
                                                     std::shared_ptr<app_state::AppState> state, Job& job,
                                                     const JobEnvironment& env) {
  if (auto enabled = enable_diarization_for_pipeline(*state, job); !enabled) co_return enabled;

  // 2. The duration, when the container tells it.
  std::optional<double> duration;
  // A failed probe does not end the job. The history item then has no duration, and the speaker
  // alignment is given 60 seconds in its place.
  if (auto probe = audio::probe_audio_file(fs::path(job.file_path)); probe) duration = probe->duration_secs;

  auto transcribed = co_await transcribe_job_file(ctx, state, job, env);
  if (!transcribed) co_return std::unexpected(std::move(transcribed.error()));
  const std::vector<TranscriptSegment>& segments = transcribed->segments;

  // Comes before the outputs, so the segments have already been saved if writing the outputs then
  // ends the job.
  save_segments_file(job, segments);
  auto transcript_text = write_job_outputs(job, segments);
  if (!transcript_text) co_return std::unexpected(std::move(transcript_text.error()));
  // The run starts with the plain transcript as history text, so an item has its text even if
  // speakers and pipeline add nothing.
  RunValues run{*transcript_text, false, {}};

  // 11. Speakers.
  if (job.enable_diarization) {
    // Checked before the downloads and the diarizer, so that a meeting does not have to wait for
    // them. The files written so far stay, but no item is stored.
    if (ctx.interrupted()) co_return interrupted_text();
    auto diarized = co_await diarize_in_job(ctx, env, job, segments, transcribed->mono_samples,
                                            duration ? static_cast<float>(*duration) : 60.0F, run);
    if (!diarized) co_return diarized;
  }

  auto pipeline = co_await run_job_pipeline(ctx, state, job, *transcript_text, run);
  if (!pipeline) {
    // An interrupted job runs again whole; any other failure is the steps' alone: the transcript
    // is the user's and stays as the job's item, and the job fails with the steps' error.
    if (pipeline.error() == automation::kMeetingInterrupted) co_return std::unexpected(std::move(pipeline.error()));
    // The fresh result has failed set and no title, while the run keeps the artefacts and text
    // collected before the steps failed. If storing the item fails too, that error is returned
    // instead of the steps' error.
    PipelineRun failed;
    failed.failed = true;
    if (auto stored = store_job_item(ctx, *state, job, std::move(run), std::move(failed), duration); !stored)
      co_return stored;
    co_return std::unexpected(std::move(pipeline.error()));
  }
  co_return store_job_item(ctx, *state, job, std::move(run), std::move(*pipeline), duration);
}

// For callers without an environment. The default one is built on the first call and kept for the
// rest of the program, so the reference passed on stays valid for all these jobs. It is made
// without a shell or settings, so it has no model switch.
JobResult run_transcription_job(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                Job& job) {
  static const JobEnvironment env = default_job_environment();
  co_return co_await run_transcription_job(ctx, std::move(state), job, env);
}

}  // namespace kelvra::jobs
