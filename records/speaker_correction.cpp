/*
 * Reads speaker suggestions leniently from a JSON answer and writes the user's edits in two forms.
 * One keeps the list of changes as it is; the other turns it into a speaker map and merges, keyed
 * by the labels that speaker_label builds.
 */
#include "records/speaker_correction.hpp"

#include "json/writer.hpp"

namespace kelvra::records {

namespace {

template <class T>
void take_key(const nlohmann::json::object_t& answer, const char* key, T& out) {
  const auto it = answer.find(key);
  if (it == answer.end()) return;
  // A failed read leaves `out` as it was, so one malformed key does not cost the others.
  if (auto read = json::from_value<T>(it->second)) out = std::move(*read);
}

}  // namespace

std::string speaker_label(std::uint64_t speaker) { return "SPEAKER_" + std::to_string(speaker); }

SpeakerSuggestions speaker_suggestions_from_value(const nlohmann::json& answer) {
  SpeakerSuggestions out;
  if (!answer.is_object()) return out;
  const auto& members = answer.get_ref<const nlohmann::json::object_t&>();
  take_key(members, "merges", out.merges);
  take_key(members, "speaker_map", out.speaker_map);
  take_key(members, "mentioned_names", out.mentioned_names);
  take_key(members, "companies", out.companies);
  return out;
}

std::string serialize_speaker_corrections(const std::vector<SpeakerNameChange>& changes) {
  return json::write_pretty(json::to_value(SpeakerCorrections{changes}));
}

std::string correction_from_changes(const std::vector<SpeakerNameChange>& changes) {
  nlohmann::json speaker_map = nlohmann::json::object();
  nlohmann::json merges = nlohmann::json::array();
  for (const auto& change : changes) {
    const std::string label = speaker_label(change.speaker_id);
    nlohmann::json mapping = {
        {"name", change.new_name},
        {"role", change.role ? *change.role : std::string(kDefaultEditRole)},
        {"confidence", std::string(kEditConfidence)},
    };
    if (change.company) mapping["company"] = *change.company;
    // Edits apply in order: a later one for the same speaker replaces the whole mapping, while
    // merges from both stay in the list.
    speaker_map[label] = std::move(mapping);
    if (change.merge_into) {
      // Speaker 2 merged into 0 gives from "SPEAKER_2", to "SPEAKER_0"; its mapping above is still
      // written.
      merges.push_back({{"from", label}, {"to", speaker_label(*change.merge_into)}, {"reason", std::string(kManualMergeReason)}});
    }
  }
  return json::write_compact(nlohmann::json{{"speaker_map", std::move(speaker_map)}, {"merges", std::move(merges)}});
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::SpeakerCorrectionResult)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::SpeakerNameChange)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::SpeakerCorrections)
