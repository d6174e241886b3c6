/*
 * Turns a job's audio into transcript segments by one of two routes. transcribe_job_offline finds
 * the model files, decodes the whole file in a blocking task and cuts the words into sentences; an
 * empty optional from it means the offline route gave no transcript and streaming is to be used.
 * run_job_streaming_transcription feeds samples chunk by chunk to a named stream in the shared
 * recognizer pool, locking the pool for one step at a time. Both report progress and segments
 * through an event sink that may be absent.
 */
#include "core/error.hpp"
#include "jobs/job_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/audio_file.hpp"
#include "audio/streaming_decode.hpp"
#include "automation/queue.hpp"
#include "core/ascii_text.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "jobs/blocking_task.hpp"
#include "json/writer.hpp"
#include "models/offline_model_files.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "state/preferences.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;
using records::TimestampedWord;
using records::TranscriptSegment;

namespace {

std::vector<records::WordPair> word_pairs(const std::vector<TimestampedWord>& words) {
  std::vector<records::WordPair> out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(w.text, w.start);
  return out;
}

}  // namespace

// A null sink is accepted, as in the two helpers below, so callers need not test for one. Without
// a step text the "step" key is left out rather than sent as null.
void emit_job_progress(core::EventSink* sink, std::string_view job_id, std::uint64_t progress,
                       std::optional<std::string_view> step) {
  if (sink == nullptr) return;
  nlohmann::json payload{{"id", job_id}, {"progress", progress}};
  if (step) payload["step"] = *step;
  (void)sink->emit_all(events::kJobProgress, json::write_compact(payload));
}

// The payload is a bare JSON string, not an object as in the other events.
void emit_system_log(core::EventSink* sink, std::string_view line) {
  if (sink != nullptr) (void)sink->emit_all(events::kSystemLog, core::json_string(line));
}

// Sends only the text and the times; word timestamps and source stay in the segment.
void emit_transcript_segment(core::EventSink* sink, std::string_view job_id, const TranscriptSegment& segment) {
  if (sink == nullptr) return;
  nlohmann::json payload{
      {"id", job_id}, {"text", segment.text}, {"startTime", segment.start_time}, {"endTime", segment.end_time}};
  (void)sink->emit_all(events::kJobTranscriptSegment, json::write_compact(payload));
}

namespace {

// Appends the sentence segments of one run of words; the last one closes at its end.
void append_sentence_segments(const std::vector<TimestampedWord>& words, std::vector<TranscriptSegment>& out) {
  TranscriptSegment current;
  // Finishes the open segment: it starts at its first word and ends where the caller says.
  // Assigning a new value after the move is needed because a moved-from segment has no dependable
  // content.
  auto close = [&](double end) {
    current.start_time = current.word_timestamps.empty() ? 0.0 : current.word_timestamps.front().second;
    current.end_time = end;
    current.source = records::TranscriptSource::Local;
    current.source_app = std::string(kOfflineSourceApp);
    out.push_back(std::move(current));
    current = TranscriptSegment{};
  };
  for (const auto& w : words) {
    // Testing the timestamps as well as the text puts the blank in even when the first word's text
    // was empty.
    if (!current.text.empty() || !current.word_timestamps.empty()) current.text += ' ';
    current.text += w.text;
    current.word_timestamps.emplace_back(w.text, w.start);
    const char last = w.text.empty() ? '\0' : w.text.back();
    if (last != '.' && last != '!' && last != '?') continue;
    // Counts words in the joined text instead of entries, because an entry may be empty or contain
    // blanks. The minimum of three keeps short abbreviations from ending a sentence: "Dr." counts
    // one and stays open, "Dr. Smith left." counts three and closes.
    std::size_t count = 0;
    bool in_word = false;
    for (char c : current.text) {
      const bool space = core::is_ascii_space(c);
      if (!space && !in_word) ++count;
      in_word = !space;
    }
    // The end is the start time of the last word: words starting at 0.0, 0.4 and 0.9 make a
    // segment from 0.0 to 0.9.
    if (count >= 3) close(w.start);
  }
  // What remains becomes a segment even with fewer than three words. Text that is not empty
  // implies at least one timestamp, so back() is valid.
  if (!current.text.empty()) close(current.word_timestamps.back().second);
}

void log_built(std::size_t count) {
  core::log_info(automation::kQueueTarget, "[QUEUE] Built {} transcript segments from offline result", count);
}

}  // namespace

