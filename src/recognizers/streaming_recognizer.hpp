#pragma once
// The streaming recogniser: one engine stream at a time on a shared online recogniser, with
// utterances ended by the engine's endpoints or by pauses that the voice-activity flag
// reports, turn markers, and the transcript record of every final result.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "recognizers/turn_detector.hpp"
#include "speech-binding/online.hpp"

namespace kelvra::recognizers {

inline constexpr std::string_view kStreamingRecognizerTarget = "nuvrel_kelvra::recognizers::streaming";
// A transcript record file larger than this moves to "<name>.bak" before the next line.
inline constexpr std::uintmax_t kTranscriptLogMaxBytes = 5'000'000;

// The transcript record file of a label: logs/transcript_<label>.jsonl in the data folder
// (characters other than letters, digits, '-' and '_' in the label become '_').
std::filesystem::path transcript_log_path(std::string_view label);

// "<seconds, width 6>.<millis, 3 digits>" of the wall-clock time since the first call.
std::string elapsed_stamp();

class StreamingRecognizer final : public SpeechRecognizer {
 public:
  StreamingRecognizer(std::shared_ptr<const speech_binding::OnlineRecognizer> recognizer,
                      std::shared_ptr<TurnDetector> turn_detector);
  ~StreamingRecognizer() override;
  StreamingRecognizer(const StreamingRecognizer&) = delete;
  StreamingRecognizer& operator=(const StreamingRecognizer&) = delete;

  core::TextResult<> start_stream() override;
  core::TextResult<AcceptResult> accept_waveform(std::uint32_t sample_rate, std::span<const float> samples) override;
  core::TextResult<std::string> current_text() override;
  std::string result_json() override;
  core::TextResult<> reset_stream() override;
  void stop_stream() override;
  std::optional<FlushResult> flush_with_result() override;
  bool is_streaming() const override { return true; }
  void set_transcript_label(std::string label) override { label_ = std::move(label); }
  std::optional<std::pair<bool, float>> check_turn(const std::string& text) override;
  void set_vad_endpointing(bool on) override { vad_endpointing_->store(on); }
  bool vad_endpointing() const override { return vad_endpointing_->load(); }
  void set_turn_detection(bool on) override { turn_detection_->store(on); }
  void set_forced_reset(bool on) override { forced_reset_->store(on); }
  void set_silence_threshold_ms(std::uint32_t ms) override { silence_threshold_ms_->store(ms); }
  void set_min_speech_duration(float seconds) override { min_speech_ms_ = seconds * 1000.0F; }
  void set_silence_padding_ms(std::uint32_t ms) override { silence_padding_ms_ = ms; }
  SharedFlag voice_activity_flag() override { return voice_activity_; }

  // Installs a stream made elsewhere on the same recogniser (the dual transcriber's reset).
  void install_stream(speech_binding::OnlineStream stream);
  const std::shared_ptr<const speech_binding::OnlineRecognizer>& recognizer() const { return recognizer_; }
  std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
  const std::string& label() const { return label_; }
  bool has_stream() const { return stream_.has_value(); }
  double padding_offset_secs() const { return padding_offset_secs_; }

 private:
  void end_input();
  void finish_utterance(AcceptResult& result);
  void append_transcript(const std::string& json);
  void feed_silence(std::uint32_t sample_rate);

  // Declared before the stream so that the stream is destroyed first: an engine stream
  // never outlives the recogniser it was made on.
  std::shared_ptr<const speech_binding::OnlineRecognizer> recognizer_;
  std::shared_ptr<TurnDetector> turn_detector_;
  std::optional<speech_binding::OnlineStream> stream_;
  std::string label_ = "VAD";
  std::chrono::steady_clock::time_point last_activity_;
  SharedFlag voice_activity_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> vad_endpointing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> silence_threshold_ms_ = std::make_shared<std::atomic<std::uint32_t>>(100);
  std::shared_ptr<std::atomic<bool>> turn_detection_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> forced_reset_ = std::make_shared<std::atomic<bool>>(false);
  double padding_offset_secs_ = 0;
  float silence_ms_ = 0;
  float speech_ms_ = 0;
  float min_speech_ms_ = 250;
  std::uint32_t silence_padding_ms_ = 100;
  bool pause_handled_ = false;
  bool last_vad_state_ = false;
};

}  // namespace kelvra::recognizers
