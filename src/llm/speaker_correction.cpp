/*
 * Turns free-text model answers into speaker data and prints the corrected transcript.
 * Identification from the wording runs in a fixed order: build_speaker_identification_prompt and
 * format_numbered_turns write the request, parse_llm_turn_speakers reads the answer into slots by
 * the same numbering, and apply_llm_turn_speakers spreads the slots over the turns. Correction is
 * a separate path: apply_speaker_correction_json follows merges, picks names and groups words into
 * runs. Both paths cut their JSON with extract_llm_json and keep no state between calls, so the
 * chunk offset and the known speakers come in as arguments.
 */
#include "core/error.hpp"
#include "llm/speaker_correction.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "json/record.hpp"
#include "records/speaker_correction.hpp"

namespace kelvra::llm {

namespace {

constexpr std::string_view kFence = "```";

constexpr std::string_view kSpeakerIdentificationInstruction =
    "You are an expert at speaker diarization. You receive a transcript split into numbered turns with timestamps. "
    "Decide which speaker said each turn, using conversational cues (questions vs answers, addressing by name, topic, "
    "style, turn-taking). Number speakers 0, 1, 2, \u2026 in order of first appearance and REUSE the same number for "
    "the same person throughout. Respond with ONLY JSON, no prose: {\"turns\":[{\"turn_index\":<n>,\"speaker_id\":<id>}]} "
    "\u2014 include every turn index shown.";

// A turn number or speaker id of an answer: a JSON integer not below 0, written without
// fraction or exponent.
std::optional<std::uint64_t> answer_index(const nlohmann::json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  // The fallback key is read only when the main key is absent; a main key with an unusable value
  // gives nothing.
  if (it == object.end()) it = object.find(fallback);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON parser stores a number without a minus sign as unsigned, so parsed text gets here
  // only with one: "-1" is refused, "-0" gives 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool closes_sentence(std::string_view word) {
  const std::string_view t = core::ascii_trim(word);
  // The ellipsis has to be tested first, because it also ends in a full stop: "well..." keeps the
  // sentence open, "well." closes it.
  if (t.empty() || t.ends_with("...")) return false;
  const char c = t.back();
  return c == '.' || c == '!' || c == '?';
}

struct Sentence {
  std::string text;
  float start = 0;
};

// The words of one run cut into sentences.
std::vector<Sentence> sentences_of(const std::vector<const records::SpeakerWord*>& words) {
  std::vector<Sentence> out;
  std::string text;
  float start = 0;
  bool open = false;
  for (const auto* w : words) {
    if (!open) {
      // A sentence takes the time of its first word; later words add only their text.
      start = w->start;
      text.clear();
      open = true;
    } else {
      text.push_back(' ');
    }
    text += w->text;
    if (closes_sentence(w->text)) {
      out.push_back({std::string(core::ascii_trim(text)), start});
      open = false;
    }
  }
  // A run may end without closing punctuation; its remaining words still form a last sentence.
  if (open) out.push_back({std::string(core::ascii_trim(text)), start});
  return out;
}

}  // namespace

std::string extract_llm_json(std::string_view answer) {
  const std::string_view t = core::ascii_trim(answer);
  if (const auto open = t.find(kFence); open != std::string_view::npos) {
    std::string_view rest = t.substr(open + kFence.size());
    // Drops the rest of the opening fence line, such as a "json" tag. A fence without any line
    // feed after it keeps its content whole.
    if (const auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
    // An unclosed fence is ignored, and the bracket search below runs over the whole answer.
    if (const auto close = rest.find(kFence); close != std::string_view::npos) {
      return std::string(core::ascii_trim(rest.substr(0, close)));
    }
  }
  const auto b = t.find('[');
  const auto g = t.find('{');
  // Whichever bracket opens first decides the outer form: {"turns":[...]} is cut as an object
  // although it holds an array.
  if (b != std::string_view::npos && (g == std::string_view::npos || g > b)) {
    const auto e = t.rfind(']');
    if (e != std::string_view::npos && e > b) return std::string(t.substr(b, e - b + 1));
    return std::string(t);
  }
  if (g != std::string_view::npos) {
    const auto e = t.rfind('}');
    if (e == std::string_view::npos || e <= g) return std::string(t);
    const std::string_view candidate = t.substr(g, e - g + 1);
    // Recognises a bare list by the text between its objects: {"a":1}, {"a":2} becomes [{"a":1},
    // {"a":2}]. A "[" anywhere in the answer turns the wrapping off.
    const bool several = candidate.find("}, {") != std::string_view::npos || candidate.find("},\n") != std::string_view::npos;
    if (b == std::string_view::npos && several) return "[" + std::string(candidate) + "]";
    return std::string(candidate);
  }
  return std::string(t);
}

std::optional<std::uint64_t> parse_speaker_label(std::string_view text) {
  constexpr std::string_view kPrefix = "SPEAKER_";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checked by hand so that a second sign, a blank or a trailing letter refuses the label as a
  // whole; leading zeros pass, so "SPEAKER_07" gives 7.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still exceed 64 bits; from_chars then reports an error and the label gives
  // nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t resolve_merge_chain(std::uint64_t id, const std::map<std::uint64_t, std::uint64_t>& merges) {
  std::set<std::uint64_t> visited{id};
  for (auto it = merges.find(id); it != merges.end(); it = merges.find(id)) {
    // With merges 1→2 and 2→3, id 1 ends at 3. With 1→2 and 2→1, id 1 moves to 2 and stops there,
    // since 1 was already visited; without the set this loop would not end.
    if (!visited.insert(it->second).second) break;
    id = it->second;
  }
  return id;
}

std::string format_numbered_turns(const std::vector<records::TranscriptSegment>& segments, std::size_t first) {
  std::string out;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::string_view text = core::ascii_trim(segments[k].text);
    if (text.empty()) continue;
    // The printed number is first + k, which parse_llm_turn_speakers reverses by subtracting the
    // same `first`.
    out += fmt::format("[{}] ({}) {}\n", first + k, minutes_seconds(segments[k].start_time), text);
  }
  return out;
}

std::string build_speaker_identification_prompt(const std::vector<std::uint64_t>& known_speakers) {
  std::string out(kSpeakerIdentificationInstruction);
  if (!known_speakers.empty()) {
    out += fmt::format(
        " Speakers already identified earlier: [{}]. Keep using those ids for the same people; only introduce a new id "
        "for a genuinely new speaker.",
        fmt::join(known_speakers, ", "));
  }
  return out;
}

std::vector<std::optional<std::uint64_t>> parse_llm_turn_speakers(std::string_view answer, std::size_t first,
                                                                  std::size_t count) {
  std::vector<std::optional<std::uint64_t>> slots(count);
  // The last argument turns off exceptions: malformed JSON comes back as a discarded value, tested
  // on the next line.
  const nlohmann::json parsed = nlohmann::json::parse(extract_llm_json(answer), nullptr, false);
  if (parsed.is_discarded()) return slots;
  const nlohmann::json* entries = nullptr;
  if (parsed.is_object()) {
    // Points into `parsed`, which therefore has to stay alive through the loop below.
    if (const auto turns = parsed.find("turns"); turns != parsed.end() && turns->is_array()) entries = &*turns;
  } else if (parsed.is_array()) {
    entries = &parsed;
  }
  if (entries == nullptr) return slots;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto turn = answer_index(entry, "turn_index", "index");
    const auto speaker = answer_index(entry, "speaker_id", "speaker");
    // The lower bound is tested before the subtraction, which would wrap around on unsigned
    // values. With first 10 and count 5, turn 12 fills slot 2 and turn 15 is dropped.
    if (!turn || !speaker || *turn < first || *turn - first >= count) continue;
    // When an answer names a turn twice, the later entry wins.
    slots[*turn - first] = *speaker;
  }
  return slots;
}