std::vector<TranscriptSegment> build_offline_segments(const std::vector<TimestampedWord>& words) {
  std::vector<TranscriptSegment> out;
  append_sentence_segments(words, out);
  log_built(out.size());
  return out;
}

// Each utterance is cut separately, so no segment crosses a pause. "Yes" and "No." as two
// utterances give two segments; as one run of words they would give the single segment "Yes No.".
std::vector<TranscriptSegment> build_offline_segments(const std::vector<std::vector<TimestampedWord>>& utterances) {
  std::vector<TranscriptSegment> out;
  for (const auto& words : utterances) append_sentence_segments(words, out);
  log_built(out.size());
  return out;
}

// Maps the chunks done onto the 55 points above kOfflineStartProgress, rounding down: chunk 2 of 4
// is 27.5 and adds 27. An expected count of zero is treated as finished and adds the full 55.
std::uint32_t offline_chunk_progress(std::uint64_t chunk, std::uint64_t expected_chunks) {
  double share = 1.0;
  if (expected_chunks > 0) share = std::min(static_cast<double>(chunk) / static_cast<double>(expected_chunks), 1.0);
  const double scaled = std::clamp(share * 55.0, 0.0, 4294967295.0);
  return kOfflineStartProgress + static_cast<std::uint32_t>(scaled);
}

// Rounds up, so a chunk counts as soon as it is begun: 0 ms gives 0, 1 ms gives 1, and one
// millisecond past a full chunk gives 2. Widening before the addition avoids 32-bit overflow, and
// the cap keeps the log from showing more chunks than expected.
std::uint64_t offline_chunks_reached(std::uint32_t audio_ms, std::uint64_t expected_chunks) {
  const auto per_chunk = static_cast<std::uint64_t>(kOfflineChunkSeconds * 1000.0);
  const std::uint64_t reached = (static_cast<std::uint64_t>(audio_ms) + per_chunk - 1) / per_chunk;
  return std::min(reached, expected_chunks);
}

core::TextResult<OfflineDecoded> run_offline_decoder(const OfflineDecoderInputs& in) {
  auto sink = in.app.lock();
  recognizers::OfflineDecodeRun run;
  run.model_path = in.model_path;
  run.vad_model_path = in.vad_model_path;
  // This callback and on_failure capture by reference, so they may be called only while this
  // function is running.
  run.feed = [&](speech_binding::StreamingOfflineDecoder& decoder) {
    return audio::decode_file_streaming(in.audio_path, decoder);
  };
  run.on_utterance = [app = in.app, job_id = in.job_id, expected = in.expected_chunks](
                         std::uint32_t audio_ms, const std::vector<TimestampedWord>& words) {
    const std::uint64_t chunk = offline_chunks_reached(audio_ms, expected);
    core::log_info(automation::kQueueTarget, "[QUEUE] Offline chunk {}/{}", chunk, expected);
    auto s = app.lock();
    emit_job_progress(s.get(), job_id, offline_chunk_progress(chunk, expected),
                      fmt::format("Offline transcription {}/{}", chunk, expected));
    // An utterance without words still moves the progress on, but sends no segment.
    if (words.empty()) return;
    TranscriptSegment piece;
    piece.text = recognizers::joined_words(words);
    piece.start_time = words.front().start;
    // The piece ends at the start of its last word. It is only for display while decoding runs;
    // the final segments are built later from the whole result.
    piece.end_time = words.back().start;
    emit_transcript_segment(s.get(), job_id, piece);
  };
  run.on_failure = [&](std::string_view text) { emit_system_log(sink.get(), text); };
  auto decoded = recognizers::decode_offline(run);
  if (!decoded) return decoded;
  core::log_info(automation::kQueueTarget, "[QUEUE] Offline transcription complete: {} tokens, {} chars of text",
                 decoded->result.tokens.size(), decoded->result.text.size());
  return decoded;
}

