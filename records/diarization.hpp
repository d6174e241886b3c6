#pragma once
// Diarization records: who spoke when, the words with their speakers, the speaker turns, the
// diarized transcript of a recording, the alignment's debug report and the speaker samples.
// Times are seconds as 32-bit floats; speakers are unsigned 64-bit numbers (99 is the local
// user).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"
#include "records/transcript.hpp"

namespace kelvra::records {

inline constexpr std::uint64_t kLocalSpeaker = 99;

// How the alignment chose a word's speaker. The reader takes any text.
namespace reason {
inline constexpr std::string_view kOverlap = "overlap";
inline constexpr std::string_view kMultiOverlap = "multi_overlap";
inline constexpr std::string_view kNearest = "nearest";
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kSentenceOverlap = "sentence_overlap";
inline constexpr std::string_view kClauseOverlap = "clause_overlap";
inline constexpr std::string_view kSentenceNearest = "sentence_nearest";
inline constexpr std::string_view kSmoothed = "smoothed";
inline constexpr std::string_view kSentenceStartForward = "sentence_start_forward";
inline constexpr std::string_view kSentenceContinueBackward = "sentence_continue_backward";
inline constexpr std::string_view kLocalMic = "local_mic";
inline constexpr std::string_view kLocalMicFallback = "local_mic_fallback";
inline constexpr std::string_view kLlmText = "llm_text";
}  // namespace reason

// A stretch of audio that the diarizer gave to one speaker.
struct SpeakerSegment {
  float start = 0;
  float end = 0;
  std::uint64_t speaker_id = 0;
};

// A recognised word with the speaker the alignment gave it (absent when none).
struct SpeakerWord {
  std::string text;
  float start = 0;
  std::optional<std::uint64_t> speaker;
  std::string reason;
  std::optional<std::string> overlap_details;
};

// A run of consecutive words of one speaker.
struct SpeakerTurn {
  std::uint64_t speaker = 0;
  float start_time = 0;
  float end_time = 0;
  std::string text;
};

struct SpeakerInfo {
  std::uint64_t id = 0;
  float total_speaking_time_sec = 0;
};

// The diarization result of one recording (its ".diarized.json" file).
struct DiarizedTranscript {
  std::string audio_file;
  float duration_sec = 0;
  std::vector<SpeakerInfo> speakers;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<SpeakerWord> words;
  std::vector<SpeakerTurn> turns;
  std::map<std::uint64_t, std::string> transcript_by_speaker;
  float timing_offset_sec = 0;
  // In memory only: the words of each turn, in the order of `turns`. Never written into
  // the diarized file (it goes to the word-timestamps file), empty after reading one.
  std::vector<std::vector<WordSpan>> turn_words;
};

// The indented text of the diarized file. Fails, naming the value, when a float is not
// finite, since such a file would not read back.
core::TextResult<std::string> serialize_diarized_transcript(const DiarizedTranscript& transcript);

// The word-timestamps file: one compact array of groups of `WordSpan`, one group per turn.
// Fails as above.
core::TextResult<std::string> serialize_word_timestamps(const std::vector<std::vector<WordSpan>>& groups);

// ---- the debug report of an alignment ----

struct SpeakerStat {
  std::uint64_t speaker_id = 0;
  float total_time_sec = 0;
  std::uint64_t segment_count = 0;
};

struct SpeakerTransition {
  std::uint64_t speaker_a = 0;
  std::uint64_t speaker_b = 0;
  std::uint64_t transition_count = 0;
};

struct FallbackWord {
  std::string word;
  float time = 0;
  std::optional<std::uint64_t> assigned_speaker;
};

// A word whose span overlapped several speakers, with each speaker's overlap.
struct OverlapWord {
  std::string word;
  float time = 0;
  std::vector<std::pair<std::uint64_t, float>> overlaps;
  std::optional<std::uint64_t> assigned_speaker;
};

struct DiarizationDebugReport {
  std::uint64_t total_words = 0;
  std::uint64_t words_with_overlap = 0;
  std::uint64_t words_nearest_fallback = 0;
  std::uint64_t words_no_speaker = 0;
  std::vector<SpeakerStat> speaker_stats;
  std::vector<SpeakerTransition> speaker_transitions;
  std::vector<FallbackWord> nearest_fallback_words;
  std::vector<OverlapWord> multi_overlap_words;
  float timing_offset_sec = 0;
};

// The indented text of the debug report. Nothing reads the report back, so a float that is
// not finite is written as null wherever it is, and writing never fails.
std::string serialize_diarization_debug_report(const DiarizationDebugReport& report);

// ---- speaker samples ----

struct SampleSpan {
  float start = 0;
  float end = 0;
};

struct SpeakerSamples {
  std::uint64_t speaker_id = 0;
  std::vector<SampleSpan> segments;
};

inline constexpr std::size_t kSamplesPerSpeaker = 5;

// Per speaker with turns, the spans of its five longest turns (equal lengths in turn
// order); the groups by speaker number, smallest first.
std::vector<SpeakerSamples> speaker_samples(const DiarizedTranscript& transcript);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerSegment> {
  using R = kelvra::records::SpeakerSegment;
  static constexpr std::string_view name = "SpeakerSegment";
  static constexpr auto fields = std::tuple{
      json::required("start", &R::start),
      json::required("end", &R::end),
      json::required("speaker_id", &R::speaker_id),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerWord> {
  using R = kelvra::records::SpeakerWord;
  static constexpr std::string_view name = "SpeakerWord";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("start", &R::start),
      json::optional("speaker", &R::speaker),
      json::required("reason", &R::reason),
      json::optional("overlap_details", &R::overlap_details),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerTurn> {
  using R = kelvra::records::SpeakerTurn;
  static constexpr std::string_view name = "SpeakerTurn";
  static constexpr auto fields = std::tuple{
      json::required("speaker", &R::speaker),
      json::required("start_time", &R::start_time),
      json::required("end_time", &R::end_time),
      json::required("text", &R::text),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerInfo> {
  using R = kelvra::records::SpeakerInfo;
  static constexpr std::string_view name = "SpeakerInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("total_speaking_time_sec", &R::total_speaking_time_sec),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::DiarizedTranscript> {
  using R = kelvra::records::DiarizedTranscript;
  static constexpr std::string_view name = "DiarizedTranscript";
  static constexpr auto fields = std::tuple{
      json::defaulted("audio_file", &R::audio_file),
      json::defaulted("duration_sec", &R::duration_sec),
      json::defaulted("speakers", &R::speakers),
      json::defaulted("speaker_segments", &R::speaker_segments),
      json::defaulted("words", &R::words),
      json::defaulted("turns", &R::turns),
      json::defaulted("transcript_by_speaker", &R::transcript_by_speaker),
      json::defaulted("timing_offset_sec", &R::timing_offset_sec),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerStat> {
  using R = kelvra::records::SpeakerStat;
  static constexpr std::string_view name = "SpeakerStat";
  static constexpr auto fields = std::tuple{
      json::required("speaker_id", &R::speaker_id),
      json::required("total_time_sec", &R::total_time_sec),
      json::required("segment_count", &R::segment_count),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerTransition> {
  using R = kelvra::records::SpeakerTransition;
  static constexpr std::string_view name = "SpeakerTransition";
  static constexpr auto fields = std::tuple{
      json::required("speaker_a", &R::speaker_a),
      json::required("speaker_b", &R::speaker_b),
      json::required("transition_count", &R::transition_count),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::FallbackWord> {
  using R = kelvra::records::FallbackWord;
  static constexpr std::string_view name = "FallbackWord";
  static constexpr auto fields = std::tuple{
      json::required("word", &R::word),
      json::required("time", &R::time),
      json::optional("assigned_speaker", &R::assigned_speaker),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::OverlapWord> {
  using R = kelvra::records::OverlapWord;
  static constexpr std::string_view name = "OverlapWord";
  static constexpr auto fields = std::tuple{
      json::required("word", &R::word),
      json::required("time", &R::time),
      json::required("overlaps", &R::overlaps),
      json::optional("assigned_speaker", &R::assigned_speaker),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::DiarizationDebugReport> {
  using R = kelvra::records::DiarizationDebugReport;
  static constexpr std::string_view name = "DiarizationDebugReport";
  static constexpr auto fields = std::tuple{
      json::required("total_words", &R::total_words),
      json::required("words_with_overlap", &R::words_with_overlap),
      json::required("words_nearest_fallback", &R::words_nearest_fallback),
      json::required("words_no_speaker", &R::words_no_speaker),
      json::required("speaker_stats", &R::speaker_stats),
      json::required("speaker_transitions", &R::speaker_transitions),
      json::required("nearest_fallback_words", &R::nearest_fallback_words),
      json::required("multi_overlap_words", &R::multi_overlap_words),
      json::required("timing_offset_sec", &R::timing_offset_sec),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SampleSpan> {
  using R = kelvra::records::SampleSpan;
  static constexpr std::string_view name = "SampleSpan";
  static constexpr auto fields = std::tuple{
      json::required("start", &R::start),
      json::required("end", &R::end),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerSamples> {
  using R = kelvra::records::SpeakerSamples;
  static constexpr std::string_view name = "SpeakerSamples";
  static constexpr auto fields = std::tuple{
      json::required("speaker_id", &R::speaker_id),
      json::required("segments", &R::segments),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::DiarizedTranscript)
