#pragma once
// The text on both sides of a language model's speaker work: cutting the JSON out of a
// model's free-text answer, naming the speakers of a transcript's turns from its wording
// alone, and applying a speaker correction (names and merges, from a model or from the user's
// edits) to the words of a diarized transcript.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "records/diarization.hpp"
#include "records/transcript.hpp"

namespace kelvra::llm {

// The part of an answer to parse as JSON: the content of the first closed code fence; else
// the span from the first "[" (or "{") to the last "]" (or "}"), objects listed one after the
// other being wrapped in "[...]"; else the answer itself. Always trimmed at both ends.
std::string extract_llm_json(std::string_view answer);

// "SPEAKER_7", "7" and "+7" give 7; anything else (also "SPEAKER_" alone) gives nothing.
std::optional<std::uint64_t> parse_speaker_label(std::string_view text);

// Follows the merges from id while the current id has one; where a cycle would visit an id a
// second time, it stops at the id reached.
std::uint64_t resolve_merge_chain(std::uint64_t id, const std::map<std::uint64_t, std::uint64_t>& merges);

// The corrected transcript of the words under a correction in the `SpeakerCorrectionResult`
// form: runs of one (merged) speaker, cut into sentences, each line "[mm:ss] ..." with the
// run's first line carrying the speaker's label, and a blank line between runs. Fails with
// "Failed to parse LLM JSON: <error>" when the correction does not read.
core::TextResult<std::string> apply_speaker_correction_json(const std::vector<records::SpeakerWord>& words,
                                                                      std::string_view correction);

// Speaker identification from the wording: the turns go to the model in chunks, numbered
// continuously across chunks, and its answers give each turn a speaker.

// One line "[n] (mm:ss) text" per segment with text, n counting from `first`; a segment with
// blank text writes nothing but keeps its number, so numbers stay segment positions.
std::string format_numbered_turns(const std::vector<records::TranscriptSegment>& segments, std::size_t first);

// The instruction for one chunk; the ids that earlier chunks assigned (ascending, no repeats)
// are named so that the model keeps them for the same people.
std::string build_speaker_identification_prompt(const std::vector<std::uint64_t>& known_speakers);

// One slot per turn of a chunk of `count` turns starting at `first`: the speaker the answer
// gives it, or nothing. An answer that does not read leaves every slot empty.
std::vector<std::optional<std::uint64_t>> parse_llm_turn_speakers(std::string_view answer, std::size_t first,
                                                                  std::size_t count);

struct LlmTurnSpeakers {
  std::vector<records::SpeakerWord> words;  // by start time
  std::vector<records::SpeakerSegment> segments;  // in turn order
};

// The speaker words and segments of all turns from their slots (indexed like the turns; may be
// shorter): a turn without a speaker keeps the speaker of the turn before it (0 at first).
LlmTurnSpeakers apply_llm_turn_speakers(const std::vector<records::TranscriptSegment>& segments,
                                        const std::vector<std::optional<std::uint64_t>>& speakers);

// One word entry of a model's diarization answer: a word only when "text" is a string,
// "start" a number and the key "speaker" is present; its speaker only when that is a whole
// number not below 0; "reason" when it is a string, else empty.
std::optional<records::SpeakerWord> parse_speaker_word_json(const nlohmann::json& entry);

// "mm:ss" of a time in seconds: whole seconds, a negative or undefined time as 0, minutes
// without limit.
std::string minutes_seconds(double seconds);

}  // namespace kelvra::llm