LlmTurnSpeakers apply_llm_turn_speakers(const std::vector<records::TranscriptSegment>& segments,
                                        const std::vector<std::optional<std::uint64_t>>& speakers) {
  LlmTurnSpeakers out;
  std::uint64_t current = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& segment = segments[k];
    const std::string_view text = core::ascii_trim(segment.text);
    if (text.empty()) continue;
    // Blank turns were skipped above, so a speaker given to one is neither used nor carried on to
    // later turns.
    if (k < speakers.size() && speakers[k]) current = *speakers[k];
    out.segments.push_back({static_cast<float>(segment.start_time), static_cast<float>(segment.end_time), current});
    if (segment.word_timestamps.empty()) {
      // Without word times the whole turn becomes one word entry at the turn's start.
      out.words.push_back({std::string(text), static_cast<float>(segment.start_time), current, "llm_text", std::nullopt});
    } else {
      for (const auto& [word, start] : segment.word_timestamps) {
        out.words.push_back({word, static_cast<float>(start), current, "llm_text", std::nullopt});
      }
    }
  }
  // Turns may overlap in time, so words are ordered across them; the stable sort keeps words with
  // equal starts in turn order.
  std::stable_sort(out.words.begin(), out.words.end(),
                   [](const records::SpeakerWord& a, const records::SpeakerWord& b) { return a.start < b.start; });
  return out;
}

