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
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/artefacts.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/model_info.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "state/preferences.hpp"
#include "state/text_file.hpp"

namespace kelvra::jobs {

namespace fs = std::filesystem;
using records::TimestampedWord;
using records::TranscriptSegment;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<records::WordPair> word_pairs(const std::vector<TimestampedWord>& words) {
  std::vector<records::WordPair> out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(w.text, w.start);
  return out;
}

// Words of a decoder result: the JSON's own words, else its tokens grouped.
struct ResultWords {
  std::vector<TimestampedWord> words;
  bool from_json = false;
};
ResultWords words_of(const speech_binding::OfflineRecognizerResult& result) {
  auto parsed = recognizers::parse_result_words(result.json);
  if (!parsed.empty()) return {std::move(parsed), true};
  return {group_bpe_tokens(result.tokens, result.timestamps), false};
}

bool is_word_start_marker_at(std::string_view token, std::size_t i, std::size_t* length) {
  if (i < token.size() && (token[i] == ' ' || token[i] == '_')) {
    *length = 1;
    return true;
  }
  if (token.substr(i, 3) == "\xE2\x96\x81") {  // U+2581
    *length = 3;
    return true;
  }
  return false;
}

std::string join_words(const std::vector<TimestampedWord>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

std::string stream_of(const fs::path& p) { return p.string(); }

}  // namespace

void emit_job_progress(core::EventSink* sink, std::string_view job_id, std::uint64_t progress,
                       std::optional<std::string_view> step) {
  if (sink == nullptr) return;
  nlohmann::json payload{{"id", job_id}, {"progress", progress}};
  if (step) payload["step"] = *step;
  (void)sink->emit_all(events::kJobProgress, json::write_compact(payload));
}

void emit_system_log(core::EventSink* sink, std::string_view line) {
  if (sink != nullptr) (void)sink->emit_all(events::kSystemLog, core::json_string(line));
}

void emit_transcript_segment(core::EventSink* sink, std::string_view job_id, const TranscriptSegment& segment) {
  if (sink == nullptr) return;
  nlohmann::json payload{
      {"id", job_id}, {"text", segment.text}, {"startTime", segment.start_time}, {"endTime", segment.end_time}};
  (void)sink->emit_all(events::kJobTranscriptSegment, json::write_compact(payload));
}

std::vector<TimestampedWord> group_bpe_tokens(const std::vector<std::string>& tokens, const std::vector<float>& times) {
  std::vector<TimestampedWord> out;
  std::string word;
  double start = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const double t = i < times.size() ? static_cast<double>(times[i]) : 0.0;
    std::size_t marker = 0;
    const bool starts_word = !token.empty() && is_word_start_marker_at(token, 0, &marker);
    if (i == 0) {
      start = t;
    } else if (starts_word && !word.empty()) {
      const auto trimmed = core::ascii_trim(word);
      out.push_back({std::string(trimmed), start});
      word.clear();
      start = t;
    }
    std::size_t pos = 0;
    while (is_word_start_marker_at(token, pos, &marker)) pos += marker;
    word += token.substr(pos);
  }
  if (!word.empty()) {
    const auto trimmed = core::ascii_trim(word);
    out.push_back({std::string(trimmed), start});
  }
  return out;
}

