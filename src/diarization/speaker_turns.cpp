/*
 * Groups words tagged with a speaker into turns, and builds from them the record, the report and
 * the timestamps file of a recording. build_diarized_transcript calls build_speaker_turns and
 * takes over both of its lists, where equal indexes pair a turn with its words.
 * format_diarization_report takes turns already built and tidies their text for display only, so
 * the records keep the words as joined. No state is kept between calls.
 */
#include "diarization/speaker_turns.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "core/log.hpp"
#include "state/atomic_write.hpp"

namespace kelvra::diarization {

namespace {

// The search resumes after the inserted text, so a replacement is not scanned again. Four blanks
// thus become two in one pass, which is why tidy_turn_text repeats the call. from must not be
// empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A turn's text as the report shows it: trimmed, single blanks, no blank before punctuation.
std::string tidy_turn_text(std::string_view text) {
  std::string out(core::ascii_trim(text));
  while (out.find("  ") != std::string::npos) replace_all(out, "  ", " ");
  // These match a single blank, so they rely on the runs having been collapsed first: "ok  ."
  // becomes "ok ." and then "ok.".
  replace_all(out, " .", ".");
  replace_all(out, " ,", ",");
  replace_all(out, " !", "!");
  replace_all(out, " ?", "?");
  return out;
}

std::string speaker_label(std::uint64_t speaker) {
  return speaker == records::kLocalSpeaker ? std::string("YOU") : fmt::format("SPEAKER_{}", speaker);
}

// Minutes are not carried into hours: 3725.9 gives [62:05]. Negative and NaN starts fail the first
// test and show [00:00]; huge or infinite ones are capped, since converting an out-of-range float
// to an integer is undefined.
std::string turn_clock(float start) {
  std::uint64_t seconds = 0;
  if (start > 0) {
    constexpr float cap = static_cast<float>(std::numeric_limits<std::uint32_t>::max());
    seconds = start >= cap ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint64_t>(start);
  }
  return fmt::format("[{:02}:{:02}]", seconds / 60, seconds % 60);
}

}  // namespace

SpeakerTurns build_speaker_turns(const std::vector<records::SpeakerWord>& words) {
  SpeakerTurns out;
  std::optional<records::SpeakerTurn> open;
  std::vector<records::WordSpan> group;
  for (const auto& w : words) {
    // A word without a speaker does not end the open turn: speaker 1, none, speaker 1 stays one
    // turn.
    if (!w.speaker) continue;
    if (open && open->speaker != *w.speaker) {
      out.turns.push_back(std::move(*open));
      out.word_groups.push_back(std::move(group));
      // Moving from *open leaves the optional engaged, so without the reset the next word would be
      // added to the old turn.
      open.reset();
      group.clear();
    }
    if (!open) {
      open = records::SpeakerTurn{*w.speaker, w.start, w.start, w.text};
    } else {
      open->text += ' ';
      open->text += w.text;
    }
    // The end is estimated from the latest word's start: a last word at 4.2 s ends the turn at 4.5
    // s.
    open->end_time = w.start + 0.3F;
    group.push_back({w.text, w.start});
  }
  // The last turn has no change of speaker after it to close it. Input without any tagged word
  // yields two empty lists.
  if (open) {
    out.turns.push_back(std::move(*open));
    out.word_groups.push_back(std::move(group));
  }
  return out;
}

records::DiarizedTranscript build_diarized_transcript(std::string audio_file, float duration_sec,
                                                      std::vector<records::SpeakerWord> words,
                                                      std::vector<records::SpeakerSegment> segments,
                                                      float timing_offset_sec) {
  records::DiarizedTranscript t;
  t.audio_file = std::move(audio_file);
  t.duration_sec = duration_sec;
  // The ordered map lists speakers by ascending id. Durations are summed per segment, so segments
  // of 2 s and 3 s give 5 s, and overlapping time counts twice.
  std::map<std::uint64_t, float> speaking;
  for (const auto& s : segments) speaking[s.speaker_id] += s.end - s.start;
  for (const auto& [id, total] : speaking) t.speakers.push_back({id, total});
  // Needs words intact, as does the loop below, so words is moved into the record only after both.
  auto turns = build_speaker_turns(words);
  t.turns = std::move(turns.turns);
  t.turn_words = std::move(turns.word_groups);
  for (const auto& w : words) {
    if (!w.speaker) continue;
    auto& text = t.transcript_by_speaker[*w.speaker];
    text += w.text;
    text += ' ';
  }
  for (auto& [id, text] : t.transcript_by_speaker) text = std::string(core::ascii_trim(text));
  t.speaker_segments = std::move(segments);
  t.words = std::move(words);
  t.timing_offset_sec = timing_offset_sec;
  return t;
}

std::string format_diarization_report(const std::vector<records::SpeakerTurn>& turns,
                                      const std::vector<SpeakerSimilarityPair>& pairs,
                                      const std::vector<records::SpeakerTransition>& transitions) {
  std::set<std::uint64_t> speaker_set;
  for (const auto& t : turns) speaker_set.insert(t.speaker);
  // Without turns the report is this one line, even when pairs or transitions are given.
  if (speaker_set.empty()) return std::string(kNoSpeakerData);
  const std::vector<std::uint64_t> speakers(speaker_set.begin(), speaker_set.end());

  std::string out;
  if (!pairs.empty()) {
    out += "=== SPEAKER SIMILARITY MATRIX ===\n";
    // As wide as a row label with a one-digit id: "SPEAKER_0" and four blanks. Header columns and
    // both cell forms are 11 characters wide for such ids.
    out += std::string(13, ' ');
    for (auto s : speakers) out += fmt::format("SPEAKER_{}  ", s);
    out += "\n";
    std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> candidates;
    for (auto r : speakers) {
      out += fmt::format("SPEAKER_{}    ", r);
      for (auto c : speakers) {
        // A combination that no pair covers, often the diagonal, prints as 0.000. Pairs match in
        // either order and the first match wins.
        float v = 0;
        for (const auto& p : pairs) {
          if ((p.speaker_a == r && p.speaker_b == c) || (p.speaker_a == c && p.speaker_b == r)) {
            v = p.similarity;
            break;
          }
        }
        if (r != c && v > 0.7F) {
          out += fmt::format("{:.3f}←HIGH ", v);
          // Each pair appears twice in the matrix, at (1, 3) and (3, 1); only the first becomes a
          // candidate.
          if (r < c) candidates.emplace_back(r, c, v);
        } else {
          out += fmt::format("{:.3f}      ", v);
        }
      }
      out += "\n";
    }
    out += "\n";
    if (!candidates.empty()) {
      out += "Merge candidates (similarity > 0.7):\n";
      for (const auto& [a, b, v] : candidates) out += fmt::format("  SPEAKER_{} ↔ SPEAKER_{} ({:.3f})\n", a, b, v);
      out += "\n";
    }
  }
  if (!transitions.empty()) {
    out += "=== SPEAKER TRANSITIONS ===\n";
    for (const auto& t : transitions)
      out += fmt::format("SPEAKER_{} → SPEAKER_{}: {} times\n", t.speaker_a, t.speaker_b, t.transition_count);
    out += "\n";
  }
  out += "=== TRANSCRIPT ===\n\n";
  for (const auto& t : turns)
    out += fmt::format("{} {}: {}\n\n", turn_clock(t.start_time), speaker_label(t.speaker), tidy_turn_text(t.text));
  return out;
}

void save_word_timestamps(const std::filesystem::path& path,
                          const std::vector<std::vector<records::WordSpan>>& word_groups) {
  // Serialized before the file is touched, so a failure here leaves an existing file as it was.
  auto text = records::serialize_word_timestamps(word_groups);
  if (!text) {
    core::log_error(kWordTimestampsLogTarget, "[WORD-TS] Failed to serialize word timestamps: {}", text.error());
    return;
  }
  if (auto written = state::atomic_write(path, *text); !written) {
    core::log_error(kWordTimestampsLogTarget, "[WORD-TS] Failed to save word timestamps: {}",
                    written.error().display());
    return;
  }
  core::log_info(kWordTimestampsLogTarget, "[WORD-TS] Word timestamps saved to {} ({} turns)", path.string(),
                 word_groups.size());
}

}  // namespace kelvra::diarization