std::optional<records::SpeakerWord> parse_speaker_word_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto text = entry.find("text");
  const auto start = entry.find("start");
  const auto speaker = entry.find("speaker");
  if (text == entry.end() || !text->is_string() || start == entry.end() || !start->is_number() ||
      speaker == entry.end()) {
    return std::nullopt;
  }
  records::SpeakerWord word;
  word.text = text->get<std::string>();
  word.start = start->get<float>();
  // An unusable speaker value, such as null or "A", does not reject the word;
  // apply_speaker_correction_json later leaves out words without a speaker.
  if (speaker->is_number_unsigned()) {
    word.speaker = speaker->get<std::uint64_t>();
  } else if (speaker->is_number_integer() && speaker->get<std::int64_t>() >= 0) {
    word.speaker = static_cast<std::uint64_t>(speaker->get<std::int64_t>());
  }
  if (const auto reason = entry.find("reason"); reason != entry.end() && reason->is_string()) {
    word.reason = reason->get<std::string>();
  }
  return word;
}

std::string minutes_seconds(double seconds) {
  std::uint64_t whole = 0;
  // Also false for NaN, which leaves the time at 0.
  if (seconds > 0) {
    // Converting a double beyond the integer's range is undefined, so such values saturate. For
    // ordinary input the fraction is cut: 3725.9 becomes 3725 and prints as "62:05".
    whole = seconds >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(seconds);
  }
  return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

core::TextResult<std::string> apply_speaker_correction_json(const std::vector<records::SpeakerWord>& words,
                                                                      std::string_view correction) {
  const auto parsed = json::from_text<records::SpeakerCorrectionResult>(extract_llm_json(correction));
  if (!parsed) return std::unexpected(fmt::format("Failed to parse LLM JSON: {}", parsed.error()));

  std::map<std::uint64_t, std::uint64_t> merges;
  for (const auto& m : parsed->merges) {
    const auto from = parse_speaker_label(m.from);
    const auto to = parse_speaker_label(m.to);
    // A later merge of the same source replaces the earlier one; entries with an unreadable label
    // are ignored.
    if (from && to) merges.insert_or_assign(*from, *to);
  }

  // When several entries reach one speaker, the entry of that speaker's own label names it;
  // otherwise the first in label order.
  std::map<std::uint64_t, std::string> labels;
  for (const bool own_only : {true, false}) {
    for (const auto& [key, mapping] : parsed->speaker_map) {
      const auto id = parse_speaker_label(key);
      if (!id) continue;
      const std::uint64_t final_id = resolve_merge_chain(*id, merges);
      // The first pass admits labels that resolve to themselves, the second the merged ones. With
      // 1 merged into 0 and names Ann for 0 and Bob for 1, Ann is stored first and try_emplace
      // then leaves her in place.
      if (own_only != (final_id == *id)) continue;
      labels.try_emplace(final_id, mapping.name ? *mapping.name : mapping.role);
    }
  }

  struct Run {
    std::uint64_t speaker;
    // Pointers into the caller's `words`, valid only while that vector is unchanged.
    std::vector<const records::SpeakerWord*> words;
  };
  std::vector<Run> runs;
  for (const auto& w : words) {
    // A word without a speaker is left out and does not split the run around it.
    if (!w.speaker) continue;
    const std::uint64_t id = resolve_merge_chain(*w.speaker, merges);
    // Runs compare merged ids, so neighbouring stretches of two merged speakers become one run
    // under one label.
    if (runs.empty() || runs.back().speaker != id) runs.push_back({id, {}});
    runs.back().words.push_back(&w);
  }

  std::string out;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto found = labels.find(runs[r].speaker);
    // A speaker the correction does not name keeps a label made from its id.
    const std::string label = found != labels.end() ? found->second : records::speaker_label(runs[r].speaker);
    const auto sentences = sentences_of(runs[r].words);
    for (std::size_t s = 0; s < sentences.size(); ++s) {
      const std::string time = minutes_seconds(sentences[s].start);
      if (s == 0) {
        out += fmt::format("[{}] {}: {}\n", time, label, sentences[s].text);
      } else {
        out += fmt::format("[{}] {}\n", time, sentences[s].text);
      }
    }
    if (r + 1 < runs.size()) out.push_back('\n');
  }
  return out;
}

}  // namespace kelvra::llm
