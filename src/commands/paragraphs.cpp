/*
 * Turns the timed words of a recording into paragraphs headed by their start times.
 * format_transcript_paragraphs looks up the history item, has its word-timestamps file located and
 * parsed, and passes the word groups to format_paragraphs. There the groups are flattened into one
 * list, split_sentences cuts it into index ranges, and the pauses between those ranges and the
 * number of sentences held decide where a paragraph breaks. The flattened words are views into the
 * caller's groups, which must outlive the formatting.
 */
#include "commands/paragraphs.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "commands/transcript.hpp"
#include "core/ascii_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/record.hpp"
#include "llm/speaker_correction.hpp"
#include "paths/artifact_paths.hpp"
#include "platform/path_text.hpp"
#include "state/text_file.hpp"

namespace kelvra::commands {

namespace fs = std::filesystem;
namespace artifact = paths::artifact;

namespace {

// Each inverted mark takes two bytes in UTF-8, which is why is_punctuation_token steps over it by
// 2.
constexpr std::string_view kInvertedExclamation = "\xC2\xA1";  // U+00A1
constexpr std::string_view kInvertedQuestion = "\xC2\xBF";     // U+00BF

// Entries are lower case and keep their final full stop, because is_abbreviation compares the
// whole lowered word. Raise the count when adding one, as more than 37 entries would not compile.
constexpr std::array<std::string_view, 37> kAbbreviations = {
    "mr.",  "mrs.", "ms.",  "dr.",  "prof.", "sr.",  "jr.",  "st.",  "ave.",    "vs.",  "etc.", "inc.", "ltd.",
    "corp.", "dept.", "univ.", "gen.", "gov.", "sgt.", "cpl.", "pvt.", "capt.", "col.", "lt.",  "approx.", "est.",
    "vol.", "no.",  "fig.", "eq.",  "a.m.", "p.m.", "e.g.", "i.e.", "u.s.",    "u.k.", "u.n.",
};
// Entries carry no punctuation, since is_filler strips trailing marks before it compares.
constexpr std::array<std::string_view, 8> kFillers = {"um", "uh", "hm", "ah", "oh", "er", "em", "hmm"};

// The four ranges run from ! to /, from : to @, from [ to the backtick and from { to ~.
bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Bytes outside A to Z are left alone, so multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the last byte of the trimmed word counts: "..." is an end mark, but a full stop followed by
// a closing quote is not.
bool is_end_mark(std::string_view word) {
  const std::string_view t = core::ascii_trim(word);
  return !t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!');
}

// The whole word has to match: "Dr." is found as "dr.", while "(Dr." is not.
bool is_abbreviation(std::string_view word) {
  const std::string lower = ascii_lower(core::ascii_trim(word));
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

// "Um," is reduced to "um" and matches; a word made only of punctuation shrinks to nothing and
// matches no entry.
bool is_filler(std::string_view word) {
  std::string lower = ascii_lower(word);
  while (!lower.empty() && is_ascii_punctuation(static_cast<unsigned char>(lower.back()))) lower.pop_back();
  return std::find(kFillers.begin(), kFillers.end(), lower) != kFillers.end();
}

// Upper-case letters from U+00C0 on, in the scripts a transcript meets: Latin-1, Latin
// Extended-A and B (the upper-case member of each case pair), Greek, Cyrillic and Armenian.
bool is_upper_beyond_ascii(char32_t c) {
  // U+00D7 is the multiplication sign, in the middle of the capitals.
  if (c >= 0xC0 && c <= 0xDE) return c != 0xD7;
  // In the paired runs capitals and small letters alternate, so parity tells them apart: U+0100 is
  // a capital and U+0101 its small letter.
  if (c >= 0x100 && c <= 0x137) return c % 2 == 0;
  // The parity flips here because U+0138 is a small letter without a partner; after U+0149 it
  // flips back.
  if (c >= 0x139 && c <= 0x148) return c % 2 == 1;
  if (c >= 0x14A && c <= 0x177) return c % 2 == 0;
  if (c == 0x178 || c == 0x179 || c == 0x17B || c == 0x17D) return true;
  if (c >= 0x1CD && c <= 0x1DC) return c % 2 == 1;
  if (c >= 0x1DE && c <= 0x1EF) return c % 2 == 0;
  if (c >= 0x200 && c <= 0x233) return c % 2 == 0;
  // U+0387 is a punctuation mark and therefore outside both conditions; U+038B and U+038D are
  // unassigned, as is U+03A2 in the next run.
  if (c == 0x386 || (c >= 0x388 && c <= 0x38F)) return c != 0x38B && c != 0x38D;
  if (c >= 0x391 && c <= 0x3AB) return c != 0x3A2;
  if (c >= 0x400 && c <= 0x42F) return true;
  if (c >= 0x460 && c <= 0x481) return c % 2 == 0;
  if (c >= 0x48A && c <= 0x4BF) return c % 2 == 0;
  if (c >= 0x4D0 && c <= 0x52F) return c % 2 == 0;
  if (c >= 0x531 && c <= 0x556) return true;
  // The run stops at U+1E95 because the letters after it do not alternate; the pairs resume at
  // U+1EA0.
  if (c >= 0x1E00 && c <= 0x1E95) return c % 2 == 0;
  if (c >= 0x1EA0 && c <= 0x1EFF) return c % 2 == 0;
  return false;
}

// The text points into the caller's WordGroups, so a Word must not outlive them.
struct Word {
  std::string_view text;  // trimmed
  double start = 0;
};

// first and last are inclusive indexes into the word list. end is the moment the last word starts,
// not when it stops, because a Word carries only its start time.
struct Sentence {
  std::size_t first = 0;
  std::size_t last = 0;
  double start = 0;
  double end = 0;
};

// Whether the first word after k that is no punctuation token opens a sentence (or none is left).
bool opener_follows(const std::vector<Word>& words, std::size_t k) {
  for (std::size_t m = k + 1; m < words.size(); ++m) {
    // Detached marks are passed over: in "left." followed by a lone quote and "Then", it is "Then"
    // that decides.
    if (!is_punctuation_token(words[m].text)) return starts_sentence(words[m].text);
  }
  return true;
}

// Traced on "Dr.", "Lee", "left", ".", "Then": "Dr." is an abbreviation and ends nothing, "left"
// is followed by a detached full stop with a capital behind it, so words 0 to 3 form one sentence
// and "Then" is left over as the second.
std::vector<Sentence> split_sentences(const std::vector<Word>& words) {
  std::vector<Sentence> out;
  const auto record = [&](std::size_t b, std::size_t e) { out.push_back({b, e, words[b].start, words[e].start}); };
  // b is the first word not yet in a recorded sentence, j the word under test; b never passes j.
  std::size_t b = 0;
  std::size_t j = 0;
  while (j < words.size()) {
    std::optional<std::size_t> end;
    // All three conditions must hold, so "Yes." followed by "and" stays in one sentence.
    if (is_end_mark(words[j].text) && !is_abbreviation(words[j].text) && opener_follows(words, j)) {
      end = j;
    } else if (j + 1 < words.size() && is_punctuation_token(words[j + 1].text) && is_end_mark(words[j + 1].text) &&
               opener_follows(words, j + 1)) {
      // The detached mark is taken into the sentence it ends, so it cannot open the next one.
      end = j + 1;
    }
    if (end) {
      record(b, *end);
      b = *end + 1;
      j = *end + 1;
    } else {
      ++j;
    }
  }
  // Words behind the last cut form a final sentence, so a transcript without any end mark still
  // gives one.
  if (b < words.size()) record(b, words.size() - 1);
  return out;
}

}  // namespace

bool is_punctuation_token(std::string_view word) {
  const std::string_view t = core::ascii_trim(word);
  // The limit is in bytes: "?!" or one inverted mark fits, "..." does not. An empty word skips the
  // loop and counts as punctuation.
  if (t.size() > 2) return false;
  for (std::size_t i = 0; i < t.size();) {
    if (t.substr(i).starts_with(kInvertedExclamation) || t.substr(i).starts_with(kInvertedQuestion)) {
      i += 2;
    } else if (is_ascii_punctuation(static_cast<unsigned char>(t[i]))) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool starts_sentence(std::string_view word) {
  const std::string_view t = core::ascii_trim(word);
  if (t.empty()) return false;
  // An inverted mark decides at once, before the filler test is reached.
  if (t.starts_with(kInvertedExclamation) || t.starts_with(kInvertedQuestion)) return true;
  const auto first = core::utf8_sequence_at(t, 0);
  if (!first.valid) return false;
  const char32_t c = first.code_point;
  const bool upper = (c >= 'A' && c <= 'Z') || is_upper_beyond_ascii(c);
  // A capitalised filler opens nothing, so "left." followed by "Um," is not cut there.
  return upper && !is_filler(t);
}

std::string format_paragraphs(const WordGroups& groups) {
  std::vector<Word> words;
  for (const auto& group : groups) {
    for (const auto& w : group) {
      const std::string_view t = core::ascii_trim(w.text);
      if (!t.empty()) words.push_back({t, w.start});
    }
  }
  // Without this return the paragraph list below would refer to a sentence 0 that does not exist.
  if (words.empty()) return {};
  const auto sentences = split_sentences(words);

  std::vector<std::vector<std::size_t>> paragraphs{{0}};
  for (std::size_t s = 1; s < sentences.size(); ++s) {
    // The time is counted from the start of the previous sentence's last word, so that word's own
    // length is part of the pause.
    const double pause = sentences[s].start - sentences[s - 1].end;
    const std::size_t held = paragraphs.back().size();
    // A pause of 1.0 breaks only when the paragraph already holds two sentences, 2.0 breaks in any
    // case, and the sixth sentence in a row starts a new paragraph without any pause.
    const bool fresh = pause >= kHardPause || (pause >= kSoftPause && held >= 2) || held >= kMaxSentences;
    if (fresh) {
      paragraphs.push_back({s});
    } else {
      paragraphs.back().push_back(s);
    }
  }

  std::string out;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out.push_back('\n');
    std::string text;
    for (const std::size_t s : paragraphs[p]) {
      for (std::size_t i = sentences[s].first; i <= sentences[s].last; ++i) {
        const std::string_view w = words[i].text;
        // No space goes before a punctuation token, so "left", ".", "Then" reads "left. Then".
        if (!text.empty() && text.back() != ' ' && !is_punctuation_token(w)) text.push_back(' ');
        text += w;
      }
    }
    out += fmt::format("[{}] {}", llm::minutes_seconds(sentences[paragraphs[p].front()].start), text);
  }
  return out;
}

core::TextResult<fs::path> locate_word_timestamps(const records::HistoryItem& item) {
  std::error_code ec;
  if (item.artifact_paths) {
    for (const auto& p : *item.artifact_paths) {
      if (std::string_view(p).ends_with(artifact::kWordTimestamps)) return platform::path_from_bytes(p);
    }
    for (const auto& p : *item.artifact_paths) {
      if (!std::string_view(p).ends_with(artifact::kDiarized)) continue;
      const fs::path beside = paths::sibling_artifact(platform::path_from_bytes(p), artifact::kWordTimestamps);
      if (fs::exists(beside, ec)) return beside;
      // Only the first diarized transcript in the list is tried; after a miss the search goes on
      // with the recording.
      break;
    }
  }
  if (item.audio_paths && !item.audio_paths->empty()) {
    const fs::path beside = paths::recording_artifact(platform::path_from_bytes(item.audio_paths->front()),
                                                      artifact::kWordTimestamps);
    if (fs::exists(beside, ec)) return beside;
  }
  return std::unexpected(std::string(
      "No word-timestamps.json found for this history item. This recording may not have word-level timestamp data."));
}

core::TextResult<WordGroups> read_word_timestamp_groups(const records::HistoryItem& item) {
  auto path = locate_word_timestamps(item);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = state::read_text_file(*path);
  if (!text) return std::unexpected(fmt::format("Failed to read word timestamps: {}", text.error().display()));
  auto groups = json::from_text<WordGroups>(*text);
  if (!groups) return std::unexpected(fmt::format("Failed to parse word timestamps: {}", groups.error()));
  return std::move(*groups);
}

core::TextResult<std::string> format_transcript_paragraphs(HistorySlot& slot, std::string_view history_id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  // The iterator points into items, which has to stay alive until the timestamps are read. The
  // store guard is also held until the function returns.
  const auto it = std::find_if(items.begin(), items.end(), [&](const records::HistoryItem& i) { return i.id == history_id; });
  if (it == items.end()) return std::unexpected(fmt::format("History item '{}' not found", history_id));
  auto groups = read_word_timestamp_groups(*it);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::size_t words = 0;
  for (const auto& g : *groups) words += g.size();
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Formatting paragraphs for {}: {} word groups, {} total words",
                 history_id, groups->size(), words);
  std::string text = format_paragraphs(*groups);
  // Line breaks stand between paragraphs and not after the last, hence the extra one for any text
  // that is not empty.
  const std::size_t paragraphs = text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Formatted result: {} chars, {} paragraphs", text.size(), paragraphs);
  return text;
}

}  // namespace kelvra::commands
