#pragma once
// The recogniser interface that the pool, the dual transcriber and the file loop drive.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include "core/error.hpp"

namespace kelvra::recognizers {

// What one accept_waveform call did.
struct AcceptResult {
  // "<VAD>", then "<ENDPOINT>" or "<VAD_RESET>", then "<TURN_END>" or "<TURN_CONTINUE>",
  // separated by single spaces; empty when nothing happened.
  std::string events;
  std::optional<std::string> final_text;  // present only when not empty
  std::optional<std::string> final_json;  // present only with final_text and when not empty
  // The synthetic silence fed into the stream before this call; callers subtract it from
  // engine timestamps.
  double padding_offset_secs = 0;
  bool decoded = false;
};

// The last text of a flushed stream with its result JSON, both taken before the reset.
struct FlushResult {
  std::string text;
  std::string json;  // empty when the engine gave none
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual core::TextResult<> start_stream() = 0;
  virtual core::TextResult<AcceptResult> accept_waveform(std::uint32_t sample_rate, std::span<const float> samples) = 0;
  virtual core::TextResult<std::string> current_text() = 0;
  virtual std::string result_json() = 0;
  virtual core::TextResult<> reset_stream() = 0;
  virtual void stop_stream() = 0;
  virtual std::optional<std::string> flush_stream() {
    auto r = flush_with_result();
    if (!r) return std::nullopt;
    return std::move(r->text);
  }
  // flush_stream with the JSON of the flushed utterance (read before the stream is reset).
  virtual std::optional<FlushResult> flush_with_result() = 0;
  virtual bool is_streaming() const = 0;
  virtual core::TextResult<std::string> transcribe_batch(std::span<const float> samples) {
    (void)samples;
    return std::unexpected(std::string("Batch processing not supported for this recognizer"));
  }
  virtual void set_transcript_label(std::string label) = 0;
  virtual std::optional<std::pair<bool, float>> check_turn(const std::string& text) = 0;
  virtual void set_vad_endpointing(bool on) = 0;
  virtual bool vad_endpointing() const = 0;
  virtual void set_turn_detection(bool on) = 0;
  virtual void set_forced_reset(bool on) = 0;
  virtual void set_silence_threshold_ms(std::uint32_t ms) = 0;
  virtual void set_min_speech_duration(float seconds) = 0;
  virtual void set_silence_padding_ms(std::uint32_t ms) = 0;
  virtual SharedFlag voice_activity_flag() = 0;
};

}  // namespace kelvra::recognizers
