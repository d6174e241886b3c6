/*
 * Drives one engine stream: blocks of samples go in, and an utterance ends at the engine's
 * endpoint or when the voice-activity flag has been off long enough after enough speech. Ending it
 * reads the text and JSON, appends the JSON to the label's record file and then resets the stream,
 * because the result has to be read first. A stream must be started or installed before audio is
 * accepted. The on/off switches and the silence threshold are atomics, while the counters, the
 * padding and the label are plain members.
 */
#include "core/error.hpp"
#include "recognizers/streaming_recognizer.hpp"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "paths/app_paths.hpp"
#include "platform/files.hpp"

namespace kelvra::recognizers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotStarted = "Stream not started";

const char* state_name(bool speech) { return speech ? "speech" : "silence"; }

std::int64_t wall_millis() {
  const auto since = core::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string elapsed_stamp() {
  // Set once, by the first call, so that stamps from all recognisers share one origin. An elapsed
  // time of 12345 ms prints as "    12.345"; a wall clock set back behind the origin prints as
  // zero.
  static const std::int64_t start = wall_millis();
  std::int64_t ms = wall_millis() - start;
  if (ms < 0) ms = 0;
  return fmt::format("{:>6}.{:03}", ms / 1000, ms % 1000);
}

fs::path transcript_log_path(std::string_view label) {
  std::string safe;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Works byte by byte, so a UTF-8 character of three bytes becomes three underscores. No path
    // separator or dot gets through, which keeps the file inside the logs folder. Labels such as
    // "a b" and "a/b" share one file.
    safe.push_back(ok ? c : '_');
  }
  return paths::app_data_dir() / "logs" / ("transcript_" + safe + ".jsonl");
}

StreamingRecognizer::StreamingRecognizer(std::shared_ptr<const speech_binding::OnlineRecognizer> recognizer,
                                         std::shared_ptr<TurnDetector> turn_detector)
    : recognizer_(std::move(recognizer)), turn_detector_(std::move(turn_detector)), last_activity_(core::clock().now()) {}

StreamingRecognizer::~StreamingRecognizer() = default;

core::TextResult<> StreamingRecognizer::start_stream() {
  // The new stream is made before the old one is dropped, so a failure leaves the current stream
  // in place.
  auto created = recognizer_->create_stream();
  if (!created) return std::unexpected(std::move(created.error()));
  stream_.reset();
  stream_.emplace(std::move(*created));
  return {};
}

void StreamingRecognizer::install_stream(speech_binding::OnlineStream stream) {
  stream_.reset();
  stream_.emplace(std::move(stream));
}

core::TextResult<std::string> StreamingRecognizer::current_text() {
  if (!stream_) return std::unexpected(std::string(kNotStarted));
  return stream_->result();
}

std::string StreamingRecognizer::result_json() { return stream_ ? stream_->result_json() : std::string(); }

core::TextResult<> StreamingRecognizer::reset_stream() {
  if (!stream_) return std::unexpected(std::string(kNotStarted));
  stream_->reset();
  return {};
}

// Goes further than reset_stream: the stream itself is dropped, and the pause counters and padding
// total return to zero. Settings, label and last voice state are kept.
void StreamingRecognizer::stop_stream() {
  stream_.reset();
  pause_handled_ = false;
  padding_offset_secs_ = 0;
  silence_ms_ = 0;
  speech_ms_ = 0;
}

// Needs an open stream, which accept_waveform has checked. With 100 ms of padding at 16000 Hz it
// feeds 1600 zeros and adds 0.1 s to the total that callers later subtract.
void StreamingRecognizer::feed_silence(std::uint32_t sample_rate) {
  const double seconds = silence_padding_ms_ / 1000.0;
  const auto count = static_cast<std::size_t>(std::floor(sample_rate * seconds));
  const std::vector<float> zeros(count, 0.0F);
  stream_->accept_waveform(static_cast<std::int32_t>(sample_rate), zeros);
  padding_offset_secs_ += seconds;
}

