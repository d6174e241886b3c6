/*
 * Adds speakers to a recording that is already in the history. The audio is decoded to 16 kHz mono
 * once, and those same samples feed both the transcription, when no segments are cached, and the
 * diarizer, so word times and speaker times share one clock. The words are then matched to the
 * speaker segments, the result files are saved, and the history entry is updated last. Slow work
 * runs through join_blocking while the coroutine waits, and errors travel up as text, each stage
 * adding its own prefix.
 */
#include "core/error.hpp"
#include "jobs/post_hoc_diarization.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_convert.hpp"
#include "audio/audio_file.hpp"
#include "core/ascii_text.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "jobs/blocking_task.hpp"
#include "jobs/job_diarizer.hpp"
#include "jobs/job_kinds.hpp"
#include "jobs/job_steps.hpp"
#include "json/record.hpp"
#include "models/artefacts.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber.hpp"
#include "records/diarization.hpp"
#include "records/history_item.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"
#include "state/text_file.hpp"
#include "text_processing/text_processing.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;
using records::Job;
using records::TranscriptSegment;

namespace {

constexpr std::string_view kDiarizationReTranscribeApp = "Diarization re-transcribe";
// Limits the transcript excerpts in the log only; the stored texts are not shortened.
constexpr std::size_t kDiagnosticChars = 180;

core::TextResult<> post_hoc_failure(std::string text) { return std::unexpected(std::move(text)); }

// A bare name such as "talk.wav" has an empty parent path, which becomes "." so that callers
// always get a usable folder.
fs::path post_hoc_recording_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The recording as one channel at 16 kHz: decoded and mixed down in one pass.
core::Task<core::TextResult<std::vector<float>>> decode_for_diarization(const std::string& file_path) {
  const fs::path path(file_path);
  // The lambda borrows path, which lives in this coroutine's frame and so outlasts the blocking
  // call it is awaited on.
  auto joined = co_await join_blocking([&] { return audio::load_audio_file_mono(path); });
  if (!joined) co_return std::unexpected(fmt::format("Task join error: {}", joined.error()));
  auto& decoded = *joined;
  if (!decoded)
    co_return std::unexpected(fmt::format("Decode error: {}", core::app_error_to_string(std::move(decoded.error()))));
  if (decoded->sample_rate == 16000) co_return std::move(decoded->samples);
  // The channel count is 1 because the loader has already mixed down, so this call only resamples.
  auto converted = to_mono_16k(std::move(decoded->samples), 1, decoded->sample_rate);
  if (!converted) co_return std::unexpected(fmt::format("Resample error: {}", converted.error()));
  co_return std::move(*converted);
}

// Kept beside the recording so that a later diarization of it is not transcribed again; a
// failure here only costs that.
void save_fresh_segments(const fs::path& path, const std::vector<TranscriptSegment>& segments) {
  auto text = records::serialize_transcript_segments(segments);
  if (!text) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to serialize fresh segments: {}", text.error());
    return;
  }
  if (auto written = state::atomic_write(path, *text); !written) {
    core::log_error(automation::kQueueTarget, "[QUEUE] Failed to save freshly produced segments to {}: {}",
                    path.string(), written.error().display());
    return;
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarization: wrote {} fresh segments to {}",
                 segments.size(), path.string());
}

// Logs the start of the entry's stored text next to that of the segments, so the two transcripts
// can be compared. The job must have a source_id, which run_post_hoc_diarization checks first.
void log_diagnostics(app_state::AppState& state, const Job& job, float duration,
                     const std::vector<TranscriptSegment>& segments) {
  // The model name is copied and its lock released within this statement, so it is never held
  // together with the history lock below.
  const std::optional<std::string> model = *core::lock_or_recover(state.current_model);
  std::optional<std::string> original;
  {
    auto history = core::lock_or_recover(state.history_store);
    for (auto& item : state::history_list_items(*history)) {
      if (item.id == *job.source_id) {
        original = std::move(item.text);
        break;
      }
    }
  }
  std::string diarized;
  for (const auto& segment : segments) {
    const auto text = core::ascii_trim(segment.text);
    // Blank segments are dropped before the separator is added: " Hello", "" and "there " give
    // "Hello there", with no doubled space.
    if (text.empty()) continue;
    if (!diarized.empty()) diarized += ' ';
    diarized += text;
  }
  core::log_info(automation::kQueueTarget, "[DIAR-DIAG] history={} audio={} dur={:.1f}s loaded_model={} segs={}",
                 *job.source_id, job.file_path, duration, model.value_or("none"), segments.size());
  core::log_info(automation::kQueueTarget, "[DIAR-DIAG] original : {}",
                 original ? text_processing::first_chars(*original, kDiagnosticChars) : std::string("<none>"));
  core::log_info(automation::kQueueTarget, "[DIAR-DIAG] diarized : {}",
                 text_processing::first_chars(diarized, kDiagnosticChars));
}