namespace {

constexpr models::OfflineLog kQueueLog{automation::kQueueTarget, "[QUEUE]"};

// The language of the active model, upper case; "EN" when the model is not listed.
std::string offline_target_language(app_state::AppState& state) {
  std::string active_id;
  {
    // The id is copied out so that the language lookup runs without the preferences lock.
    auto prefs = core::lock_or_recover(state.prefs_models);
    active_id = prefs->active_model_id.value_or("");
  }
  return models::offline_target_language(active_id, kQueueLog);
}

models::OfflineModelFiles resolve_offline_model(app_state::AppState& state, const std::string& target_language) {
  std::string override_path;
  {
    auto general = core::lock_or_recover(state.prefs_general);
    override_path = general->offline_model_path_override;
  }
  return models::resolve_offline_model(override_path, target_language, kQueueLog);
}

// The voice-activity model found or fetched; none (said in the log and to the pages) when the
// fetch fails.
std::optional<fs::path> offline_vad(core::EventSink* sink, std::optional<fs::path> vad, const std::string& vad_url) {
  auto found = models::find_or_fetch_offline_vad(sink, std::move(vad), vad_url, kQueueLog);
  if (found) return found;
  const std::string_view failed =
      "Offline transcription failed: silero_vad.onnx is missing and auto-download failed. Please check your "
      "internet connection or re-download the offline model. Falling back to streaming.";
  core::log_info(automation::kQueueTarget, "[QUEUE] {}", failed);
  emit_system_log(sink, failed);
  return std::nullopt;
}

// How many chunks the decoder will report, from the container's duration when it tells one.
std::uint64_t expected_offline_chunks(const fs::path& audio_path) {
  const auto probe = audio::probe_audio_file(audio_path);
  // A file that cannot be probed and one that gives no duration both get the fixed fallback count.
  if (!probe || !probe->duration_secs) return kOfflineChunksWithoutDuration;
  // Rounding up counts a partly filled last chunk: a duration of 2.5 chunk lengths gives 3.
  const double chunks = std::ceil(*probe->duration_secs / kOfflineChunkSeconds);
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
  if (!(chunks > 0)) return 0;
  // As a double this literal is 2 to the power of 64, one past the largest result; converting such
  // a value would be undefined, so it is capped instead.
  if (chunks >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(chunks);
}

// The decoder's words as segments; nothing when it failed or heard no word.
std::optional<std::vector<TranscriptSegment>> offline_segments(core::EventSink* sink,
                                                              const core::TextResult<core::TextResult<OfflineDecoded>>& joined) {
  // The outer result tells whether the task ran through, the inner one whether the decoder
  // succeeded. Each failure is logged, shown to the pages and turned into "nothing", not passed on
  // as an error.
  if (!joined) {
    const auto text = fmt::format("Offline transcription task panicked: {}", joined.error());
    core::log_error(automation::kQueueTarget, "[QUEUE] ERROR: {}", text);
    emit_system_log(sink, text);
    return std::nullopt;
  }
  const auto& decoded = *joined;
  if (!decoded) {
    core::log_error(automation::kQueueTarget, "[QUEUE] ERROR: Offline transcription failed: {}", decoded.error());
    emit_system_log(sink, fmt::format("Offline transcription error: {}", decoded.error()));
    return std::nullopt;
  }
  const speech_binding::OfflineRecognizerResult* result = &decoded->result;
  auto words = recognizers::offline_result_words(*result);
  if (words.from_json) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Parsed {} words from offline result JSON", words.words.size());
  } else {
    core::log_error(automation::kQueueTarget,
                    "[QUEUE] WARNING: Offline result JSON format not recognized by extract_word_timestamps_from_json, "
                    "falling back to manual BPE grouping");
    core::log_info(automation::kQueueTarget, "[QUEUE] Grouped {} BPE tokens into {} words", result->tokens.size(), words.words.size());
  }
  // A result without words counts as a failure, not as an empty transcript, so the caller can
  // still try the streaming route.
  if (words.words.empty()) {
    core::log_error(automation::kQueueTarget, "[QUEUE] ERROR: Offline transcription produced no words, using standard transcription");
    return std::nullopt;
  }
  // The utterances hold the same words as the whole result, with the pauses between them.
  if (!decoded->utterances.empty()) return build_offline_segments(decoded->utterances);
  // Without utterances the pauses are unknown, and a sentence may run across them.
  return build_offline_segments(words.words);
}

}  // namespace