core::TextResult<AcceptResult> StreamingRecognizer::accept_waveform(std::uint32_t sample_rate,
                                                                              std::span<const float> samples) {
  last_activity_ = core::clock().now();
  if (!stream_) return std::unexpected(std::string(kNotStarted));
  AcceptResult result;
  result.padding_offset_secs = padding_offset_secs_;
  bool paused = false;
  // Read once, so that both halves of the call take the same path even if the switch changes in
  // between.
  const bool forced = forced_reset_->load();

  if (vad_endpointing_->load()) {
    const bool v = voice_activity_->load();
    if (v != last_vad_state_) {
      core::log_info(kStreamingRecognizerTarget, "[{}] {}: {} -> {}", elapsed_stamp(), label_, state_name(last_vad_state_),
                     state_name(v));
      last_vad_state_ = v;
    }
    // The length of this block in milliseconds: 1600 samples at 16000 Hz are 100 ms.
    const float d = static_cast<float>(samples.size()) / static_cast<float>(sample_rate) * 1000.0F;
    if (v) {
      // Speech adds up across gaps too short to count as a pause. With the default 100 ms
      // threshold and 250 ms minimum, 200 ms of speech, a 50 ms gap and 100 ms more make 300 ms,
      // enough for the next pause to end the utterance.
      speech_ms_ += d;
      silence_ms_ = 0;
      pause_handled_ = false;
    } else {
      silence_ms_ += d;
      const std::uint32_t threshold = silence_threshold_ms_->load();
      // Fires at most once per silence: pause_handled_ stays set until voice returns. Too little
      // speech before the silence also holds it back, so a brief noise does not end an utterance.
      if (silence_ms_ >= static_cast<float>(threshold) && !pause_handled_ && speech_ms_ >= min_speech_ms_) {
        core::log_info(kStreamingRecognizerTarget,
                       "[{}] VAD: {} - Pause detected after {}ms of speech (silence {}ms >= threshold {}ms)", elapsed_stamp(),
                       label_, static_cast<std::uint64_t>(speech_ms_), static_cast<std::uint64_t>(silence_ms_), threshold);
        if (!forced) {
          core::log_info(kStreamingRecognizerTarget,
                         "[{}] VAD: {} - Injecting {}s silence to trigger Sherpa endpoint (cumulative: {:.2f}s)",
                         elapsed_stamp(), label_, silence_padding_ms_ / 1000.0, padding_offset_secs_);
          // Without a forced reset the padding goes in ahead of this block's samples; with one it
          // follows them, further down.
          feed_silence(sample_rate);
        } else {
          core::log_info(kStreamingRecognizerTarget, "[{}] VAD: {} - FORCED ENDPOINT RESET (force_endpoint_reset=true)",
                         elapsed_stamp(), label_);
        }
        pause_handled_ = true;
        speech_ms_ = 0;
        paused = true;
      }
    }
  }

  stream_->accept_waveform(static_cast<std::int32_t>(sample_rate), samples);
  // At most one decode for a block here; end_input and flush_with_result loop until nothing is
  // ready.
  if (stream_->is_ready()) {
    stream_->decode();
    result.decoded = true;
  }
  const bool endpoint = stream_->is_endpoint();
  if (endpoint && !paused)
    core::log_info(kStreamingRecognizerTarget, "[{}] SHERPA: {} endpoint detected (rule-based trailing silence)",
                   elapsed_stamp(), label_);

  // A pause takes precedence over an engine endpoint seen in the same call, so the utterance is
  // finished once and reported as "<VAD> <ENDPOINT>" or "<VAD> <VAD_RESET>".
  if (paused) {
    result.events = "<VAD>";
    if (!forced) {
      end_input();
      finish_utterance(result);
      result.events += " <ENDPOINT>";
    } else {
      feed_silence(sample_rate);
      end_input();
      finish_utterance(result);
      core::log_info(kStreamingRecognizerTarget, "[{}] {}: VAD_RESET - stream reset after {}ms silence", elapsed_stamp(),
                     label_, silence_padding_ms_);
      result.events += " <VAD_RESET>";
    }
  } else if (endpoint) {
    finish_utterance(result);
    result.events = "<ENDPOINT>";
  } else {
    return result;
  }

  // Relies on finish_utterance having filled final_text. An utterance without text still reports
  // its endpoint but gets no turn marker, and neither does one whose prediction fails.
  if (turn_detection_->load() && turn_detector_ && result.final_text) {
    if (auto turn = turn_detector_->predict(*result.final_text))
      result.events += turn->first ? " <TURN_END>" : " <TURN_CONTINUE>";
  }
  return result;
}