namespace {

// Appends the sentence segments of one run of words; the last one closes at its end.
void append_sentence_segments(const std::vector<TimestampedWord>& words, std::vector<TranscriptSegment>& out) {
  TranscriptSegment current;
  auto close = [&](double end) {
    current.start_time = current.word_timestamps.empty() ? 0.0 : current.word_timestamps.front().second;
    current.end_time = end;
    current.source = records::TranscriptSource::Local;
    current.source_app = std::string(kOfflineSourceApp);
    out.push_back(std::move(current));
    current = TranscriptSegment{};
  };
  for (const auto& w : words) {
    if (!current.text.empty() || !current.word_timestamps.empty()) current.text += ' ';
    current.text += w.text;
    current.word_timestamps.emplace_back(w.text, w.start);
    const char last = w.text.empty() ? '\0' : w.text.back();
    if (last != '.' && last != '!' && last != '?') continue;
    std::size_t count = 0;
    bool in_word = false;
    for (char c : current.text) {
      const bool space = core::is_ascii_space(c);
      if (!space && !in_word) ++count;
      in_word = !space;
    }
    if (count >= 3) close(w.start);
  }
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

std::vector<TranscriptSegment> build_offline_segments(const std::vector<std::vector<TimestampedWord>>& utterances) {
  std::vector<TranscriptSegment> out;
  for (const auto& words : utterances) append_sentence_segments(words, out);
  log_built(out.size());
  return out;
}

std::uint32_t offline_chunk_progress(std::uint64_t chunk, std::uint64_t expected_chunks) {
  double share = 1.0;
  if (expected_chunks > 0) share = std::min(static_cast<double>(chunk) / static_cast<double>(expected_chunks), 1.0);
  const double scaled = std::clamp(share * 55.0, 0.0, 4294967295.0);
  return kOfflineStartProgress + static_cast<std::uint32_t>(scaled);
}

std::uint64_t offline_chunks_reached(std::uint32_t audio_ms, std::uint64_t expected_chunks) {
  const auto per_chunk = static_cast<std::uint64_t>(kOfflineChunkSeconds * 1000.0);
  const std::uint64_t reached = (static_cast<std::uint64_t>(audio_ms) + per_chunk - 1) / per_chunk;
  return std::min(reached, expected_chunks);
}

core::TextResult<OfflineDecoded> run_offline_decoder(const OfflineDecoderInputs& in) {
  auto sink = in.app.lock();
  speech_binding::TolvaOfflineRecognizerConfig config;
  config.model = in.model_path.string();
  if (in.vad_model_path) config.vad_model = in.vad_model_path->string();

  // The utterances are shared with the callback, which the decoder owns.
  auto utterances = std::make_shared<std::vector<std::vector<TimestampedWord>>>();
  auto callback = [app = in.app, job_id = in.job_id, expected = in.expected_chunks, utterances](
                      std::uint32_t, std::uint32_t audio_ms, speech_binding::OfflineRecognizerResult result) {
    const std::uint64_t chunk = offline_chunks_reached(audio_ms, expected);
    core::log_info(automation::kQueueTarget, "[QUEUE] Offline chunk {}/{}", chunk, expected);
    auto s = app.lock();
    emit_job_progress(s.get(), job_id, offline_chunk_progress(chunk, expected),
                      fmt::format("Offline transcription {}/{}", chunk, expected));
    auto words = words_of(result).words;
    if (!words.empty()) {
      TranscriptSegment piece;
      piece.text = join_words(words, 0);
      piece.start_time = words.front().start;
      piece.end_time = words.back().start;
      emit_transcript_segment(s.get(), job_id, piece);
      utterances->push_back(std::move(words));
    }
    return true;
  };
  auto decoder = speech_binding::StreamingOfflineDecoder::create(config, std::move(callback));
  if (!decoder) {
    auto text = fmt::format("Failed to create streaming offline decoder: {}", decoder.error());
    emit_system_log(sink.get(), text);
    return std::unexpected(std::move(text));
  }
  if (auto decoded = audio::decode_file_streaming(in.audio_path, *decoder); !decoded) {
    auto text = fmt::format("Audio decode failed: {}", core::app_error_to_string(std::move(decoded.error())));
    emit_system_log(sink.get(), text);
    return std::unexpected(std::move(text));
  }
  auto result = decoder->finish();
  if (!result) return std::unexpected(fmt::format("Offline transcription finalize failed: {}", result.error()));
  core::log_info(automation::kQueueTarget, "[QUEUE] Offline transcription complete: {} tokens, {} chars of text", result->tokens.size(),
                 result->text.size());
  return OfflineDecoded{std::move(*result), std::move(*utterances)};
}

namespace {

struct OfflineModel {
  std::optional<fs::path> model;
  std::optional<fs::path> vad;
};

OfflineModel resolve_offline_model(app_state::AppState& state, const std::string& target_language) {
  OfflineModel out;
  std::string override_path;
  {
    auto general = core::lock_or_recover(state.prefs_general);
    override_path = general->offline_model_path_override;
  }
  std::error_code ec;
  bool use_override = !override_path.empty() && fs::exists(fs::path(override_path), ec);
  if (use_override) {
    fs::path meta = fs::path(override_path).replace_extension("meta.json");
    if (auto text = state::read_text_file(meta)) {
      if (auto doc = json::parse(*text)) {
        std::string language;
        if (doc->is_object()) {
          auto it = doc->find("language");
          if (it != doc->end() && it->is_string()) language = upper(it->get<std::string>());
        }
        if (!language.empty() && language != target_language) {
          core::log_info(automation::kQueueTarget, "[QUEUE] Offline override language mismatch: {} != {}. Falling back to scan.",
                         language, target_language);
          use_override = false;
        }
      }
    }
  }
  if (use_override) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Using valid offline model path override: {}", override_path);
    out.model = fs::path(override_path);
    const fs::path parent = out.model->parent_path();
    if (!parent.empty() && fs::exists(parent / models::kOfflineVadFileName, ec)) out.vad = parent / models::kOfflineVadFileName;
    return out;
  }
  if (auto found = models::find_offline_model_for_language(target_language)) {
    out.model = recognizers::final_model_path(*found);
    core::log_info(automation::kQueueTarget, "[QUEUE] Found model via registry: {} (lang: {})", stream_of(*out.model), target_language);
  }
  return out;
}

std::optional<fs::path> find_vad_in(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (upper(it->path().filename().string()) == "SILERO_VAD.ONNX") return it->path();
  }
  return std::nullopt;
}

// The language of the active model, upper case; "EN" when the model is not listed.
std::string offline_target_language(app_state::AppState& state) {
  std::string active_id;
  {
    auto prefs = core::lock_or_recover(state.prefs_models);
    active_id = prefs->active_model_id.value_or("");
  }
  const auto registry = models::list_models();
  const auto entry = std::find_if(registry.begin(), registry.end(), [&](const auto& m) { return m.id == active_id; });
  if (entry != registry.end()) return upper(entry->language);
  core::log_error(automation::kQueueTarget, "[QUEUE] WARNING: Could not find model '{}' to determine language, defaulting to EN",
                  active_id);
  return "EN";
}

// The voice-activity model beside the offline model, else in the speech models' folder, else
// in the diarization folder, else fetched into the speech models' folder; none when that fails.
std::optional<fs::path> offline_vad(core::EventSink* sink, std::optional<fs::path> vad, const std::string& vad_url) {
  const paths::AppPaths places = paths::app_paths();
  if (!vad) vad = find_vad_in(places.asr_models_dir);
  if (!vad) {
    std::error_code ec;
    const fs::path secondary = places.diarization_models_dir / models::kOfflineVadFileName;
    if (fs::exists(secondary, ec)) vad = secondary;
  }
  if (vad) return vad;
  const std::string_view missing = "Silero VAD missing (silero_vad.onnx), attempting auto-download...";
  core::log_info(automation::kQueueTarget, "[QUEUE] {}", missing);
  emit_system_log(sink, missing);
  const fs::path target = models::artefact_path(models::ArtefactKind::OfflineVadModel);
  models::ArtefactFetch fetch;
  fetch.url = vad_url;
  fetch.target = target;
  fetch.label = std::string(models::kOfflineVadFileName);
  if (!models::fetch_artefact(models::ArtefactKind::OfflineVadModel, fetch)) {
    const std::string_view failed =
        "Offline transcription failed: silero_vad.onnx is missing and auto-download failed. Please check your "
        "internet connection or re-download the offline model. Falling back to streaming.";
    core::log_info(automation::kQueueTarget, "[QUEUE] {}", failed);
    emit_system_log(sink, failed);
    return std::nullopt;
  }
  core::log_info(automation::kQueueTarget, "[QUEUE] Auto-downloaded Silero VAD to {}", target.string());
  emit_system_log(sink, "Silero VAD downloaded successfully.");
  return target;
}

// How many chunks the decoder will report, from the container's duration when it tells one.
std::uint64_t expected_offline_chunks(const fs::path& audio_path) {
  const auto probe = audio::probe_audio_file(audio_path);
  if (!probe || !probe->duration_secs) return kOfflineChunksWithoutDuration;
  const double chunks = std::ceil(*probe->duration_secs / kOfflineChunkSeconds);
  if (!(chunks > 0)) return 0;
  if (chunks >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(chunks);
}

// The decoder's words as segments; nothing when it failed or heard no word.
std::optional<std::vector<TranscriptSegment>> offline_segments(core::EventSink* sink,
                                                              const core::TextResult<core::TextResult<OfflineDecoded>>& joined) {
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
  auto words = words_of(*result);
  if (words.from_json) {
    core::log_info(automation::kQueueTarget, "[QUEUE] Parsed {} words from offline result JSON", words.words.size());
  } else {
    core::log_error(automation::kQueueTarget,
                    "[QUEUE] WARNING: Offline result JSON format not recognized by extract_word_timestamps_from_json, "
                    "falling back to manual BPE grouping");
    core::log_info(automation::kQueueTarget, "[QUEUE] Grouped {} BPE tokens into {} words", result->tokens.size(), words.words.size());
  }
  if (words.words.empty()) {
    core::log_error(automation::kQueueTarget, "[QUEUE] ERROR: Offline transcription produced no words, using standard transcription");
    return std::nullopt;
  }
  // The utterances hold the same words as the whole result, with the pauses between them.
  if (!decoded->utterances.empty()) return build_offline_segments(decoded->utterances);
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
    if (in.emit_segments) emit_transcript_segment(sink.get(), in.job_id, segment);
    out.push_back(std::move(segment));
  };
  const std::size_t total = in.samples.size();
  std::size_t done = 0;
  for (std::size_t chunk = 0; done < total; ++chunk) {
    if (chunk % 100 == 0 && in.interrupted && in.interrupted()) {
      core::log_info(automation::kQueueTarget, "[QUEUE] Transcription interrupted by meeting mode at chunk {}", chunk);
      (void)stop_job_stream(in);
      return std::unexpected(std::string(automation::kMeetingInterrupted));
    }
    if (chunk % 10 == 0) {
      const double percent = std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100.0, 0.0, 4294967295.0);
      emit_job_progress(sink.get(), in.job_id, static_cast<std::uint64_t>(percent));
    }
    if (chunk > 0) std::this_thread::sleep_for(kStreamingHandOff);
    const std::size_t n = std::min(kStreamingChunkSamples, total - done);
    const auto piece = in.samples.subspan(done, n);
    auto accepted = on_job_stream(in, [&](recognizers::StreamingRecognizer& r) { return r.accept_waveform(16000, piece); });
    if (!accepted) {
      (void)stop_job_stream(in);
      return std::unexpected(std::move(accepted.error()));
    }
    if (accepted->final_text && !accepted->final_text->empty()) {
      TranscriptSegment segment = streaming_segment(*accepted->final_text);
      segment.start_time = static_cast<double>(done) / 16000.0;
      segment.end_time = static_cast<double>(done + n) / 16000.0;
      if (accepted->final_json) {
        segment.word_timestamps = word_pairs(recognizers::parse_result_words(*accepted->final_json));
        if (auto t = recognizers::parse_result_timestamps(*accepted->final_json); t.valid) {
          segment.start_time = t.first;
          segment.end_time = t.last;
        }
      }
      deliver(std::move(segment));
    }
    done += n;
  }
  auto tail = on_job_stream(in, [](recognizers::StreamingRecognizer& r) -> core::TextResult<std::optional<recognizers::FlushResult>> {
    auto flushed = r.flush_with_result();
    r.stop_stream();
    return flushed;
  });
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (*tail && !(*tail)->text.empty()) {
    TranscriptSegment segment = streaming_segment(std::move((*tail)->text));
    if (!(*tail)->json.empty()) segment.word_timestamps = word_pairs(recognizers::parse_result_words((*tail)->json));
    segment.start_time = segment.end_time = static_cast<double>(total) / 16000.0;
    deliver(std::move(segment));
  }
  return out;
}

}  // namespace kelvra::jobs
