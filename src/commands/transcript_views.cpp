/*
 * Builds what the transcript view displays from turns, speakers and the user's merges and names.
 * Both builders send speaker ids through the same merge resolution and naming, so a turn and its
 * speaker's totals agree on id and name. Turn counts arrive ready-made from the caller and are
 * looked up by the surviving id.
 */
#include "commands/transcript_views.hpp"

#include "llm/speaker_correction.hpp"
#include "records/speaker_correction.hpp"

namespace kelvra::commands {

namespace {

// t less the offset, not below 0; a time that is not a number is 0.
float shifted(float t, float offset) {
  const float v = t - offset;
  // A NaN fails the comparison and so becomes 0, which std::max(v, 0.0f) would not give. A time of
  // 1.5 with an offset of 2.0 gives -0.5, hence 0.
  return v > 0 ? v : 0.0f;
}

std::string name_of(std::uint64_t id, const SpeakerNames& names) {
  const auto it = names.find(id);
  return it != names.end() ? it->second : records::speaker_label(id);
}

}  // namespace

std::vector<TurnView> build_turn_views(const std::vector<records::SpeakerTurn>& turns,
                                       const std::vector<std::vector<records::WordSpan>>& word_groups,
                                       const SpeakerMerges& merges, const SpeakerNames& names, float offset) {
  std::vector<TurnView> out;
  out.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& turn = turns[i];
    TurnView view;
    view.speaker_id = llm::resolve_merge_chain(turn.speaker, merges);
    // Named after the merge is resolved, so a folded turn carries the name of the speaker it now
    // belongs to.
    view.speaker_name = name_of(view.speaker_id, names);
    view.start_time = shifted(turn.start_time, offset);
    view.end_time = shifted(turn.end_time, offset);
    view.text = turn.text;
    // Turns and word groups pair by index; a turn beyond the last group keeps an empty word list.
    // The words are copied, so shifting them leaves the caller's groups unchanged.
    if (i < word_groups.size()) {
      view.words = word_groups[i];
      for (auto& w : view.words) w.start = shifted(w.start, offset);
    }
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<SpeakerStats> build_speaker_stats(const std::vector<records::SpeakerInfo>& speakers,
                                              const SpeakerMerges& merges, const std::set<std::uint64_t>& merged,
                                              const SpeakerNames& names,
                                              const std::map<std::uint64_t, std::uint64_t>& turn_counts) {
  // An id absent from the speakers gives 0, so a merge from an unknown speaker adds nothing.
  const auto own_total = [&](std::uint64_t id) -> float {
    for (const auto& s : speakers) {
      if (s.id == id) return s.total_speaking_time_sec;
    }
    return 0;
  };
  std::vector<SpeakerStats> out;
  for (const auto& speaker : speakers) {
    if (merged.contains(speaker.id)) continue;
    SpeakerStats stats;
    stats.id = speaker.id;
    stats.name = name_of(speaker.id, names);
    stats.total_speaking_time_sec = speaker.total_speaking_time_sec;
    for (const auto& [from, to] : merges) {
      (void)to;
      // Adds raw times, each source once: 10 s for speaker 0 and 5 s for speaker 1 with 1 merged
      // into 0 give 15 s. Skipping the speaker's own id stops its time being added twice.
      if (from != speaker.id && llm::resolve_merge_chain(from, merges) == speaker.id) {
        stats.total_speaking_time_sec += own_total(from);
      }
    }
    const auto count = turn_counts.find(speaker.id);
    stats.turn_count = count != turn_counts.end() ? count->second : 0;
    out.push_back(std::move(stats));
  }
  return out;
}

}  // namespace kelvra::commands

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::commands::TranscriptData)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::commands::OfflineTranscriptionResult)