// A pause ends the utterance here, not at an endpoint of the engine's: the engine is told
// that the utterance's input is complete and decodes what it holds, so that the final text
// is the engine's final result rather than the partial one of its running search. The reset
// that follows opens the stream for input again.
void StreamingRecognizer::end_input() {
  stream_->input_finished();
  while (stream_->is_ready()) stream_->decode();
}

void StreamingRecognizer::finish_utterance(AcceptResult& result) {
  std::string text = stream_->result();
  if (!text.empty()) {
    result.final_text = std::move(text);
    std::string json = stream_->result_json();
    if (!json.empty()) {
      append_transcript(json);
      result.final_json = std::move(json);
    }
  }
  // Runs even when there was no text, so the next utterance starts on a fresh stream state.
  stream_->reset();
  // After an engine endpoint too, the silence that goes on is not taken for a new pause until
  // voice is reported again.
  pause_handled_ = true;
}

// Gives nullopt both without a stream and when the flushed text is empty. In the second case the
// stream is still reset, and it stays installed for further audio.
std::optional<FlushResult> StreamingRecognizer::flush_with_result() {
  if (!stream_) return std::nullopt;
  stream_->input_finished();
  while (stream_->is_ready()) stream_->decode();
  FlushResult out;
  out.text = stream_->result();
  if (out.text.empty()) {
    stream_->reset();
    return std::nullopt;
  }
  out.json = stream_->result_json();
  if (!out.json.empty()) append_transcript(out.json);
  stream_->reset();
  core::log_info(kStreamingRecognizerTarget, "[StreamingRecognizer] flush_stream returning: {}", out.text);
  return out;
}

std::optional<std::pair<bool, float>> StreamingRecognizer::check_turn(const std::string& text) {
  // Detection switched off, empty text, no detector and a failed prediction all give nullopt, so a
  // caller cannot tell them apart.
  if (!turn_detection_->load() || text.empty() || !turn_detector_) return std::nullopt;
  auto turn = turn_detector_->predict(text);
  if (!turn) return std::nullopt;
  return *turn;
}

// Best effort: failures to parse, to create the folder or to append are logged and not returned,
// so recognition carries on without the record.
void StreamingRecognizer::append_transcript(const std::string& json) {
  auto parsed = json::parse(json);
  if (!parsed || !parsed->is_object()) {
    core::log_info(kStreamingRecognizerTarget, "Failed to parse JSON transcript: {}",
                   parsed ? std::string("not a JSON object") : parsed.error());
    return;
  }
  (*parsed)["type"] = "final";
  (*parsed)["is_final"] = true;
  std::string line = json::write_compact(*parsed);
  line.push_back('\n');

  const fs::path file = transcript_log_path(label_);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    core::log_info(kStreamingRecognizerTarget, "Failed to open transcript file {}: {}", file.string(), ec.message());
    return;
  }
  // Capped: the record of a long run moves aside instead of growing without limit.
  const std::uintmax_t size = fs::file_size(file, ec);
  // A file that does not exist yet sets ec, which skips the move. The size is tested before the
  // append, so a file of exactly 5,000,000 bytes still takes one more line and moves aside on the
  // next call.
  if (!ec && size > kTranscriptLogMaxBytes) {
    fs::path backup = file;
    backup += ".bak";
    (void)platform::replace_file(file, backup);
  }
  if (const auto failed = platform::append_to_file(file, line))
    core::log_info(kStreamingRecognizerTarget, "Failed to write to transcript file: {}", failed.message());
}

}  // namespace kelvra::recognizers