core::Task<std::optional<std::vector<TranscriptSegment>>> transcribe_job_offline(
    std::weak_ptr<core::EventSink> app, std::shared_ptr<app_state::AppState> state, const records::Job& job,
    std::string vad_url) {
  auto sink = app.lock();
  core::log_info(automation::kQueueTarget, "[QUEUE] Offline transcription enabled for job {} (source={})", job.id,
                 records::source_type_display(job.source_type));
  const std::string target_language = offline_target_language(*state);
  auto resolved = resolve_offline_model(*state, target_language);
  // The voice-activity model is settled before the recognition model is checked, so when both are
  // missing only the first is reported.
  resolved.vad = offline_vad(sink.get(), std::move(resolved.vad), vad_url);
  if (!resolved.vad) co_return std::nullopt;
  if (!resolved.model) {
    const auto text = fmt::format("Offline model for language '{}' not found in models/asr/. Falling back to streaming.",
                                  target_language);
    core::log_info(automation::kQueueTarget, "[QUEUE] {}", text);
    emit_system_log(sink.get(), text);
    co_return std::nullopt;
  }

  core::log_info(automation::kQueueTarget, "[QUEUE] Using offline Tolva model: {}", resolved.model->string());
  emit_system_log(sink.get(), fmt::format("Using high-accuracy offline model: {}", resolved.model->string()));
  core::log_info(automation::kQueueTarget, "[QUEUE] Using silero VAD: {}", resolved.vad->string());
  emit_job_progress(sink.get(), job.id, kOfflineStartProgress, "Offline transcription");

  OfflineDecoderInputs inputs{app, job.id, fs::path(job.file_path), *resolved.model, resolved.vad,
                              kOfflineChunksWithoutDuration};
  inputs.expected_chunks = expected_offline_chunks(inputs.audio_path);
  // The lambda refers to inputs by reference; they live in the coroutine's frame, which holds them
  // across the wait.
  auto joined = co_await join_blocking([&] { return run_offline_decoder(inputs); });
  co_return offline_segments(sink.get(), joined);
}

namespace {

// Between two chunks the pool stays free a moment, long enough for a live session that waits
// for it to wake and take it: a lock released and taken again at once would go back to the
// job nearly every time, and dictation would wait for the whole file.
constexpr auto kStreamingHandOff = std::chrono::microseconds(200);

// One step on the job's stream, under the pool's lock for that step alone.
template <class Step>
auto on_job_stream(const StreamingInputs& in, Step&& step)
    -> decltype(step(std::declval<recognizers::StreamingRecognizer&>())) {
  // The stream is looked up anew under the lock in each step, because the pool may change while it
  // is unlocked. Keep no pointer to the entry or its recognizer between steps. The lock lasts
  // until the step has returned.
  auto pool = core::lock_or_recover(in.pool);
  recognizers::PoolStream* entry = pool->get_stream_mut(in.stream_name);
  if (entry == nullptr || !entry->recognizer)
    return std::unexpected(fmt::format("Job stream '{}' not found in pool", in.stream_name));
  return step(*entry->recognizer);
}

core::TextResult<> stop_job_stream(const StreamingInputs& in) {
  return on_job_stream(in, [](recognizers::StreamingRecognizer& r) -> core::TextResult<> {
    r.stop_stream();
    return {};
  });
}

TranscriptSegment streaming_segment(std::string text) {
  TranscriptSegment segment;
  segment.text = std::move(text);
  segment.source = records::TranscriptSource::Local;
  segment.source_app = std::string(kStreamingSourceApp);
  return segment;
}

}  // namespace