// A blocking provisioning step's error text, whether it failed or did not complete.
template <class T>
std::optional<std::string> provisioning_error(core::TextResult<core::Result<T>>& joined) {
  // The outer result tells whether the blocking call completed, the inner one whether the step
  // itself worked. The outer must be checked first, since the inner exists only if it succeeded;
  // no value means both are fine.
  if (!joined) return joined.error();
  if (!*joined) return core::app_error_to_string(std::move(joined->error()));
  return std::nullopt;
}

// Step and progress of the job, published at once.
void post_hoc_step(const automation::JobContext& ctx, Job& job, std::string_view step,
                   std::optional<std::uint8_t> progress = std::nullopt) {
  job.current_step = std::string(step);
  // Without a progress argument the job keeps the value it had, as in the "Loading transcript"
  // step.
  if (progress) job.progress = *progress;
  ctx.publish(job);
}

}  // namespace

// Only the last extension is dropped: "rec/talk.part1.wav" gives
// "rec/talk.part1.transcription-segments.json".
fs::path segments_cache_path(const fs::path& file_path) {
  return post_hoc_recording_folder(file_path) / (file_path.stem().string() + ".transcription-segments.json");
}

core::TextResult<std::vector<TranscriptSegment>> read_segments_cache(const fs::path& path) {
  auto text = state::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read transcription segments: {}", text.error().display()));
  auto segments = json::from_text<std::vector<TranscriptSegment>>(*text);
  if (!segments) return std::unexpected(fmt::format("Failed to parse transcription segments: {}", segments.error()));
  return std::move(*segments);
}

// Interleaved samples are mixed down before resampling, so the resampler is always told one
// channel. One second of 48 kHz stereo goes from 96000 values to 48000 and then to about 16000. A
// count below 2 is taken as mono already.
core::TextResult<std::vector<float>> to_mono_16k(std::vector<float> samples, std::uint32_t channels,
                                                 std::uint32_t sample_rate) {
  if (channels >= 2) samples = audio::downmix_to_mono(std::move(samples), channels);
  auto resampled = audio::resample_to_16k(std::move(samples), 1, sample_rate);
  if (!resampled) return std::unexpected(core::app_error_to_string(std::move(resampled.error())));
  return std::move(resampled->samples);
}

core::TextResult<std::vector<TranscriptSegment>> recognize_for_diarization(
    const core::SharedSlot<std::shared_ptr<recognizers::Transcriber>>& transcriber, std::span<const float> samples,
    std::shared_ptr<core::EventSink> app, const std::string& job_id) {
  // The slot stays locked until this function returns, so other users of the transcriber wait for
  // the whole pass. That is also why it is run through join_blocking.
  auto held = core::lock_or_text(transcriber);
  if (!held) return std::unexpected(fmt::format("Transcriber lock poisoned: {}", held.error()));
  const std::shared_ptr<recognizers::Transcriber> loaded = **held;
  if (!loaded || !loaded->recognizer) {
    return std::unexpected(std::string(
        "No streaming model is loaded. Open the dashboard, ensure a model is selected, then try Run Diarization "
        "again."));
  }
  // Pauses would cut the recording into utterances by silence; the diarizer wants the words
  // with their times, so the one pass runs without it, and the live setting comes back after.
  struct PauseDetectionOff {
    recognizers::SpeechRecognizer& recognizer;
    // Read when the object is built, so it must be initialised before the setting is switched off
    // below.
    bool was;
    ~PauseDetectionOff() { recognizer.set_vad_endpointing(was); }
  } restore{*loaded->recognizer, loaded->recognizer->vad_endpointing()};
  restore.recognizer.set_vad_endpointing(false);
  // The rate is passed as a fixed 16000, so the caller must hand in samples already converted to
  // it.
  auto segments = recognizers::transcribe_samples(*loaded, samples, 16000, records::TranscriptSource::Local,
                                                  std::string(kDiarizationReTranscribeApp),
                                                  recognizers::job_progress_reporter(std::move(app), job_id));
  if (!segments) return std::unexpected(fmt::format("Transcription failed: {}", segments.error()));
  return std::move(*segments);
}

