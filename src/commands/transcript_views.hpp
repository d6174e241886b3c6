#pragma once
// How the transcript view presents a diarized transcript: turns and speakers under the user's
// renames and merges, shifted by the transcript's timing offset, and the record the transcript
// command answers with. Pure functions over values the caller owns.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/diarization.hpp"
#include "records/transcript.hpp"

namespace kelvra::commands {

using SpeakerMerges = std::map<std::uint64_t, std::uint64_t>;  // speaker -> the speaker it is folded into
using SpeakerNames = std::map<std::uint64_t, std::string>;     // speaker -> its new name

struct TurnView {
  std::uint64_t speaker_id = 0;
  std::string speaker_name;
  float start_time = 0;
  float end_time = 0;
  std::string text;
  std::vector<records::WordSpan> words;
  bool operator==(const TurnView&) const = default;
};

struct SpeakerStats {
  std::uint64_t id = 0;
  std::string name;
  float total_speaking_time_sec = 0;
  std::uint64_t turn_count = 0;
  bool operator==(const SpeakerStats&) const = default;
};

struct TranscriptData {
  bool has_diarization = false;
  std::string audio_file;
  float duration_sec = 0;
  std::vector<SpeakerStats> speakers;
  std::vector<TurnView> turns;
  std::map<std::string, bool> pipeline_status;
  std::optional<std::string> summary_text;
  std::optional<std::string> chapters_json;
};

// One view per turn: the speaker resolved through the merges and named from the names (else
// "SPEAKER_<n>"), times less the offset but not below 0, and the words of word group i (if
// there is one) shifted alike.
std::vector<TurnView> build_turn_views(const std::vector<records::SpeakerTurn>& turns,
                                       const std::vector<std::vector<records::WordSpan>>& word_groups,
                                       const SpeakerMerges& merges, const SpeakerNames& names, float offset);

// One entry per speaker that is not merged into another, in the speakers' order, with the
// speaking time of the speakers merged into it added and its count of turns.
std::vector<SpeakerStats> build_speaker_stats(const std::vector<records::SpeakerInfo>& speakers,
                                              const SpeakerMerges& merges, const std::set<std::uint64_t>& merged,
                                              const SpeakerNames& names,
                                              const std::map<std::uint64_t, std::uint64_t>& turn_counts);

// The result of the offline transcription of a WAV file for the pages.
struct OfflineTranscriptionResult {
  std::string text;
  std::string lang;
  std::string json;  // the speech engine's whole result
  std::vector<double> timestamps;  // a value that is not finite is written as null
  std::vector<std::string> tokens;
};

}  // namespace kelvra::commands

template <>
struct kelvra::json::Describe<kelvra::commands::TurnView> {
  using R = kelvra::commands::TurnView;
  static constexpr std::string_view name = "TurnView";
  static constexpr auto fields = std::tuple{
      json::required("speaker_id", &R::speaker_id), json::required("speaker_name", &R::speaker_name),
      json::required("start_time", &R::start_time), json::required("end_time", &R::end_time),
      json::required("text", &R::text),             json::required("words", &R::words),
  };
};

template <>
struct kelvra::json::Describe<kelvra::commands::SpeakerStats> {
  using R = kelvra::commands::SpeakerStats;
  static constexpr std::string_view name = "SpeakerStats";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("total_speaking_time_sec", &R::total_speaking_time_sec),
      json::required("turn_count", &R::turn_count),
  };
};

template <>
struct kelvra::json::Describe<kelvra::commands::TranscriptData> {
  using R = kelvra::commands::TranscriptData;
  static constexpr std::string_view name = "TranscriptData";
  static constexpr auto fields = std::tuple{
      json::required("has_diarization", &R::has_diarization),
      json::required("audio_file", &R::audio_file),
      json::required("duration_sec", &R::duration_sec),
      json::required("speakers", &R::speakers),
      json::required("turns", &R::turns),
      json::required("pipeline_status", &R::pipeline_status),
      json::required("summary_text", &R::summary_text),
      json::required("chapters_json", &R::chapters_json),
  };
};

template <>
struct kelvra::json::Describe<kelvra::commands::OfflineTranscriptionResult> {
  using R = kelvra::commands::OfflineTranscriptionResult;
  static constexpr std::string_view name = "OfflineTranscriptionResult";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("lang", &R::lang),
      json::required("json", &R::json),
      json::required("timestamps", &R::timestamps),
      json::required("tokens", &R::tokens),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::commands::TranscriptData)
KELVRA_JSON_CODEC_EXTERN(kelvra::commands::OfflineTranscriptionResult)