// Expects 16 kHz samples and a stream of the given name in the pool. A new stream is installed
// first, so nothing from an earlier use reaches this transcript. Any error discards the segments
// gathered so far, though those already emitted stay sent.
core::TextResult<std::vector<TranscriptSegment>> run_job_streaming_transcription(const StreamingInputs& in) {
  auto sink = in.app.lock();
  auto fresh = on_job_stream(in, [](recognizers::StreamingRecognizer& r) -> core::TextResult<> {
    auto made = r.recognizer()->create_stream();
    if (!made) return std::unexpected(std::move(made.error()));
    r.install_stream(std::move(*made));
    return {};
  });
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  std::vector<TranscriptSegment> out;
  auto deliver = [&](TranscriptSegment segment) {
    // The event goes out before the segment is moved into the result; after the move it would be
    // empty.
    if (in.emit_segments) emit_transcript_segment(sink.get(), in.job_id, segment);
    out.push_back(std::move(segment));
  };
  const std::size_t total = in.samples.size();
  std::size_t done = 0;
  for (std::size_t chunk = 0; done < total; ++chunk) {
    // Asked at chunk 0 and then at every hundredth, so an interrupt that is already raised stops
    // the job before any audio is fed. The callback may be unset. The marker is returned bare
    // here, without a prefix.
    if (chunk % 100 == 0 && in.interrupted && in.interrupted()) {
      core::log_info(automation::kQueueTarget, "[QUEUE] Transcription interrupted by meeting mode at chunk {}", chunk);
      (void)stop_job_stream(in);
      return std::unexpected(std::string(automation::kMeetingInterrupted));
    }
    if (chunk % 10 == 0) {
      // Counts samples finished before this chunk: 48000 of 192000 gives 25. The loop condition
      // ensures that total is not zero.
      const double percent = std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100.0, 0.0, 4294967295.0);
      emit_job_progress(sink.get(), in.job_id, static_cast<std::uint64_t>(percent));
    }
    if (chunk > 0) std::this_thread::sleep_for(kStreamingHandOff);
    // The last chunk is as short as the remainder.
    const std::size_t n = std::min(kStreamingChunkSamples, total - done);
    const auto piece = in.samples.subspan(done, n);
    auto accepted = on_job_stream(in, [&](recognizers::StreamingRecognizer& r) { return r.accept_waveform(16000, piece); });
    if (!accepted) {
      (void)stop_job_stream(in);
      return std::unexpected(std::move(accepted.error()));
    }
    if (accepted->final_text && !accepted->final_text->empty()) {
      TranscriptSegment segment = streaming_segment(*accepted->final_text);
      // These times are only as fine as a chunk and stand when the JSON gives none: with 32000
      // samples done and 8000 in this chunk, the segment runs from 2.0 to 2.5 seconds.
      segment.start_time = static_cast<double>(done) / 16000.0;
      segment.end_time = static_cast<double>(done + n) / 16000.0;
      if (accepted->final_json) {
        segment.word_timestamps = word_pairs(recognizers::parse_result_words(*accepted->final_json));
        if (auto t = recognizers::parse_result_timestamps(*accepted->final_json); t.valid) {
          // The times are the words' starts: one word alone ends no later than the chunk that
          // closed its utterance, never where it began.
          segment.start_time = t.first;
          // Words starting at 1.2 and 2.0 give 1.2 to 2.0; a single word at 1.2 in a chunk ending
          // at 1.5 gives 1.2 to 1.5.
          segment.end_time = t.last > t.first ? t.last : segment.end_time;
        }
      }
      deliver(std::move(segment));
    }
    // Advanced only after delivery, because the times above take done as the start of the current
    // chunk.
    done += n;
  }
  // Flushing and stopping share one lock, so no other user of the pool gets in between. The flush
  // comes first to collect the words still pending in the stream.
  auto tail = on_job_stream(in, [](recognizers::StreamingRecognizer& r) -> core::TextResult<std::optional<recognizers::FlushResult>> {
    auto flushed = r.flush_with_result();
    r.stop_stream();
    return flushed;
  });
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (*tail && !(*tail)->text.empty()) {
    TranscriptSegment segment = streaming_segment(std::move((*tail)->text));
    if (!(*tail)->json.empty()) segment.word_timestamps = word_pairs(recognizers::parse_result_words((*tail)->json));
    // The last words run from where the segment before them ended (or their first word) to
    // the end of the file.
    const double end = static_cast<double>(total) / 16000.0;
    double start = out.empty() ? 0.0 : out.back().end_time;
    if (!segment.word_timestamps.empty()) start = segment.word_timestamps.front().second;
    // If the segment before ended at 8.0 and the file lasts 10.0 seconds, the tail runs from 8.0
    // to 10.0, or from 8.6 if its first word begins there. The minimum keeps the start from
    // passing the end of the file.
    segment.start_time = std::min(start, end);
    segment.end_time = end;
    deliver(std::move(segment));
  }
  // An empty list is a success: audio without recognized speech, or no samples at all, gives no
  // segments and no error.
  return out;
}

}  // namespace kelvra::jobs
