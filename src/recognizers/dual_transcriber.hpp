#pragma once
// The local and remote sides of a meeting or of live subtitles: two pool streams turned into
// transcript segments timed from the session start.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "records/transcript.hpp"
#include "recognizers/speech_recognizer.hpp"

namespace kelvra::recognizers {

class TranscriberPool;

inline constexpr std::string_view kPoisonedPool = "poisoned lock: another task failed inside";

struct DualStep {
  std::optional<records::TranscriptSegment> final_segment;
  std::optional<std::string> partial_text;
};

class DualTranscriber {
 public:
  DualTranscriber(core::SharedSlot<TranscriberPool> pool, std::optional<std::string> local_stream,
                  std::optional<std::string> remote_stream);
  virtual ~DualTranscriber() = default;

  // A new session start: empty lists and fresh engine streams on both sides.
  core::TextResult<> reset();
  core::TextResult<DualStep> process_local(std::span<const float> samples, std::uint32_t sample_rate);
  core::TextResult<DualStep> process_remote(std::span<const float> samples, std::uint32_t sample_rate);
  // Flushes and stops both sides; (last local segment, last remote segment). Never fails.
  std::pair<std::optional<records::TranscriptSegment>, std::optional<records::TranscriptSegment>> finish();
  std::pair<SharedFlag, SharedFlag> voice_activity_flags();

  // The far side's stream, if the session has one. A mixed meeting's session has only the
  // local stream, which hears both sides together.
  const std::optional<std::string>& remote_stream() const { return remote_stream_; }
  // Gives a session without a far side's stream the pool stream `name` for it, begun afresh.
  core::TextResult<> add_remote_stream(std::string name);

  // finish(), then every segment of the session with the source application (the shutdown
  // keeps them beside the recording).
  virtual records::MeetingTranscripts finish_session();

  void set_source_app(std::optional<std::string> app) { source_app_ = std::move(app); }
  const std::optional<std::string>& source_app() const { return source_app_; }
  const std::vector<records::TranscriptSegment>& local_segments() const { return local_segments_; }
  const std::vector<records::TranscriptSegment>& remote_segments() const { return remote_segments_; }

 protected:
  // For fakes of the whole transcriber.
  DualTranscriber() = default;

 private:
  core::TextResult<DualStep> process(bool remote, std::span<const float> samples, std::uint32_t sample_rate);
  // Fresh engine streams for the named pool streams.
  core::TextResult<> begin_streams(std::initializer_list<const std::optional<std::string>*> names);
  double elapsed() const;

  std::vector<records::TranscriptSegment> local_segments_;
  std::vector<records::TranscriptSegment> remote_segments_;
  std::optional<std::string> local_stream_;
  std::optional<std::string> remote_stream_;
  std::optional<std::string> source_app_;
  std::chrono::steady_clock::time_point start_{};
  core::SharedSlot<TranscriberPool> pool_;
};

}  // namespace kelvra::recognizers