namespace {

// The recording's transcript segments: the cached ones, else a one-time transcription, which
// is cached for the next run.
core::Task<core::TextResult<std::vector<TranscriptSegment>>> cached_or_fresh_segments(const automation::JobContext& ctx,
                                                                                     app_state::AppState& state, Job& job,
                                                                                     const std::vector<float>& samples,
                                                                                     const fs::path& cache) {
  std::error_code ec;
  // The link itself is examined, not its target, so a link whose target is gone counts as present.
  // Whatever is found here must then load: an unreadable or unparsable cache ends the job with an
  // error instead of starting a new transcription.
  if (fs::exists(fs::symlink_status(cache, ec))) {
    auto cached = read_segments_cache(cache);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarization: loaded {} cached segments from {}",
                   cached->size(), cache.string());
    co_return std::move(*cached);
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarization: no segments cached at {}, transcribing now",
                 cache.string());
  post_hoc_step(ctx, job, "Transcribing (one-time, for diarization)", 7);
  // The blocking lambda borrows these two locals, which keep the id and the sink alive in the
  // coroutine frame until it is done.
  const std::string job_id = job.id;
  const std::shared_ptr<core::EventSink> progress_sink = ctx.app.lock();
  auto joined =
      co_await join_blocking([&] { return recognize_for_diarization(state.transcriber, samples, progress_sink, job_id); });
  if (!joined) co_return std::unexpected(fmt::format("Transcribe join error: {}", joined.error()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  // Saved before the segments are moved out to the caller. The outcome is not looked at, so the
  // run continues with the segments in memory even if the save failed.
  save_fresh_segments(cache, **joined);
  co_return std::move(**joined);
}

// The diarizer over the whole recording, once its runtime and model are in place.
core::Task<core::TextResult<JobDiarization>> diarize_recording(const JobEnvironment& env,
                                                               const std::shared_ptr<core::EventSink>& sink,
                                                               const std::string& job_id,
                                                               const std::vector<float>& samples) {
  const fs::path folder = paths::app_paths().diarization_models_dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path model = models::artefact_path(models::ArtefactKind::DiarizationModel);
  // The sink and both provisioning functions are used unconditionally below, so a lack of any one
  // of them ends the run here. The other function, init_runtime, is optional and tested where it
  // is called.
  if (!sink || !env.ensure_runtime || !env.ensure_model)
    co_return std::unexpected(std::string("ONNX Runtime error: no event channel"));
  core::EventSink& events = *sink;
  {
    // Runtime first, then model, then initialisation, so the diarizer is opened only after both
    // provisioning steps have succeeded.
    auto runtime = co_await join_blocking([&] { return env.ensure_runtime(events, folder); });
    if (auto error = provisioning_error(runtime)) co_return std::unexpected(fmt::format("ONNX Runtime error: {}", *error));
  }
  {
    auto fetched = co_await join_blocking([&] { return env.ensure_model(events, model); });
    if (auto error = provisioning_error(fetched))
      co_return std::unexpected(fmt::format("Diarization model download failed: {}", *error));
  }
  if (env.init_runtime) (void)env.init_runtime(folder);
  // The diarizer gets a raw sink pointer and borrowed samples. Both belong to the awaiting caller,
  // whose frame outlives this task.
  auto task = co_await join_blocking([&] {
    return run_job_diarizer(env.open_diarizer, model, samples, sink.get(), job_id, DiarizerRange::post_hoc);
  });
  if (!task) co_return std::unexpected(fmt::format("Diarization task error: {}", task.error()));
  if (!*task) co_return std::unexpected(fmt::format("Diarization failed: {}", task->error()));
  co_return std::move(**task);
}

// The history entry completed with the new files listed, or failed (its transcript kept) when
// the run found no speaker turns.
core::TextResult<> record_post_hoc_result(app_state::AppState& state, const std::string& entry_id, bool has_turns,
                                          const std::vector<std::string>& artifacts) {
  // One lock spans the listing and the update, so the paths judged new are still new when they are
  // added.
  auto history = core::lock_or_err(*state.history_store);
  if (!history) return post_hoc_failure("poisoned lock: another task failed inside");
  if (!has_turns) {
    core::log_warn(automation::kQueueTarget,
                   "[QUEUE] Post-hoc diarization for {} produced 0 speaker turns; preserving original transcript and "
                   "marking Failed",
                   entry_id);
  }
  // Without turns no files are passed on, and the text argument of the update stays empty in both
  // cases, so this function never supplies a replacement transcript.
  auto fresh = has_turns ? std::optional(unlisted_artifacts(state::history_list_items(**history), entry_id, artifacts))
                         : std::nullopt;
  const auto status = has_turns ? records::PostprocessingStatus::completed : records::PostprocessingStatus::failed;
  if (auto updated = state::history_update_postprocessing(**history, entry_id, status, std::nullopt, std::move(fresh));
      !updated)
    return post_hoc_failure(core::app_error_to_string(std::move(updated.error())));
  return {};
}

}  // namespace

core::Task<core::TextResult<>> run_post_hoc_diarization(const automation::JobContext& ctx,
                                                        std::shared_ptr<app_state::AppState> state, Job& job,
                                                        const JobEnvironment& env) {
  // Checked before any decoding, because the diagnostics dereference source_id and the final
  // update needs it to find the entry.
  if (!job.source_id) co_return post_hoc_failure("Post-hoc diarization job requires source_id (history item ID)");
  const std::string entry_id = *job.source_id;

  post_hoc_step(ctx, job, "Loading transcript");
  const fs::path file(job.file_path);
  const std::string stem = file.stem().string();
  const fs::path cache = segments_cache_path(file);

  post_hoc_step(ctx, job, "Decoding audio", 5);
  auto decoded = co_await decode_for_diarization(job.file_path);
  if (!decoded) co_return post_hoc_failure(std::move(decoded.error()));
  const std::vector<float> samples = std::move(*decoded);
  // The length follows from the sample count at 16 kHz: 480000 samples make 30 seconds. The
  // division is done in double and narrowed afterwards.
  const float duration = static_cast<float>(static_cast<double>(samples.size()) / 16000.0);

  // On a cache miss this step moves progress from 5 to 7; with cached segments it stays at 5 until
  // "Diarizing" sets 20.
  auto transcribed = co_await cached_or_fresh_segments(ctx, *state, job, samples, cache);
  if (!transcribed) co_return post_hoc_failure(std::move(transcribed.error()));
  const std::vector<TranscriptSegment> segments = std::move(*transcribed);
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarization: decoded {:.1f}s of audio", duration);
  log_diagnostics(*state, job, duration, segments);

  post_hoc_step(ctx, job, "Diarizing", 20);
  // This strong reference is held to the end of the run, so the sink cannot vanish while the
  // diarizer reports through its raw pointer.
  auto sink = ctx.app.lock();
  auto diarized = co_await diarize_recording(env, sink, job.id, samples);
  if (!diarized) co_return post_hoc_failure(std::move(diarized.error()));
  const JobDiarization found = std::move(*diarized);
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc: {} speaker segments, {} similarity pairs",
                 found.segments.size(), found.pairs.size());

