/*
 * Feeds a sample buffer to a streaming recogniser chunk by chunk and gathers each finished
 * utterance as a transcript segment with text, start and end times and word times. The times come
 * from the recogniser's result JSON where it has them, otherwise from the position in the buffer.
 * The two JSON readers accept two layouts, top-level token and timestamp arrays or an elements
 * object with words, and answer malformed input with an empty result, not an error. The stream is
 * started before the first chunk and flushed after the last, so speech still pending at the end
 * becomes a final segment.
 */
#include "core/error.hpp"
#include "recognizers/transcribe.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "recognizers/speech_recognizer.hpp"

namespace kelvra::recognizers {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// A token that opens with a space, an underscore or the word mark begins a new word; one without
// continues the word before it.
bool starts_with_mark(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '_' || s.starts_with(kWordMark));
}

// Loops because marks can be stacked and mixed: "_ the" becomes "the", and a token of marks alone
// becomes empty. The result is a view into the argument, so it must not outlive it.
std::string_view strip_marks(std::string_view s) {
  for (;;) {
    if (!s.empty() && (s.front() == ' ' || s.front() == '_'))
      s.remove_prefix(1);
    else if (s.starts_with(kWordMark))
      s.remove_prefix(kWordMark.size());
    else
      return s;
  }
}

std::vector<records::WordPair> word_pairs(const std::vector<records::TimestampedWord>& words) {
  std::vector<records::WordPair> out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(w.text, w.start);
  return out;
}

// The returned pointer refers into doc and is valid only while doc lives.
const nlohmann::json* elements_words(const nlohmann::json& doc) {
  const auto it = doc.find("elements");
  if (it == doc.end() || !it->is_object()) return nullptr;
  const auto w = it->find("words");
  if (w == it->end() || !w->is_array()) return nullptr;
  return &*w;
}

