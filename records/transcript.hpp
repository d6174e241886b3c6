#pragma once
// Transcript segments and the word records. Times are seconds: 64-bit in segments and in
// `TimestampedWord`, 32-bit in `WordSpan`.

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace kelvra::records {

// Which side of a call spoke: the microphone or the system audio.
enum class TranscriptSource { Local, Remote };

// One word of a segment with the time at which it starts; written as [text, start].
using WordPair = std::pair<std::string, double>;

struct TranscriptSegment {
  std::string text;
  double start_time = 0;
  double end_time = 0;
  TranscriptSource source = TranscriptSource::Local;
  std::optional<std::string> source_app;
  std::vector<WordPair> word_timestamps;
};

struct TimestampedWord {
  std::string text;
  double start = 0;
};

struct WordSpan {
  std::string text;
  float start = 0;
};

// The live segments of a running meeting.
struct MeetingTranscripts {
  std::vector<TranscriptSegment> local_segments;
  std::vector<TranscriptSegment> remote_segments;
  std::optional<std::string> source_app;
};

// The transcription-segments file: one compact array. Fails, naming the value, when a time
// is not finite, since such a file would not read back.
core::TextResult<std::string> serialize_transcript_segments(const std::vector<TranscriptSegment>& segments);

// The segments as a JSON value (objects with their keys sorted by bytes), for a larger
// document; fails as above.
core::TextResult<nlohmann::json> transcript_segments_value(const std::vector<TranscriptSegment>& segments);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::TranscriptSource> {
  using E = kelvra::records::TranscriptSource;
  static constexpr std::string_view name = "TranscriptSource";
  static constexpr EnumText<E> texts[] = {{E::Local, "Local"}, {E::Remote, "Remote"}};
};

template <>
struct kelvra::json::Describe<kelvra::records::TranscriptSegment> {
  using R = kelvra::records::TranscriptSegment;
  static constexpr std::string_view name = "TranscriptSegment";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("start_time", &R::start_time),
      json::required("end_time", &R::end_time),
      json::required("source", &R::source),
      json::optional("source_app", &R::source_app),
      json::defaulted("word_timestamps", &R::word_timestamps),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::TimestampedWord> {
  using R = kelvra::records::TimestampedWord;
  static constexpr std::string_view name = "TimestampedWord";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("start", &R::start),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::WordSpan> {
  using R = kelvra::records::WordSpan;
  static constexpr std::string_view name = "WordSpan";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("start", &R::start),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::MeetingTranscripts> {
  using R = kelvra::records::MeetingTranscripts;
  static constexpr std::string_view name = "MeetingTranscripts";
  static constexpr auto fields = std::tuple{
      json::required("local_segments", &R::local_segments),
      json::required("remote_segments", &R::remote_segments),
      json::optional("source_app", &R::source_app),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::TranscriptSegment)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::MeetingTranscripts)
