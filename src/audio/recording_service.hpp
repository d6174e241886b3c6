#pragma once
// The recording of one session: one Ogg/Opus file per track, named prefix_<session id>
// [_mic|_speaker].ogg, fed with the session's pairs of microphone and system-audio chunks.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/opus_recorder.hpp"
#include "core/error.hpp"

namespace kelvra::audio {

enum class RecordingFormat : std::uint8_t { Mixed, Stereo, Separate };

// From the setting `recording_format`: "separate", "mixed", anything else is Stereo.
RecordingFormat recording_format_from_setting(std::string_view text);

// Turns the two sources into track samples. The sources arrive in chunks of their own sizes,
// so what one is ahead by waits for the other: only the common length is written, and the
// lead of one source is padded with silence only at the end, or once it exceeds max_lead
// samples (a source that has stopped delivering must not hold the recording back for good).
// The session puts a late source's missed start in front of its first samples as silence;
// what of that the mixer already wrote as silence is dropped, so that the late source is
// not delayed twice.
class TrackMixer {
 public:
  TrackMixer(RecordingFormat format, std::size_t max_lead) : format_(format), max_lead_(max_lead) {}
  // The samples for the mixed or stereo track (interleaved mic, system).
  std::vector<float> push(std::span<const float> mic, std::span<const float> system);
  // What is left, the shorter source padded with zeros.
  std::vector<float> drain();

 private:
  // One source's queue, and the silence written for it before its first samples came.
  struct Source {
    std::deque<float> queue;
    bool started = false;
    std::size_t owed = 0;
    void add(std::span<const float> samples);
  };
  std::vector<float> take(std::size_t n);
  RecordingFormat format_;
  std::size_t max_lead_;
  Source mic_, system_;
};

struct RecordingService {
  static core::Result<RecordingService> create(std::filesystem::path output_folder, RecordingFormat format);

  virtual ~RecordingService() = default;
  RecordingService(RecordingService&&) noexcept = default;
  RecordingService& operator=(RecordingService&&) noexcept = default;

  // Creates the folder and opens the format's track files. On a failure the tracks opened
  // before it stay open.
  core::Result<void> start(std::string_view prefix, std::uint32_t sample_rate);
  // One chunk of each source (mono, at the started rate; either may be empty).
  core::Result<void> push_samples(std::span<const float> mic, std::span<const float> system);
  // Finishes every track, also after one fails; the paths in track order, or the first error.
  core::Result<std::vector<std::filesystem::path>> stop();

  const std::string& session_id() const { return session_id_; }
  const std::vector<std::filesystem::path>& file_paths() const { return paths_; }
  RecordingFormat format() const { return format_; }
  // The file being recorded (the first track), when one is.
  virtual std::optional<std::filesystem::path> recording_path() const {
    if (paths_.empty()) return std::nullopt;
    return paths_.front();
  }

 protected:
  RecordingService() = default;

 private:
  std::vector<OpusRecorder> recorders_;
  std::filesystem::path output_folder_;
  std::string session_id_;
  std::vector<std::filesystem::path> paths_;
  std::uint32_t sample_rate_ = 16000;
  RecordingFormat format_ = RecordingFormat::Stereo;
  std::optional<TrackMixer> mixer_;
};

}  // namespace kelvra::audio