std::optional<double> started_at(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find("startedAt");
  if (it == element.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The first 500 characters (not bytes) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Each round steps over one lead byte and the continuation bytes (10xxxxxx) behind it, so the
  // cut never splits a UTF-8 character: for "aé" and n = 2, i goes to 1 and then to 3.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// The last time is the stamp of the final entry itself, so with elements it is where the last word
// begins, and a one-word result has first equal to last.
ResultTimes parse_result_timestamps(std::string_view json) {
  auto doc = json::parse(json);
  if (!doc || !doc->is_object()) return {};
  const auto ts = doc->find("timestamps");
  // A non-empty timestamps array settles the answer: if either end is not a number the result is
  // invalid, without a look at elements. An absent or empty one falls through to the words.
  if (ts != doc->end() && ts->is_array() && !ts->empty()) {
    if (ts->front().is_number() && ts->back().is_number()) return {true, ts->front().get<double>(), ts->back().get<double>()};
    return {};
  }
  if (const auto* words = elements_words(*doc); words != nullptr && !words->empty()) {
    const auto first = started_at(words->front());
    const auto last = started_at(words->back());
    if (first && last) return {true, *first, *last};
  }
  return {};
}

std::vector<records::TimestampedWord> parse_result_words(std::string_view json) {
  std::vector<records::TimestampedWord> words;
  auto doc = json::parse(json);
  if (!doc || !doc->is_object()) return words;
  const auto tokens = doc->find("tokens");
  const auto stamps = doc->find("timestamps");
  if (tokens != doc->end() && stamps != doc->end() && tokens->is_array() && stamps->is_array()) {
    std::string buffer;
    double word_start = 0;
    bool first = true;
    // Joins tokens into words, each timed by the token that opened it. Tokens "_he", "llo", "_you"
    // at 0.1, 0.2, 0.5 give "hello" at 0.1, pushed when "_you" arrives, and "you" at 0.5, pushed
    // after the loop.
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      const auto& t = (*tokens)[i];
      const std::string_view text = t.is_string() ? std::string_view(t.get_ref<const std::string&>()) : std::string_view();
      // A missing or non-numeric stamp counts as 0, so a timestamps array shorter than tokens
      // loses times but no words.
      const double g = i < stamps->size() && (*stamps)[i].is_number() ? (*stamps)[i].get<double>() : 0.0;
      const bool opens = starts_with_mark(text);
      if (opens && !buffer.empty()) {
        words.push_back({std::string(core::ascii_trim(buffer)), word_start});
        buffer.clear();
        word_start = g;
      } else if (first) {
        word_start = g;
      }
      first = false;
      buffer += strip_marks(text);
    }
    if (!buffer.empty()) words.push_back({std::string(core::ascii_trim(buffer)), word_start});
  }
  // The elements layout is tried only when the tokens gave no word. An entry without text or a
  // numeric start is skipped and the rest are kept.
  if (words.empty()) {
    if (const auto* elems = elements_words(*doc)) {
      for (const auto& e : *elems) {
        if (!e.is_object()) continue;
        const auto text = e.find("text");
        const auto start = started_at(e);
        if (text == e.end() || !text->is_string() || text->get_ref<const std::string&>().empty() || !start) continue;
        words.push_back({text->get<std::string>(), *start});
      }
    }
  }
  return words;
}

// A failed start or a failed chunk returns the error and drops the segments gathered so far.
// sample_rate must be above zero, since the fallback times divide by it.
core::TextResult<std::vector<records::TranscriptSegment>> transcribe_samples(
    Transcriber& transcriber, std::span<const float> samples, std::uint32_t sample_rate, records::TranscriptSource source,
    const std::optional<std::string>& source_app, const ProgressReporter& progress) {
  std::vector<records::TranscriptSegment> segments;
  SpeechRecognizer& recognizer = *transcriber.recognizer;
  if (auto started = recognizer.start_stream(); !started) return std::unexpected(std::move(started.error()));

  const double rate = static_cast<double>(sample_rate);
  std::size_t processed = 0;
  std::size_t chunk_index = 0;
  // The end of the last segment, where a flushed tail without times begins.
  double last_end = 0;
  while (processed < samples.size()) {
    // The last chunk may be short: 4000 samples go in as 1600, 1600 and 800.
    const std::size_t n = std::min(kTranscribeChunkSamples, samples.size() - processed);
    // Reported before the chunk is fed, so the first value is 0 and 1 is not reached: 32000
    // samples make 20 chunks and give 0 and 0.5.
    if (chunk_index % 10 == 0 && progress)
      progress(static_cast<double>(processed) / static_cast<double>(samples.size()));
    *core::lock_or_recover(transcriber.last_activity) = core::clock().now();

    auto accepted = recognizer.accept_waveform(sample_rate, samples.subspan(processed, n));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (accepted->final_text && !accepted->final_text->empty()) {
      records::TranscriptSegment segment;
      segment.text = *accepted->final_text;
      std::optional<ResultTimes> times;
      if (accepted->final_json) {
        const std::string& json = *accepted->final_json;
        if (segments.empty())
          core::log_info(kTranscribeTarget, "[TRANSCRIBE] First segment JSON (truncated to 500 chars): {}",
                         first_chars(json, 500));
        auto words = parse_result_words(json);
        if (words.empty() && segments.empty())
          core::log_info(kTranscribeTarget, "[TRANSCRIBE] WARNING: No word timestamps extracted from JSON");
        segment.word_timestamps = word_pairs(words);
        if (auto t = parse_result_timestamps(json); t.valid) times = t;
      } else if (segments.empty()) {
        core::log_info(kTranscribeTarget, "[TRANSCRIBE] WARNING: No JSON returned by accept_waveform for first segment");
      }
      if (times) {
        segment.start_time = times->first;
        segment.end_time = times->last;
      } else {
        // Without times in the JSON the segment covers just the chunk that completed the
        // utterance, not the whole utterance: at 16000 Hz, a result from the chunk at sample 32000
        // gets 2.0 to 2.1.
        segment.start_time = static_cast<double>(processed) / rate;
        segment.end_time = static_cast<double>(processed + n) / rate;
      }
      segment.source = source;
      segment.source_app = source_app;
      last_end = segment.end_time;
      segments.push_back(std::move(segment));
    }
    processed += n;
    ++chunk_index;
  }

  const double audio_end = static_cast<double>(processed) / rate;
  if (auto tail = recognizer.flush_with_result()) {
    // The flush gives its JSON before the reset, so the tail keeps its words and times.
    records::TranscriptSegment segment;
    segment.text = std::move(tail->text);
    // These are the defaults for a tail without times, from the end of the last segment (0 if
    // there was none) to the end of the audio; valid JSON times replace both.
    segment.start_time = last_end;
    segment.end_time = audio_end;
    if (!tail->json.empty()) {
      segment.word_timestamps = word_pairs(parse_result_words(tail->json));
      if (auto t = parse_result_timestamps(tail->json); t.valid) {
        segment.start_time = t.first;
        segment.end_time = t.last;
      }
    }
    segment.source = source;
    segment.source_app = source_app;
    segments.push_back(std::move(segment));
  }
  recognizer.stop_stream();
  return segments;
}

// The returned function shares ownership of the sink, so it may outlive the caller's pointer. A
// null sink makes it do nothing, and the result of the emit is dropped so that a lost event cannot
// stop a transcription.
ProgressReporter file_progress_reporter(std::shared_ptr<core::EventSink> sink, FileProgress part) {
  return [sink = std::move(sink), part](double f) {
    double value = f;
    if (part == FileProgress::left_channel) value = 0.5 * f;
    if (part == FileProgress::right_channel) value = 0.5 + 0.5 * f;
    if (sink) (void)sink->emit_all(events::kFileTranscriptionProgress, json::write_compact(nlohmann::json(value)));
  };
}

ProgressReporter job_progress_reporter(std::shared_ptr<core::EventSink> sink, std::string job_id) {
  return [sink = std::move(sink), job_id = std::move(job_id)](double f) {
    // Maps 0 to 1 onto 7 to 18, rounded down: 0.5 gives 12.5 and is sent as 12.
    const auto percent = static_cast<std::uint64_t>(std::floor(7.0 + 11.0 * f));
    nlohmann::json payload{{"id", job_id}, {"progress", percent}};
    if (sink) (void)sink->emit_all(events::kJobProgress, json::write_compact(payload));
  };
}

}  // namespace kelvra::recognizers
