#pragma once
// Speaker corrections: the correction applied to a recording's speaker turns (from a
// language model's answer or built from the user's edits), the suggestions offered to the
// user, and the user's edits with the file that keeps them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace kelvra::records {

// "SPEAKER_" followed by the speaker number.
std::string speaker_label(std::uint64_t speaker);

struct SpeakerMapping {
  std::optional<std::string> name;
  std::string role;
  std::string confidence = "medium";
};

struct SpeakerMerge {
  std::string from;
  std::string to;
  std::string reason;
};

// A correction to apply: who each labelled speaker is, and speakers to fold into others.
struct SpeakerCorrectionResult {
  std::map<std::string, SpeakerMapping> speaker_map;
  std::vector<SpeakerMerge> merges;
};

struct SuggestionMerge {
  std::string from;
  std::string to;
  std::string reason;
};

struct SuggestionSpeaker {
  std::optional<std::string> name;
  std::string role;
};

// The stored answer of the language model, offered to the user as suggestions.
struct SpeakerSuggestions {
  std::vector<SuggestionMerge> merges;
  std::map<std::string, SuggestionSpeaker> speaker_map;
  std::vector<std::string> mentioned_names;
  std::vector<std::string> companies;
};

// Takes the four keys of an answer each by itself: a key that is missing or does not read
// leaves only that one empty. A value that is not an object gives the empty result.
SpeakerSuggestions speaker_suggestions_from_value(const nlohmann::json& answer);

// One edit of the user: a new name for a speaker, optionally a role, a company and a speaker
// to merge it into.
struct SpeakerNameChange {
  std::uint64_t speaker_id = 0;
  std::string new_name;
  std::optional<std::string> role;
  std::optional<std::string> company;
  std::optional<std::uint64_t> merge_into;
};

// The user's corrections file: {"changes": [...]}, keys sorted by bytes, absent keys left out.
struct SpeakerCorrections {
  std::vector<SpeakerNameChange> changes;
};

std::string serialize_speaker_corrections(const std::vector<SpeakerNameChange>& changes);

inline constexpr std::string_view kDefaultEditRole = "participant";
inline constexpr std::string_view kEditConfidence = "high";
inline constexpr std::string_view kManualMergeReason = "Manual merge";

// The correction that the user's edits make, as compact JSON text in the form of
// `SpeakerCorrectionResult` (each mapping also carries "company" when given).
std::string correction_from_changes(const std::vector<SpeakerNameChange>& changes);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerMapping> {
  using R = kelvra::records::SpeakerMapping;
  static constexpr std::string_view name = "SpeakerMapping";
  static constexpr auto fields = std::tuple{
      json::optional("name", &R::name),
      json::required("role", &R::role),
      json::defaulted("confidence", &R::confidence),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerMerge> {
  using R = kelvra::records::SpeakerMerge;
  static constexpr std::string_view name = "SpeakerMerge";
  static constexpr auto fields = std::tuple{
      json::required("from", &R::from),
      json::required("to", &R::to),
      json::defaulted("reason", &R::reason),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerCorrectionResult> {
  using R = kelvra::records::SpeakerCorrectionResult;
  static constexpr std::string_view name = "SpeakerCorrectionResult";
  static constexpr auto fields = std::tuple{
      json::required("speaker_map", &R::speaker_map),
      json::defaulted("merges", &R::merges),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SuggestionMerge> {
  using R = kelvra::records::SuggestionMerge;
  static constexpr std::string_view name = "SuggestionMerge";
  static constexpr auto fields = std::tuple{
      json::required("from", &R::from),
      json::required("to", &R::to),
      json::defaulted("reason", &R::reason),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SuggestionSpeaker> {
  using R = kelvra::records::SuggestionSpeaker;
  static constexpr std::string_view name = "SuggestionSpeaker";
  static constexpr auto fields = std::tuple{
      json::optional("name", &R::name),
      json::defaulted("role", &R::role),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerSuggestions> {
  using R = kelvra::records::SpeakerSuggestions;
  static constexpr std::string_view name = "SpeakerSuggestions";
  static constexpr auto fields = std::tuple{
      json::defaulted("merges", &R::merges),
      json::defaulted("speaker_map", &R::speaker_map),
      json::defaulted("mentioned_names", &R::mentioned_names),
      json::defaulted("companies", &R::companies),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerNameChange> {
  using R = kelvra::records::SpeakerNameChange;
  static constexpr std::string_view name = "SpeakerNameChange";
  static constexpr auto fields = std::tuple{
      json::required("speaker_id", &R::speaker_id),
      json::required("new_name", &R::new_name),
      // Defaulted rather than optional: the array form may stop after the name.
      json::defaulted("role", &R::role).omit_when_absent(),
      json::defaulted("company", &R::company).omit_when_absent(),
      json::defaulted("merge_into", &R::merge_into).omit_when_absent(),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SpeakerCorrections> {
  using R = kelvra::records::SpeakerCorrections;
  static constexpr std::string_view name = "SpeakerCorrections";
  static constexpr auto fields = std::tuple{
      json::defaulted("changes", &R::changes),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::SpeakerCorrectionResult)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::SpeakerNameChange)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::SpeakerCorrections)