  post_hoc_step(ctx, job, "Aligning speakers", 60);
  // Segment boundaries are dropped here: the words form one flat list in segment order, each with
  // its start time only.
  std::vector<records::WordSpan> words;
  for (const auto& segment : segments)
    for (const auto& [text, start] : segment.word_timestamps) words.push_back({text, static_cast<float>(start)});
  // Segments can load properly and still carry no word times. The job then stops before files are
  // saved or the history entry is changed.
  if (words.empty())
    co_return post_hoc_failure("No word timestamps found in saved segments. Cannot perform speaker alignment.");
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc: aligning {} words with {} speaker segments", words.size(),
                 found.segments.size());
  const auto aligned = align_speakers(words, found.segments, job.file_path, duration);

  post_hoc_step(ctx, job, "Saving results", 85);
  // An output folder redirects only the result files; the segments cache was placed beside the
  // recording regardless.
  const fs::path out_dir = job.output_dir ? fs::path(*job.output_dir) : post_hoc_recording_folder(file);
  const auto saved = save_diarization_files(out_dir, stem, aligned, found.pairs, DiarizerRange::post_hoc);

  post_hoc_step(ctx, job, "Updating history", 95);
  const bool has_turns = !aligned.transcript.turns.empty();
  // The outcome is recorded before the missing turns are reported, so the entry is marked failed
  // and listeners are told to refresh even when the job itself ends with the error below.
  if (auto recorded = record_post_hoc_result(*state, entry_id, has_turns, saved.artifacts); !recorded) co_return recorded;
  if (sink) (void)sink->emit_all(events::kHistoryUpdated, "null");
  if (!has_turns) co_return post_hoc_failure("Speaker recognition produced no speaker turns for this recording.");
  core::log_info(automation::kQueueTarget, "[QUEUE] Post-hoc diarization completed for history item {}", entry_id);
  co_return core::TextResult<>{};
}

// Supplies the default environment to the overload above. It is built once, on the first call, and
// being static it outlives each coroutine that refers to it.
JobResult run_post_hoc_diarization(const automation::JobContext& ctx, std::shared_ptr<app_state::AppState> state,
                                   records::Job& job) {
  static const JobEnvironment env = default_job_environment();
  co_return co_await run_post_hoc_diarization(ctx, std::move(state), job, env);
}

}  // namespace kelvra::jobs
